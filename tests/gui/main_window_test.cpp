/*
 * Tests the launcher's main window in-process, built as start-up builds it, on the application
 * object shared by the whole test program. The tests cover widget names, texts, fonts and grid
 * places; sizes counted in characters and lines of each widget's font; the branch variable; press
 * versus click handling; exceptions thrown in timer handlers; and the window icon lookup. SetUp
 * makes a fresh root window and schedules its placement timers, and each test then calls build().
 * Tests that need a shown window wait for those timers instead of calling show(), and TearDown
 * deletes whatever root still points to.
 */
#include "autorun/main_window.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "modules/gui/grid.h"
#include "modules/gui/tk_utils.h"
#include "modules/utils.h"

#include "autorun/branch_menu.h"
#include "autorun/cell.h"
#include "autorun/controller.h"
#include "autorun/icon.h"
#include "autorun/refresh.h"
#include "autorun/server_selection.h"
#include "autorun/state.h"
#include "autorun/wiring.h"

#include "gui/gui_test_support.h"

namespace fs = std::filesystem;
namespace tk = modules::tk_utils;

namespace {

// The upper bound for every wait here: a condition that never comes true fails the test after five
// seconds instead of hanging it.
constexpr int WAIT_ms = 5000;

// Builds the main window the way start-up does, with the window's own timers.
class MainWindow : public testing::Test {
protected:
    // The launcher's state, which the wiring makes the window draw.
    autorun::controller state_;

    // application() comes first so that the QApplication from the global environment exists before
    // any widget is made.
    void SetUp() override {
        gui_test::application();
        window_ = &autorun::create_root();
        // The timers start here, before build(), so they are already counting while a test builds;
        // nothing else in this file shows the window.
        autorun::schedule_window_placement(*window_);
    }
    // root reads null once the window is gone, as after the EXIT test, and deleting a null pointer
    // does nothing, so TearDown holds for that test too.
    void TearDown() override { delete autorun::root.data(); }

    // Kept out of SetUp so a test can pass its own branch ("42/") or set the resource directory
    // before the window is built.
    void build(const std::string& branch = "master") { autorun::build_main_window(*window_, branch); }

    // Uses EXPECT, because ASSERT cannot be used in a function that returns a value; callers check
    // the null themselves with ASSERT_NE.
    template <typename Widget = QWidget>
    Widget* widget(const char* name) {
        auto* found = window_->findChild<Widget*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Returns false when the placement timers have not shown the window within WAIT_ms.
    bool wait_until_shown() {
        return QTest::qWaitFor([this] { return window_->isVisible(); }, WAIT_ms);
    }

    autorun::main_window* window_ = nullptr;
};

}  // namespace

TEST_F(MainWindow, HiddenUntilTimersPlaceAndShowIt) {
    build();
    EXPECT_FALSE(window_->isVisible());
    EXPECT_EQ(window_->windowTitle(), "DevTools updater");
    ASSERT_TRUE(wait_until_shown());
    // Size and position come only from the placement timers, since build() left the window hidden.
    EXPECT_EQ(window_->size(), QSize(700, 980));
    EXPECT_EQ(window_->pos(), QPoint(15, 15));
}

TEST_F(MainWindow, WidgetsAtTheirGridPositionsWithTextsAndFonts) {
    build();
    struct expected_widget {
        const char* name;
        const char* text;
        int points;  // 0: the toolkit's default font
        bool placed;
        tk::grid_options grid;
    };
    // The three page controls exist after build but are off the grid, so only their texts and
    // fonts are checked.
    const expected_widget table[] = {
        {"branch_name_lab",
         "branch: master",
         15,
         true,
         {.row = 0, .column = 0, .padx = 10, .pady = 5, .alignment = tk::sticky::fill_x}},
        {"update_all_btn",
         "update all",
         25,
         true,
         {.row = 1, .column = 0, .padx = 10, .alignment = tk::sticky::fill_x}},
        {"exit_btn",
         "EXIT",
         25,
         true,
         {.row = 0, .column = 2, .rowspan = 2, .padx = 10, .alignment = tk::sticky::east}},
        {"version_lab", nullptr, 12, true, {.row = 1, .column = 1, .alignment = tk::sticky::north}},
        {"last_page_btn", "<- last", 25, false, {}},
        {"page_number_lab", "page", 25, false, {}},
        {"next_page_btn", "next ->", 25, false, {}},
        {"wait_label",
         "grabbing info from server...",
         20,
         true,
         {.row = 5, .column = 0, .columnspan = 3, .pady = 15, .alignment = tk::sticky::fill_x}},
        {"bottom_status_label",
         "",
         0,
         true,
         {.row = 101, .column = 0, .columnspan = 3, .alignment = tk::sticky::centre}},
    };
    for (const auto& expected : table) {
        QWidget* found = widget(expected.name);
        ASSERT_NE(found, nullptr);
        // Reading "text" as a property covers both labels and buttons; version_lab's text is
        // checked separately below against the program's own version.
        const QString text = found->property("text").toString();
        if (expected.text != nullptr) {
            EXPECT_EQ(text, expected.text) << expected.name;
        }
        if (expected.points != 0) {
            EXPECT_EQ(found->font().family(), "Helvetica") << expected.name;
            EXPECT_EQ(found->font().pointSize(), expected.points) << expected.name;
        } else {
            // With no size given, the widget must keep the font the application gives its class.
            EXPECT_EQ(found->font(), QApplication::font(found)) << expected.name;
        }
        const auto placed = tk::grid_info(window_->grid(), found);
        ASSERT_EQ(placed.has_value(), expected.placed) << expected.name;
        if (placed) {
            EXPECT_EQ(placed->row, expected.grid.row) << expected.name;
            EXPECT_EQ(placed->column, expected.grid.column) << expected.name;
            EXPECT_EQ(placed->rowspan, expected.grid.rowspan) << expected.name;
            EXPECT_EQ(placed->columnspan, expected.grid.columnspan) << expected.name;
            EXPECT_EQ(placed->padx, expected.grid.padx) << expected.name;
            EXPECT_EQ(placed->pady, expected.grid.pady) << expected.name;
            EXPECT_EQ(placed->alignment, expected.grid.alignment) << expected.name;
        }
    }
    EXPECT_EQ(widget<QLabel>("version_lab")->text().toStdString(),
              modules::utils::get_tool_full_version(modules::utils::own_program_path()));
    EXPECT_EQ(widget<QLabel>("branch_name_lab")->alignment(), Qt::AlignLeft | Qt::AlignBottom);

    // Built in the order of start-up.
    QStringList order;
    // children() lists objects in creation order; the name filter drops unnamed internals, while
    // "branch", a variable and not a widget, still counts.
    for (QObject* child : window_->children()) {
        if (!child->objectName().isEmpty()) {
            order << child->objectName();
        }
    }
    EXPECT_EQ(order,
              QStringList({"version_lab", "branch", "branch_name_lab", "update_all_btn", "exit_btn", "next_page_btn",
                           "last_page_btn", "page_number_lab", "wait_label", "bottom_status_label"}));
}

TEST_F(MainWindow, SizesCountCharactersAndLinesOfTheirFont) {
    build();
    ASSERT_TRUE(wait_until_shown());
    const struct {
        const char* name;
        int chars;  // 0: not given
        int lines;
    } table[] = {
        {"branch_name_lab", 0, 2}, {"update_all_btn", 9, 2}, {"exit_btn", 9, 3},
        {"last_page_btn", 0, 3},   {"next_page_btn", 0, 3},  {"page_number_lab", 0, 2},
    };
    for (const auto& c : table) {
        QWidget* found = widget(c.name);
        ASSERT_NE(found, nullptr);
        const QFontMetrics metrics(found->font());
        // The height a layout would give: the size hint clamped between minimum and maximum. With
        // a line spacing of 20 and lines = 2, it must lie in [40, 60).
        const int height = found->sizeHint().expandedTo(found->minimumSize()).boundedTo(found->maximumSize()).height();
        EXPECT_GE(height, c.lines * metrics.lineSpacing()) << c.name;
        EXPECT_LT(height, (c.lines + 1) * metrics.lineSpacing()) << c.name;
        if (c.chars != 0) {
            // With a digit advance of 10 and chars = 9, the minimum width must lie in [90, 110).
            EXPECT_GE(found->minimumWidth(), c.chars * metrics.horizontalAdvance('0')) << c.name;
            EXPECT_LT(found->minimumWidth(), (c.chars + 2) * metrics.horizontalAdvance('0')) << c.name;
        }
    }
    // Placement on screen: padding outside the widgets, rows from top to bottom, "EXIT" on the right.
    const QRect branch_label = widget("branch_name_lab")->geometry();
    const QRect update_all = widget("update_all_btn")->geometry();
    const QRect exit_button = widget("exit_btn")->geometry();
    const QRect version = widget("version_lab")->geometry();
    const QRect wait = widget("wait_label")->geometry();
    // The label's top left equals its padx and pady of 10 and 5, so the padding lies outside the
    // widget.
    EXPECT_EQ(branch_label.topLeft(), QPoint(10, 5));
    EXPECT_EQ(update_all.left(), 10);
    EXPECT_EQ(update_all.width(), branch_label.width()) << "both fill column 0";
    EXPECT_GE(update_all.top(), branch_label.bottom() + 5);
    EXPECT_EQ(version.top(), update_all.top()) << "aligned to the top of row 1";
    EXPECT_LE(version.width(), 200);
    EXPECT_LT(version.right(), exit_button.left());
    EXPECT_LT(exit_button.top(), update_all.top()) << "spans rows 0 and 1";
    EXPECT_GE(wait.top(), std::max(update_all.bottom(), exit_button.bottom()) + 15);
    EXPECT_EQ(wait.left(), 0);
    // The wait label has no padx, so its right edge reaches past EXIT's right edge by EXIT's own
    // padx of 10.
    EXPECT_EQ(wait.right(), exit_button.right() + 10) << "spans the three columns";
    EXPECT_GT(widget("bottom_status_label")->geometry().top(), wait.bottom());
}

TEST_F(MainWindow, BranchLabelShowsInitialBranch_AndVariableNotifiesEveryWrite) {
    build("42/");
    EXPECT_EQ(widget<QLabel>("branch_name_lab")->text(), "branch: 42/");
    auto* branch = widget<autorun::text_variable>("branch");
    ASSERT_NE(branch, nullptr);
    EXPECT_EQ(branch->get(), "42/");
    // QSignalSpy records each emission; the second set() with the same value still emits, giving a
    // count of 2.
    QSignalSpy written(branch, &autorun::text_variable::written);
    branch->set("develop");
    branch->set("develop");
    ASSERT_EQ(written.count(), 2);
    EXPECT_EQ(written.at(1).at(0).toString(), "develop");
    // The label is written once, at build, and does not follow the variable.
    EXPECT_EQ(widget<QLabel>("branch_name_lab")->text(), "branch: 42/") << "the label text is not changed later";
}

TEST_F(MainWindow, PressBoundWidgetsRunTheirHandlersOnThePress_ExitOnItsClick) {
    build();
    autorun::connect_main_window_handlers(*window_);
    ASSERT_TRUE(wait_until_shown());
    // handlers() is global, so it is saved here and restored below before the EXIT part runs.
    const autorun::view_handlers saved = autorun::handlers();
    int update_all_runs = 0;
    autorun::handlers().update_all = [&update_all_runs] { ++update_all_runs; };
    // Offline: the branch menu lists what dist/pull-requests holds.
    autorun::nexus_selection.internal_nexus_reachable = autorun::nexus_selection.external_nexus_reachable = false;
    autorun::nexus_selection.nexus_server_url.clear();
    const auto saved_list = autorun::branch_list;

    auto* branch_label = widget<tk::press_label>("branch_name_lab");
    auto* update_all = widget<QPushButton>("update_all_btn");
    QTest::mousePress(update_all, Qt::LeftButton);
    EXPECT_EQ(update_all_runs, 1) << "update_all runs when the button goes down";
    // The release must not run the handler a second time.
    QTest::mouseRelease(update_all, Qt::LeftButton);
    EXPECT_EQ(update_all_runs, 1);
    // The press only starts a job; the menu appears later, hence the wait.
    QTest::mousePress(branch_label, Qt::LeftButton);
    // The menu is built by a job of its own.
    EXPECT_TRUE(QTest::qWaitFor([this] { return window_->findChild<QWidget*>("branch_menu") != nullptr; }, 5000))
        << "show_hidden_branch_option ran";
    EXPECT_FALSE(tk::grid_info(window_->grid(), branch_label)) << "the menu took the label's place";
    autorun::handlers() = saved;
    autorun::branch_list = saved_list;

    auto* exit_button = widget<QPushButton>("exit_btn");
    QTest::mousePress(exit_button, Qt::LeftButton);
    // EXIT acts on the release that completes a click, so after the press alone the window is
    // still alive.
    EXPECT_FALSE(autorun::root.isNull()) << "EXIT acts on its ordinary click, not on the press";
    QTest::mouseRelease(exit_button, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([] { return autorun::root.isNull(); }, WAIT_ms)) << "EXIT destroys the window";
}

TEST_F(MainWindow, ExceptionInTimerHandler_IsLoggedAndWindowKeepsWorking) {
    build();
    ASSERT_TRUE(wait_until_shown());
    const auto mark = gui_test::log_mark();
    // A handler that throws inside the event loop; the log must name it, and the 50 ms timer
    // proves the loop went on dispatching afterwards.
    QTimer::singleShot(0, window_, [] { throw std::runtime_error("the handler failed on purpose"); });
    bool later_timer_ran = false;
    QTimer::singleShot(50, window_, [&later_timer_ran] { later_timer_ran = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return later_timer_ran; }, WAIT_ms));
    const std::string log = gui_test::log_since(mark);
    EXPECT_NE(log.find("Uncaught exception"), std::string::npos) << log;
    EXPECT_NE(log.find("the handler failed on purpose"), std::string::npos) << log;

    auto* update_all = widget<QPushButton>("update_all_btn");
    QSignalSpy update_pressed(update_all, &QPushButton::pressed);
    // mouseClick is a press and a release; pressed must fire once, showing the button still
    // answers after the exception.
    QTest::mouseClick(update_all, Qt::LeftButton);
    EXPECT_EQ(update_pressed.count(), 1);
}

TEST_F(MainWindow, MissingWindowIcon_WarnsAndStartUpGoesOn) {
    // A resource base whose gui_icons folder exists but is empty, so the lookup finds no window
    // icon.
    const fs::path base = fs::path(DEVTOOLS_TEST_WORK_DIR) / "resources_without_icon";
    fs::create_directories(base / "resources" / "gui_icons");
    tk::set_resource_base_directory(base.string());
    const auto mark = gui_test::log_mark();
    build();
    EXPECT_NE(gui_test::log_since(mark).find("no icon found"), std::string::npos);
    EXPECT_TRUE(window_->windowIcon().isNull());
    // The icon path is still derived from the base, with a trailing slash, even though no icon was
    // found.
    EXPECT_EQ(autorun::gui_icon_path, base.string() + "/resources/gui_icons/");
    ASSERT_TRUE(wait_until_shown());
    EXPECT_NE(widget("wait_label"), nullptr);
}

TEST_F(MainWindow, PackagedWindowIcon_IsSet) {
    // The resource base is global and the previous test pointed it at a folder without an icon, so
    // it is set back here before building.
    tk::set_resource_base_directory(DEVTOOLS_SOURCE_DIR);
    build();
    EXPECT_FALSE(window_->windowIcon().isNull());
}
