#pragma once

// The launcher's state and what changes it: the records of the current refresh, the page, the
// branch and which record sits in which cell of the shown page. Jobs (the refresh, the updates)
// write here; the window observes the signals and draws. Nothing here knows a widget.
//
// One controller exists while the launcher runs: `main` owns it, and a test that drives the flow
// without `main` makes its own. Everything here is touched only from the GUI thread.

#include <QImage>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "autorun/page_model.h"

namespace autorun {

class devtool;

class controller final : public QObject {
    Q_OBJECT

public:
    // Becomes the launcher's controller (see launcher()) until it is destroyed.
    controller();
    ~controller() override;
    controller(const controller&) = delete;
    controller& operator=(const controller&) = delete;

    // One record on the shown page and where its cell goes.
    struct shown_record {
        std::shared_ptr<devtool> record;
        cell_position place;
    };

    // The records of the current refresh, in the order of the tool list; on master only those
    // meant for this device. Shared pointers: a record outlives a handler that still uses it when a
    // refresh replaces the list.
    std::vector<std::shared_ptr<devtool>> tools;
    int current_tool_page = 0;
    // The branch variable's latest value, which a take-down reads.
    std::string branch;
    // The cells' map: the records that have a cell on the shown page, in the order they were placed.
    std::vector<shown_record> element_list;
    // A server answered, but its tool list was empty or unreadable.
    bool online_but_invalid_settings = false;

    // The record has a cell on the shown page.
    [[nodiscard]] bool shown(const devtool& tool) const;

    // ---- what jobs report; each emits the signal the view draws from --------------------------------
    // The view goes: no cell, no page control, and the waiting label with "grabbing info from server...".
    void take_down();
    // The waiting label's text changes (a failed metadata download says why).
    void set_waiting_text(const std::string& text);
    // The cells of the shown page go (the waiting label stays as it is).
    void clear_cells();
    // `record` gets a cell at `place`, with `icon` when it was composed already (the view composes
    // it otherwise).
    void add_cell(std::shared_ptr<devtool> record, cell_position place, QImage icon = {});
    // Every cell of the page is placed: the page controls with the page label, or none (and the
    // page back to the first) when every record fits one page; the waiting label goes.
    void page_complete();
    // A record's status, version or icon changed.
    void record_changed(const devtool& tool);
    // An update's progress: a new bar at 0 when it starts, then its value; at 100 the bar goes.
    void progress_starts(const devtool& tool);
    void progress(const devtool& tool, double percentage);
    // The status line under the grid.
    void set_status_text(const std::string& text);

signals:
    void view_taken_down();
    void waiting_text_changed(const QString& text);
    void cells_cleared();
    void cell_added(const devtool* tool, cell_position place, const QImage& icon);
    // `hidden`: no page control; otherwise they are shown with `page_label`.
    void page_completed(bool hidden, const QString& page_label);
    void record_redraw(const devtool* tool);
    void progress_started(const devtool* tool);
    void progress_changed(const devtool* tool, double percentage);
    void status_text_changed(const QString& text);
};

// The launcher's controller; throws std::logic_error when none exists.
[[nodiscard]] controller& launcher();
// The controller, or null when none exists (a job that ends after the launcher's state went).
[[nodiscard]] controller* launcher_if_any();

}  // namespace autorun
