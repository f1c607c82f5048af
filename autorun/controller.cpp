/*
 * Keeps the single live controller in a file-scope pointer. Construction registers it and points
 * the catalogue's waiting-text sink at it; destruction clears both, and launcher() or
 * launcher_if_any() hand it out. The other methods change the record lists or page number and emit
 * the signal the view draws from. shown() looks a record up in the cell map by address.
 */
#include "autorun/controller.h"

#include <algorithm>
#include <stdexcept>

#include "autorun/catalogue.h"
#include "autorun/devtool.h"

namespace autorun {
namespace {

// The registered controller: null before the first one is built and again after it is destroyed.
controller* current = nullptr;

}  // namespace

controller::controller() {
    // A second controller would take over both the pointer and the sink from the first.
    if (current != nullptr) {
        throw std::logic_error("one launcher controller at a time");
    }
    current = this;
    waiting_text_sink = [this](const std::string& text) { set_waiting_text(text); };
}

controller::~controller() {
    // The sink captures `this`, so it is emptied before the object goes.
    waiting_text_sink = nullptr;
    current = nullptr;
}

controller& launcher() {
    if (current == nullptr) {
        throw std::logic_error("the launcher has no controller");
    }
    return *current;
}

controller* launcher_if_any() {
    return current;
}

bool controller::shown(const devtool& tool) const {
    // Compares addresses, so another record object with the same content does not count as shown.
    return std::any_of(element_list.begin(), element_list.end(),
                       [&tool](const shown_record& cell) { return cell.record.get() == &tool; });
}

void controller::take_down() {
    element_list.clear();
    tools.clear();
    Q_EMIT view_taken_down();
}

void controller::set_waiting_text(const std::string& text) {
    Q_EMIT waiting_text_changed(QString::fromStdString(text));
}

void controller::clear_cells() {
    element_list.clear();
    Q_EMIT cells_cleared();
}

void controller::add_cell(std::shared_ptr<devtool> record, cell_position place, QImage icon) {
    const devtool* tool = record.get();
    element_list.push_back({std::move(record), place});
    Q_EMIT cell_added(tool, place, icon);
}

void controller::page_complete() {
    // The label is built from the page as it stands, before a single-page list resets the page to
    // 0.
    const bool hidden = page_controls_hidden(tools.size());
    const QString label = QString::fromStdString(page_label_text(current_tool_page, tools.size()));
    if (hidden) {
        current_tool_page = 0;
    }
    Q_EMIT page_completed(hidden, label);
}

void controller::record_changed(const devtool& tool) {
    Q_EMIT record_redraw(&tool);
}

void controller::progress_starts(const devtool& tool) {
    Q_EMIT progress_started(&tool);
}

void controller::progress(const devtool& tool, double percentage) {
    Q_EMIT progress_changed(&tool, percentage);
}

void controller::set_status_text(const std::string& text) {
    Q_EMIT status_text_changed(QString::fromStdString(text));
}

}  // namespace autorun
