#include "autorun/cell.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QStyle>
#include <QStyleOption>
#include <QTimer>
#include <algorithm>
#include <stdexcept>

#include "modules/gui/grid.h"

#include "autorun/cancellation.h"
#include "autorun/icon.h"
#include "autorun/jobs.h"
#include "autorun/main_window.h"
#include "autorun/state.h"
#include "autorun/update_handlers.h"

namespace autorun {
namespace {

namespace tk = modules::tk_utils;

constexpr int WRAP_LENGTH_px = 255;
const QColor RUNNING_COLOUR("#008000");
const QColor NOT_RUNNING_COLOUR("#000000");

// A label that wraps its text; Qt wraps at the label's width, which the cell keeps near the wrap
// length.
void wrap_text(QLabel* label) {
    label->setWordWrap(true);
    label->setMaximumWidth(std::max(label->minimumWidth(), WRAP_LENGTH_px));
}

}  // namespace

view_handlers& handlers() {
    // Each press starts its job; the job ends in its own time, and the press handler returns at once.
    static view_handlers table{
        [](const std::string& name) { start_job([name] { return run_tool_callback(name); }); },
        [](const std::string& name) { start_job([name] { return download_callback(name); }); },
        [](const std::string& name) { start_job([name] { return force_download_callback(name); }); },
        [] { start_job([] { return update_all(); }); }};
    return table;
}

LabelGrid::LabelGrid(QWidget* hand_, cell_content content_)
    : QFrame(hand_), hand(hand_), name(content_.fullname), content(std::move(content_)), grid_(new QGridLayout(this)) {
    setObjectName("LabelGrid");
    setFrameShape(QFrame::NoFrame);
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setSpacing(0);
    for (int i = 0; i < content_size; ++i) {
        labels[i] = new tk::press_label(QString(), this);
        labels[i]->setAlignment(Qt::AlignCenter);
    }
    labels[0]->setObjectName("icon_label");
    labels[1]->setObjectName("name_label");
    labels[2]->setObjectName("description_label");
    labels[3]->setObjectName("timestamp_label");
    labels[4]->setObjectName("version_label");

    labels[1]->setFont(helvetica(20));
    tk::set_text_size(labels[1], 14, std::nullopt);
    tk::set_text_size(labels[2], 28, std::nullopt);
    tk::set_text_size(labels[3], 12, std::nullopt);
    tk::set_text_size(labels[4], 12, std::nullopt);
    for (int i : {2, 3, 4}) {
        wrap_text(labels[i]);
    }
    // The version line is the tap target of an update, also when it is empty: a strip a finger
    // can hit across the whole cell.
    labels[4]->setMinimumHeight(VERSION_LINE_HEIGHT_px);

    tk::grid(grid_, labels[0], {.row = 0, .column = 1, .alignment = tk::sticky::fill_x});
    tk::grid(grid_, labels[1], {.row = 2, .column = 0, .columnspan = 3, .padx = 2, .alignment = tk::sticky::east});
    tk::grid(grid_, labels[4], {.row = 3, .column = 0, .columnspan = 3, .padx = 2, .alignment = tk::sticky::fill_x});
    // The description and the time stamp stay in the content but are not shown.
    labels[2]->hide();
    labels[3]->hide();

    for (int i = 0; i < 4; ++i) {
        connect(labels[i], &tk::press_label::left_pressed, this, &LabelGrid::_run_tool);
    }
    connect(labels[4], &tk::press_label::left_pressed, this, &LabelGrid::_int_callback);
    connect(labels[4], &tk::press_label::right_pressed, this, &LabelGrid::_force_download);

    labels[1]->setText(QString::fromStdString(content.fullname));
    labels[2]->setText(QString::fromStdString(content.desc));
    labels[3]->setText(QString::fromStdString(content.ts));
    labels[4]->setText(QString::fromStdString(content.local_version));
    restyle();
}

namespace {

// No exception may cross Qt's event dispatch: what a handler passes on is logged as an uncaught
// failure here, and a cancellation (the launcher quits) ends the handler quietly.
void call_handler(const std::function<void()>& handler) {
    try {
        handler();
    } catch (const operation_cancelled&) {
    } catch (...) {
        modules::setup_logging::gui_exception_hook(std::current_exception());
    }
}

}  // namespace

std::string LabelGrid::name_text() const {
    return labels[1]->text().toStdString();
}

void LabelGrid::_run_tool() {
    if (state != NORMAL) {
        return;
    }
    _disable();
    // The handler may run long and let events run; the cell may be gone when it returns.
    const QPointer<LabelGrid> alive(this);
    call_handler([this] { handlers().run_tool(name_text()); });
    if (alive) {
        // Precise: a coarse timer may fire up to 5 % early.
        QTimer::singleShot(RUN_TOOL_DISABLED_ms, Qt::PreciseTimer, this, [this] { _enable(); });
    }
}

void LabelGrid::_int_callback() {
    if (state == NORMAL) {
        call_handler([this] { handlers().download(name_text()); });
    }
}

void LabelGrid::_force_download() {
    if (state == NORMAL || state == ACTIVE) {
        call_handler([this] { handlers().force_download(name_text()); });
    }
}

void LabelGrid::_disable() {
    state = DISABLED;
    disabled_look_ = true;
    restyle();
}

void LabelGrid::_enable() {
    state = NORMAL;
    disabled_look_ = false;
    restyle();
}

void LabelGrid::_running(bool run_status) {
    if (run_status) {
        name_colour_ = RUNNING_COLOUR;
        state = ACTIVE;
    } else {
        name_colour_ = NOT_RUNNING_COLOUR;
        if (state == ACTIVE) {
            state = NORMAL;
        }
    }
    restyle();
}

void LabelGrid::restyle() {
    // The greyed look keeps the labels enabled: a cell that becomes ACTIVE while it looks disabled
    // must still take the right press on its version line.
    for (int i = 0; i < content_size; ++i) {
        QLabel* label = labels[i];
        QPalette palette = QApplication::palette(label);
        if (disabled_look_) {
            const QColor grey = palette.color(QPalette::Disabled, QPalette::WindowText);
            palette.setColor(QPalette::Active, QPalette::WindowText, grey);
            palette.setColor(QPalette::Inactive, QPalette::WindowText, grey);
        } else if (i == 1 && name_colour_.isValid()) {
            palette.setColor(QPalette::WindowText, name_colour_);
        }
        label->setPalette(palette);
    }
    if (disabled_look_ && !content.image.isNull()) {
        QStyleOption option;
        option.initFrom(labels[0]);
        labels[0]->setPixmap(style()->generatedIconPixmap(QIcon::Disabled, content.image, &option));
    } else {
        labels[0]->setPixmap(content.image);
    }
}

void LabelGrid::update_content(cell_content new_content) {
    content = std::move(new_content);
    LOG_DEBUG(log(), "update function of LabGrid");
    labels[1]->setText(QString::fromStdString(content.fullname));
    labels[2]->setText(QString::fromStdString(content.desc));
    labels[3]->setText(QString::fromStdString(content.ts));
    labels[4]->setText(QString::fromStdString(content.local_version));
    restyle();
}

void LabelGrid::add_progressbar() {
    auto* bar = new QProgressBar(this);
    bar->setObjectName("progress");
    bar->setOrientation(Qt::Horizontal);
    bar->setRange(0, 100);
    bar->setValue(0);
    bar->setMinimumWidth(PROGRESS_LENGTH_px);
    bar->setFixedHeight(PROGRESS_THICKNESS_px);
    bar->setTextVisible(false);
    tk::grid(grid_, bar, {.row = 1, .column = 0, .columnspan = 3, .padx = 20, .alignment = tk::sticky::fill_x});
    progress = bar;
}

void LabelGrid::update_progressbar(double value) {
    if (progress == nullptr) {
        throw std::logic_error("update_progressbar before add_progressbar");
    }
    progress->setValue(static_cast<int>(value));
    if (value == 100.0) {
        tk::grid_forget(grid_, progress);
    }
}

int add_element_icon_size() {
    return cell_icon_px();
}
}  // namespace autorun
