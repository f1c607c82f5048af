#pragma once

// One tool's cell on the main window (icon, name and version line with its progress bar), and the
// update engine's entry points that its presses reach.

#include <QColor>
#include <QFrame>
#include <QPixmap>
#include <array>
#include <functional>
#include <string>

#include "modules/gui/press_label.h"

class QGridLayout;
class QProgressBar;

namespace autorun {

class devtool;

// The update engine's entry points as the cells' presses and "update all" reach them. They are
// the engine's functions; a view driven without the engine (in tests) puts its own here.
struct view_handlers {
    std::function<void(const std::string& tool_name)> run_tool;
    std::function<void(const std::string& tool_name)> download;
    std::function<void(const std::string& tool_name)> force_download;
    std::function<void()> update_all;
};
[[nodiscard]] view_handlers& handlers();

// What a cell shows, in the order of its labels: 0 the icon, 1 the display name, 2 the description,
// 3 the remote time stamp text, 4 the local version.
struct cell_content {
    QPixmap image;
    std::string fullname;
    std::string desc;
    std::string ts;
    std::string local_version;
};

// One tool's cell: a plain frame on the main window with five labels. The icon and the name start
// the tool, the version line downloads it, a right press on the version line forces a download.
class LabelGrid final : public QFrame {
    Q_OBJECT

public:
    enum class cell_state { NORMAL, DISABLED, ACTIVE };
    static constexpr cell_state NORMAL = cell_state::NORMAL;
    static constexpr cell_state DISABLED = cell_state::DISABLED;
    static constexpr cell_state ACTIVE = cell_state::ACTIVE;

    static constexpr int content_size = 5;
    static constexpr int PROGRESS_LENGTH_px = 100;
    // A thin bar, as the desktop draws them: the style's own thickness would push the fourth row of
    // cells off a 1024-pixel-high screen while an update runs.
    static constexpr int PROGRESS_THICKNESS_px = 10;
    static constexpr int RUN_TOOL_DISABLED_ms = 3000;
    // Taller than its line of text, so that a fingertip finds the strip that updates; no taller, so
    // that the fullest window fits its 980 pixels: the branch menu over the "update all" row (180),
    // the page controls (151), four rows of cells (4 x 153) with a progress bar (10) and the status
    // line (14) take 967 with the system's Helvetica on the devices' X server.
    static constexpr int VERSION_LINE_HEIGHT_px = 24;

    LabelGrid(QWidget* hand, cell_content content);

    QWidget* hand;
    std::string name;  // the display name the cell was made with
    // The record this cell shows; compared, never followed (the view maps records to cells).
    const devtool* record = nullptr;
    cell_content content;
    QProgressBar* progress = nullptr;  // the latest progress bar; none until the first is made
    cell_state state = NORMAL;
    std::array<modules::tk_utils::press_label*, content_size> labels{};

    // Presses.
    void _run_tool();
    void _int_callback();
    void _force_download();

    void _disable();
    void _enable();
    void _running(bool run_status);

    void update_content(cell_content new_content);
    void add_progressbar();
    void update_progressbar(double value);

    [[nodiscard]] QGridLayout* grid() const { return grid_; }
    // The greyed look that _disable gives and _enable takes away.
    [[nodiscard]] bool looks_disabled() const { return disabled_look_; }
    // The name label's text colour as _running last set it; invalid before the first poll.
    [[nodiscard]] const QColor& name_colour() const { return name_colour_; }

private:
    // Text of the name label, which the handlers pass on.
    [[nodiscard]] std::string name_text() const;
    void restyle();

    QGridLayout* grid_;
    bool disabled_look_ = false;
    QColor name_colour_;
};

// Display size of a new cell's icon: 90 pixels, 1 on a test box.
[[nodiscard]] int add_element_icon_size();
}  // namespace autorun
