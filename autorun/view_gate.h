#pragma once

// Whether the view may change now. A refresh, an update or a login submission each hold the gate
// while they run; a trigger (branch change, page change, submitted login) that comes meanwhile is
// kept, and the gate says when it may run: `opened` is emitted once the last holder has returned.
// However many triggers came, one take-down follows; it reads the branch when any of them did.
//
// The gate knows no widget: the trigger's action (taking the view down) is given to it.

#include <QObject>
#include <QPointer>
#include <array>
#include <functional>

namespace autorun {

class batch_cancel;

class view_gate final : public QObject {
    Q_OBJECT

public:
    // `download_guard` is held while a download started by a tap runs (callback_enabled false);
    // `update` while any update and its redraw run.
    enum class activity { refresh, update, download_guard, login, branch_menu };

    // Holds the gate for `what` for its lifetime; holds of the same activity nest.
    class hold final {
    public:
        explicit hold(activity what);
        ~hold();
        hold(const hold&) = delete;
        hold& operator=(const hold&) = delete;

    private:
        activity what_;
    };

    view_gate() = default;

    [[nodiscard]] bool open() const;
    [[nodiscard]] bool holds(activity what) const { return count_[index(what)] > 0; }

    // What a trigger does when the view may change: take the view down, reading the branch or not.
    void set_take_down(std::function<void(bool read_branch)> take_down) { take_down_ = std::move(take_down); }

    // A trigger: takes the view down now when the gate is open; otherwise keeps it until the gate
    // opens. A trigger during a refresh supersedes that refresh: its requests are cancelled and
    // its results dropped.
    void trigger(bool read_branch);
    // A trigger waits.
    [[nodiscard]] bool pending() const { return pending_; }

    // The running refresh: its requests, cancelled when a trigger supersedes it.
    void set_refresh_cancel(batch_cancel* cancel);
    // A trigger came since the running refresh began (cleared when a refresh begins).
    [[nodiscard]] bool superseded() const { return superseded_; }
    void begin_refresh() { superseded_ = false; }

    // Forgets holds and the waiting trigger; for a new window.
    void reset();

signals:
    // The last holder has returned; emitted from the event loop, never inside the holder.
    void opened();

private:
    static constexpr std::size_t index(activity what) { return static_cast<std::size_t>(what); }
    void release(activity what);
    void run_pending();

    std::array<int, 5> count_{};
    bool pending_ = false;
    bool pending_reads_branch_ = false;
    bool superseded_ = false;
    bool open_queued_ = false;
    QPointer<batch_cancel> cancel_;
    std::function<void(bool)> take_down_;
};

// The launcher's one gate, a child of the application object.
[[nodiscard]] view_gate& gate();

// The download guard: false while a download started by a tap runs, so further taps do nothing.
[[nodiscard]] bool callback_enabled();

}  // namespace autorun
