#include "autorun/grid_view.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOption>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "modules/gui/grid.h"

#include "autorun/application.h"
#include "autorun/cancellation.h"
#include "autorun/catalogue.h"
#include "autorun/controller.h"
#include "autorun/devtool.h"
#include "autorun/icon.h"
#include "autorun/jobs.h"
#include "autorun/login.h"
#include "autorun/main_window.h"
#include "autorun/server_selection.h"
#include "autorun/state.h"
#include "autorun/update_engine.h"
#include "autorun/update_handlers.h"
#include "autorun/view_gate.h"

namespace autorun {
namespace {

namespace tk = modules::tk_utils;
namespace fs = std::filesystem;

constexpr int WRAP_LENGTH_px = 255;
const QColor RUNNING_COLOUR("#008000");
const QColor NOT_RUNNING_COLOUR("#000000");

QFont helvetica(int points) {
    QFont font("Helvetica");
    font.setPointSize(points);
    return font;
}

// A label that wraps its text; Qt wraps at the label's width, which the cell keeps near the wrap
// length.
void wrap_text(QLabel* label) {
    label->setWordWrap(true);
    label->setMaximumWidth(std::max(label->minimumWidth(), WRAP_LENGTH_px));
}

// The integer value of a menu value "N/", for ordering; texts that are no number order last.
long long pull_request_number(const std::string& value) {
    const std::string digits = value.empty() || value.back() != '/' ? value : value.substr(0, value.size() - 1);
    errno = 0;
    char* end = nullptr;
    const long long number = std::strtoll(digits.c_str(), &end, 10);
    if (digits.empty() || end == nullptr || *end != '\0') {
        return LLONG_MIN;
    }
    return number;  // out of range: strtoll gives the nearest bound, which still orders right
}

bool all_digits(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> pull_request_folders() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("dist/pull-requests", error)) {
        names.push_back(entry.path().filename().string());
    }
    if (error) {
        LOG_DEBUG(log(), "no folder dist/pull-requests: the branch menu offers no pull request");
    }
    return names;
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

// ---- LabelGrid ----------------------------------------------------------------------------------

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

// ---- cells on the main window -------------------------------------------------------------------

int add_element_icon_size() {
    return device_data.is_testbox() ? 1 : ICON_DISPLAY_px;
}

std::vector<QPointer<LabelGrid>>& shown_cells() {
    static std::vector<QPointer<LabelGrid>> cells;
    return cells;
}

namespace {

// The cell of `tool` on the main window, made but neither placed nor shown; appended to
// shown_cells().
LabelGrid* make_element(const devtool& tool) {
    main_window* window = root.data();
    if (window == nullptr) {
        throw std::logic_error("add_element needs the main window");
    }
    // Made hidden: a child shown on a shown window lays the whole window out at once.
    auto* cell = new LabelGrid(
        window, {compose_icon(tool, add_element_icon_size()), tool.fullname, tool.desc, tool.ts, tool.local_version});
    cell->record = &tool;
    shown_cells().emplace_back(cell);
    return cell;
}

void place_element(main_window& window, LabelGrid* cell, int column, std::optional<int> row) {
    tk::grid(window.grid(), cell,
             {.row = row ? *row : window.grid()->rowCount(), .column = column, .alignment = tk::sticky::fill_x});
}

// The cells a refresh has made for the page it is placing, with their places: they are placed and
// shown together when the page is complete, so that the window is laid out and drawn once for the
// page instead of once per cell, and never shows a half-built page under the waiting label.
struct cell_to_place {
    QPointer<LabelGrid> cell;
    cell_position place;
};

std::vector<cell_to_place>& cells_to_place() {
    static std::vector<cell_to_place> cells;
    return cells;
}

void place_made_cells(main_window& window) {
    for (const cell_to_place& made : std::exchange(cells_to_place(), {})) {
        if (made.cell) {
            place_element(window, made.cell.data(), made.place.column, made.place.row);
        }
    }
}

}  // namespace

LabelGrid* add_element(QWidget* /*hand*/, const devtool& tool, int column, std::optional<int> row) {
    LabelGrid* cell = make_element(tool);
    place_element(*root, cell, column, row);
    return cell;
}

LabelGrid* cell_of(const devtool& tool) {
    for (const QPointer<LabelGrid>& cell : shown_cells()) {
        if (cell && cell->record == &tool) {
            return cell.data();
        }
    }
    return nullptr;
}

void forget_cells() {
    cells_to_place().clear();
    main_window* window = root.data();
    for (const QPointer<LabelGrid>& cell : shown_cells()) {
        if (!cell) {
            continue;
        }
        if (window != nullptr) {
            tk::grid_forget(window->grid(), cell.data());
        }
        cell->record = nullptr;
        cell->deleteLater();
    }
    shown_cells().clear();
}

void update_element(const devtool& tool) {
    if (LabelGrid* cell = cell_of(tool)) {
        cell->update_content(
            {compose_icon(tool, ICON_DISPLAY_px), tool.fullname, tool.desc, tool.ts, tool.local_version});
    }
}

void check_tools_status() {
    // Registered again first, so that a failure of one poll does not end the polling.
    if (root) {
        QTimer::singleShot(CHECK_TOOLS_STATUS_ms, root.data(), &check_tools_status);
    }
    const controller* state = launcher_if_any();
    if (state == nullptr) {
        return;
    }
    const auto records = state->tools;  // a copy: the list may be replaced, never while this runs
    for (const auto& record : records) {
        const bool running = record->is_running();
        if (LabelGrid* cell = cell_of(*record)) {
            cell->_running(running);
        }
    }
}

// ---- the view of the controller ----------------------------------------------------------------

void attach_view(controller& state, main_window& window) {
    shown_cells().clear();  // cells of an earlier window
    state.branch = window.branch->get().toStdString();
    QGridLayout* grid = window.grid();
    QObject::connect(&state, &controller::view_taken_down, &window, [&window, grid] {
        forget_cells();
        window.wait_label->setText("grabbing info from server...");
        tk::grid(grid, window.wait_label,
                 {.row = 5, .column = 0, .columnspan = 3, .pady = 15, .alignment = tk::sticky::fill_x});
    });
    QObject::connect(&state, &controller::waiting_text_changed, &window,
                     [&window](const QString& text) { window.wait_label->setText(text); });
    QObject::connect(&state, &controller::cells_cleared, &window, [] { forget_cells(); });
    QObject::connect(&state, &controller::cell_added, &window, [&window](const devtool* tool, cell_position place) {
        LabelGrid* cell = nullptr;
        try {
            cell = make_element(*tool);
        } catch (...) {
            // The refresh ends here: what it made so far stays placed.
            place_made_cells(window);
            throw;
        }
        cells_to_place().push_back({cell, place});
    });
    QObject::connect(
        &state, &controller::page_completed, &window, [&window, grid](bool hidden, const QString& page_label) {
            // The page's cells, the page controls and the waiting label change in one layout of
            // the window, done once they all are where the page wants them.
            grid->setEnabled(false);
            place_made_cells(window);
            tk::grid(grid, window.last_page_btn,
                     {.row = 4, .column = 0, .padx = 10, .pady = 5, .alignment = tk::sticky::fill_x});
            tk::grid(grid, window.next_page_btn,
                     {.row = 4, .column = 2, .padx = 10, .pady = 5, .alignment = tk::sticky::fill_x});
            window.page_number_lab->setText(page_label);
            tk::grid(grid, window.page_number_lab, {.row = 4, .column = 1, .alignment = tk::sticky::fill_x});
            if (hidden) {
                tk::grid_forget(grid, window.last_page_btn);
                tk::grid_forget(grid, window.next_page_btn);
                tk::grid_forget(grid, window.page_number_lab);
            }
            tk::grid_forget(grid, window.wait_label);
            grid->setEnabled(true);
            grid->activate();
        });
    QObject::connect(&state, &controller::record_redraw, &window, [](const devtool* tool) { update_element(*tool); });
    QObject::connect(&state, &controller::progress_started, &window, [](const devtool* tool) {
        if (LabelGrid* cell = cell_of(*tool)) {
            cell->add_progressbar();
        }
    });
    QObject::connect(&state, &controller::progress_changed, &window, [](const devtool* tool, double percentage) {
        LabelGrid* cell = cell_of(*tool);
        if (cell != nullptr && cell->progress != nullptr) {
            cell->update_progressbar(percentage);
            cell->update();
        }
    });
    QObject::connect(&state, &controller::status_text_changed, &window, [&window](const QString& text) {
        if (window.bottom_status_label != nullptr) {
            window.bottom_status_label->setText(text);
            window.bottom_status_label->update();
        }
    });
}

// ---- the branch menu ----------------------------------------------------------------------------

std::vector<std::string> branch_menu_pull_requests(const std::vector<std::pair<std::string, std::string>>& online_pairs,
                                                   const std::vector<std::string>& offline_folders, bool offline) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (offline) {
        for (const std::string& folder : offline_folders) {
            if (all_digits(folder)) {
                pairs.emplace_back(folder + "/", folder + "/");
            }
        }
    } else {
        const std::size_t keep = std::min<std::size_t>(online_pairs.size(), BRANCH_MENU_PULL_REQUESTS);
        pairs.assign(online_pairs.end() - static_cast<std::ptrdiff_t>(keep), online_pairs.end());
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        return pull_request_number(a.first) > pull_request_number(b.first);
    });
    std::vector<std::string> labels;
    for (const auto& pair : pairs) {
        labels.push_back(pair.second);
    }
    return labels;
}

QCoro::Task<> show_hidden_branch_option() {
    QPointer<main_window> window = root.data();
    // Built once: a press that comes while the list is fetched, or after, does nothing. View
    // changes wait meanwhile, like the menu.
    if (window == nullptr || gate().holds(view_gate::activity::branch_menu) ||
        !tk::grid_info(window->grid(), window->branch_name_lab)) {
        co_return;
    }
    std::vector<pull_request_pair> online;
    server_selection selection;
    {
        const view_gate::hold building(view_gate::activity::branch_menu);
        // One selection's URL and flags: a selection under way is awaited, never read in halves.
        selection = co_await settled_server_selection();
        online = co_await download_pull_requests_list(selection.nexus_server_url);
    }
    if (window.isNull() || root.data() != window || quitting()) {
        co_return;  // the window went while the list was fetched
    }
    const bool offline = !selection.online();
    for (std::string& label :
         branch_menu_pull_requests(online, offline ? pull_request_folders() : std::vector<std::string>{}, offline)) {
        branch_list.push_back(std::move(label));
    }

    tk::grid_forget(window->grid(), window->branch_name_lab);
    auto* menu = new QComboBox(window);
    menu->setObjectName("branch_menu");
    menu->setFont(helvetica(20));
    menu->view()->setFont(helvetica(20));
    for (const std::string& entry : branch_list) {
        menu->addItem(QString::fromStdString(entry));
    }
    // The button shows the branch variable's value, also one that is no entry of the list.
    auto show_value = [menu](const QString& value) {
        const int index = menu->findText(value, Qt::MatchExactly);
        menu->setCurrentIndex(index);
        if (index < 0) {
            menu->setPlaceholderText(value);
        }
    };
    show_value(window->branch->get());
    QObject::connect(window->branch, &text_variable::written, menu, show_value);
    // Choosing an entry writes the variable, also when it is the entry already shown.
    QObject::connect(menu, &QComboBox::activated, window->branch,
                     [menu, branch = window->branch](int index) { branch->set(menu->itemText(index)); });
    tk::set_text_size(menu, 9, 2);
    // A combo box draws its text from the left edge, as the menu button's anchor asks.
    tk::grid(window->grid(), menu, {.row = 0, .column = 0, .padx = 10, .pady = 5, .alignment = tk::sticky::fill_x});
}

// ---- the title label ----------------------------------------------------------------------------

void update_label() {
    main_window* window = root.data();
    if (window == nullptr) {
        return;
    }
    label_text = std::string("DevTools updater") + (nexus_selection.internal_nexus_reachable ? "" : "\nLOGIN");
    auto* label = new tk::press_label(QString::fromStdString(*label_text), window);
    label->setObjectName("title_label");
    label->setAlignment(Qt::AlignCenter);
    label->setFont(helvetica(20));
    tk::set_text_size(label, 15, std::nullopt);
    QObject::connect(label, &tk::press_label::left_pressed, label, [] { get_nexus_login_and_pass(); });
    tk::grid(window->grid(), label, {.row = 0, .column = 1});
}

}  // namespace autorun
