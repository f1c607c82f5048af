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

// Runs `work` on a thread of its own and gives its result; the job waits without holding the event
// loop. `work` must touch no launcher state. The thread is always joined: a quit meanwhile does not
// abandon it (work that can stop early watches its own flag).
template <typename T>
[[nodiscard]] QCoro::Task<T> on_worker(std::function<T()> work) {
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

[[nodiscard]] QCoro::Task<> on_worker(std::function<void()> work);

// Starts a job from a handler: its Task is kept until it ends. Anything it lets through is logged
// as an uncaught failure (a cancellation quietly), so nothing reaches Qt's dispatch.
void start_job(std::function<QCoro::Task<>()> job);

}  // namespace autorun
