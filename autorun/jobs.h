#pragma once

// Long operations of the launcher are jobs: coroutines that await their replies, timers and worker
// threads, so that the one event loop runs while they wait and nothing ever waits inside a handler.
// A job resumes only from the event loop, never inside the signal that ended its wait.
//
// Every way out (EXIT, a window close, SIGTERM, SIGHUP) cancels every job: the waits end at once, the
// job sees quitting() and applies nothing more; the main loop ends once the last job has returned.

#include <QObject>
#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <QCoro/QCoroTask>

namespace autorun {

// A one-shot event that one job awaits: finish() may come before the wait or during it.
class completion final : public QObject {
    Q_OBJECT

public:
    completion() = default;
    Q_DISABLE_COPY_MOVE(completion)

    // Ends the wait; later calls do nothing. The waiting job resumes from the event loop.
    void finish();
    [[nodiscard]] bool done() const { return done_; }

    struct awaiter {
        completion* event;
        [[nodiscard]] bool await_ready() const noexcept { return event->done_; }
        void await_suspend(std::coroutine_handle<> job) noexcept { event->waiting_ = job; }
        void await_resume() const noexcept {}
    };
    awaiter operator co_await() { return awaiter{this}; }

private:
    bool done_ = false;
    std::coroutine_handle<> waiting_;
};

// Counts a running job for its lifetime: a quit ends the main loop once no job runs.
class job_scope final {
public:
    job_scope();
    ~job_scope();
    Q_DISABLE_COPY_MOVE(job_scope)
};
[[nodiscard]] int running_jobs();

// Lets the event loop turn once (pending input, timers, paints) before the job goes on.
[[nodiscard]] QCoro::Task<> next_turn();

namespace detail {

template <typename T>
[[nodiscard]] QCoro::Task<T> worker_result(std::function<T()> work) {
    completion finished;
    std::optional<T> result;
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            result.emplace(work());
        } catch (...) {
            failure = std::current_exception();
        }
        QMetaObject::invokeMethod(&finished, &completion::finish, Qt::QueuedConnection);
    });
    co_await finished;
    worker.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return std::move(*result);
}

[[nodiscard]] QCoro::Task<> worker_done(std::function<void()> work);

}  // namespace detail

// Runs `work` on a thread of its own and gives its result; the job waits without holding the event
// loop. `work` must touch no launcher state. The thread is always joined: a quit meanwhile does not
// abandon it, so work that runs for long (hashing, copying) watches launcher_stop() between pieces.
//
// `work` is either a named callable, which lives in the caller's frame for the whole wait, or a
// closure that owns nothing with a destructor (it captures by reference). g++ 12 destroys a lambda
// temporary made inside a co_await expression twice, and one that captured a string, a shared_ptr
// or a QByteArray by value frees it twice (a double free that AddressSanitizer and glibc stop
// on). The assertion turns that shape into a compile error instead of a crash.
template <typename Work>
[[nodiscard]] auto on_worker(Work&& work) {
    static_assert(std::is_lvalue_reference_v<Work> || std::is_trivially_destructible_v<std::remove_cvref_t<Work>>,
                  "on_worker: name the callable, or capture by reference only (g++ 12 destroys a closure made "
                  "inside a co_await expression twice)");
    using result = std::invoke_result_t<Work&>;
    std::function<result()> call;
    if constexpr (std::is_lvalue_reference_v<Work>) {
        call = std::ref(work);
    } else {
        call = std::move(work);
    }
    if constexpr (std::is_void_v<result>) {
        return detail::worker_done(std::move(call));
    } else {
        return detail::worker_result<result>(std::move(call));
    }
}

// Starts a job from a handler: its Task is kept until it ends. Anything it lets through is logged
// as an uncaught failure (a cancellation quietly), so nothing reaches Qt's dispatch.
void start_job(std::function<QCoro::Task<>()> job);

}  // namespace autorun
