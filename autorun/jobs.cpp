#include "autorun/jobs.h"

#include <QTimer>
#include <string>

#include "modules/setup_logging.h"

#include "autorun/cancellation.h"
#include "autorun/quit.h"
#include "autorun/state.h"

namespace autorun {

namespace {
int jobs = 0;
}  // namespace

void completion::finish() {
    if (done_) {
        return;
    }
    done_ = true;
    if (std::coroutine_handle<> job = std::exchange(waiting_, {})) {
        // From the event loop: the signal that ended the wait has returned before the job goes on
        // (and may, for instance, delete the reply that sent it).
        QMetaObject::invokeMethod(
            this, [job] { job.resume(); }, Qt::QueuedConnection);
    }
}

job_scope::job_scope() {
    ++jobs;
}

job_scope::~job_scope() {
    if (--jobs == 0) {
        last_job_ended();
    }
}

int running_jobs() {
    return jobs;
}

QCoro::Task<> next_turn() {
    completion turned;
    QTimer::singleShot(0, &turned, &completion::finish);
    co_await turned;
}

namespace detail {

QCoro::Task<> worker_done(std::function<void()> work) {
    std::function<bool()> done = [&work] {
        work();
        return true;
    };
    QCoro::Task<bool> waiting = worker_result<bool>(std::move(done));
    static_cast<void>(co_await waiting);
}

}  // namespace detail

void start_job(std::function<QCoro::Task<>()> job) {
    // The lambda's coroutine frame keeps `job` (and what it captured) until the job ends.
    [](std::function<QCoro::Task<>()> body) -> QCoro::Task<> {
        const job_scope counted;
        try {
            co_await body();
        } catch (const operation_cancelled& cancelled) {
            LOG_DEBUG(log(), std::string("cancelled: ") + cancelled.what());
        } catch (...) {
            modules::setup_logging::gui_exception_hook(std::current_exception());
        }
    }(std::move(job));
}

}  // namespace autorun
