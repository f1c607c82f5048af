/*
 * Lets view changes through only while every activity's hold count is zero. A hold raises its
 * count when made and releases it when destroyed. trigger runs take_down_ at once or records it as
 * pending, and the last release queues a zero-delay timer that emits opened and runs the pending
 * change. A trigger during a refresh also marks it superseded and cancels its batch.
 */
#include "autorun/view_gate.h"

#include <QCoreApplication>
#include <QTimer>
#include <stdexcept>

#include "autorun/repository_client.h"

namespace autorun {

view_gate::hold::hold(activity what) : what_(what) {
    ++gate().count_[index(what)];
}

view_gate::hold::~hold() {
    gate().release(what_);
}

bool view_gate::open() const {
    for (const int count : count_) {
        if (count > 0) {
            return false;
        }
    }
    return true;
}

void view_gate::release(activity what) {
    --count_[index(what)];
    // open_queued_ folds several releases made before the timer fires into one queued opening.
    if (!open() || open_queued_) {
        return;
    }
    // Queued: a deferred trigger runs once the holder's caller has returned too, not while it may
    // still hold the records or the cell it drew into.
    open_queued_ = true;
    QTimer::singleShot(0, this, [this] {
        open_queued_ = false;
        // Checked again because a hold taken before the timer fired keeps the gate shut until its
        // own release.
        if (open()) {
            Q_EMIT opened();
            run_pending();
        }
    });
}

void view_gate::trigger(bool read_branch) {
    if (!open()) {
        pending_ = true;
        // Pending triggers merge into one later take-down, which reads the branch if any of them
        // asked to.
        pending_reads_branch_ = pending_reads_branch_ || read_branch;
        if (holds(activity::refresh)) {
            superseded_ = true;
            if (cancel_) {
                cancel_->cancel();
            }
        }
        return;
    }
    if (take_down_) {
        take_down_(read_branch);
    }
}

void view_gate::run_pending() {
    if (!pending_ || !open()) {
        return;
    }
    const bool read_branch = pending_reads_branch_;
    pending_ = false;
    pending_reads_branch_ = false;
    if (take_down_) {
        take_down_(read_branch);
    }
}

void view_gate::set_refresh_cancel(batch_cancel* cancel) {
    cancel_ = cancel;
}

void view_gate::reset() {
    count_ = {};
    pending_ = false;
    pending_reads_branch_ = false;
    superseded_ = false;
    cancel_ = nullptr;
}

view_gate& gate() {
    static QPointer<view_gate> instance;
    if (instance.isNull()) {
        if (QCoreApplication::instance() == nullptr) {
            throw std::logic_error("the view gate needs the application object");
        }
        instance = new view_gate;
        instance->setParent(QCoreApplication::instance());  // goes with the application object
    }
    return *instance;
}

bool callback_enabled() {
    return !gate().holds(view_gate::activity::download_guard);
}

}  // namespace autorun
