// The main window's size under a real X server (Xvfb, Qt's xcb platform) with Debian's fonts: the
// fullest window (the branch menu, the title with "LOGIN", the program's own version line, a full
// page of twelve cells with a progress bar, the page controls and the status line) fits the
// window's 700 x 980, so that nothing falls off a 1024-pixel-high screen and no part overlaps
// another. The offscreen platform measures other fonts.

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include "modules/gui/grid.h"
#include "modules/gui/tk_utils.h"

#include "autorun/application.h"
#include "autorun/branch.h"
#include "autorun/branch_menu.h"
#include "autorun/controller.h"
#include "autorun/devtool.h"
#include "autorun/grid_view.h"
#include "autorun/main_window.h"
#include "autorun/page_model.h"
#include "autorun/refresh.h"
#include "autorun/server_selection.h"
#include "autorun/state.h"
#include "autorun/title_label.h"

#include "fixtures/x_server.h"

namespace {

namespace fs = std::filesystem;

TEST(WindowSize, FullPageWithPageControlsAndStatusLine_FitsSevenHundredByNineHundredEighty) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    const fs::path work = fs::path(DEVTOOLS_TEST_WORK_DIR) / "full_page";
    fs::remove_all(work);
    fs::create_directories(work);
    fs::current_path(work);
    modules::tk_utils::set_resource_base_directory(DEVTOOLS_SOURCE_DIR);
    autorun::update_global_branch("develop");
    autorun::setup_folders();
    autorun::controller state;
    autorun::main_window& window = autorun::create_root();
    autorun::build_main_window(window, "develop");
    autorun::attach_view(state, window);
    for (int i = 0; i < 14; ++i) {
        auto tool = std::make_shared<autorun::devtool>("tool_" + std::to_string(i));
        tool->fullname = "A tool with a long display name " + std::to_string(i);
        tool->desc = "What the tool does, in a sentence that wraps over the width of its cell";
        tool->ts = "05.03.2024 13:07:09";
        tool->local_version = "v1.2.3-45-gabcdef0";
        tool->status = i % 3 == 0 ? autorun::STATUS_NEW : i % 3 == 1 ? autorun::STATUS_UPDATE : autorun::STATUS_OK;
        state.tools.push_back(tool);
    }
    // Drawn as a refresh and an update report it: the first page, the page controls, a progress
    // bar and the status line.
    for (std::size_t i = 0; i < state.tools.size(); ++i) {
        if (const auto place = autorun::position_on_page(i, 0)) {
            state.add_cell(state.tools[i], *place);
        }
    }
    state.page_complete();
    autorun::nexus_selection.internal_nexus_reachable = false;
    autorun::nexus_selection.external_nexus_reachable = false;
    autorun::update_label();  // with "LOGIN": two lines
    // The branch menu in place of the branch label: the tallest part of the first row.
    QCoro::waitFor(autorun::show_hidden_branch_option());
    ASSERT_NE(window.findChild<QComboBox*>("branch_menu"), nullptr);
    state.progress_starts(*state.tools.front());
    state.set_status_text("downloading tool_1: 42 %");
    autorun::schedule_window_placement(window);  // placed at 500 and 550 ms, shown at 600 ms
    ASSERT_TRUE(QTest::qWaitFor([&window] { return window.isVisible(); }, 5000));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 5000));
    // The X server confirms the geometry asynchronously: wait for the size asked at 550 ms, or for
    // the time-out when the contents keep the window larger (the checks below then say by how much).
    static_cast<void>(QTest::qWaitFor([&window] { return window.size() == QSize(700, 980); }, 3000));
    EXPECT_EQ(autorun::shown_cells().size(), 12U);
    EXPECT_LE(window.minimumSizeHint().height(), 980);
    EXPECT_EQ(window.size(), QSize(700, 980));
    const QRect status = window.bottom_status_label->geometry();
    EXPECT_LE(status.bottom(), 980) << "the status line is inside the window";
    for (QWidget* control :
         {static_cast<QWidget*>(window.next_page_btn), static_cast<QWidget*>(window.last_page_btn)}) {
        EXPECT_TRUE(control->isVisible());
        EXPECT_LE(control->geometry().bottom(), 980);
    }
    for (autorun::LabelGrid* cell : autorun::shown_cells()) {
        EXPECT_LE(cell->geometry().bottom(), status.top()) << cell->name;
    }
    // Every line of the version text is inside its label.
    const QLabel* version = window.version_lab;
    const QRect lines = version->fontMetrics().boundingRect(QRect(0, 0, version->width(), 0),
                                                            Qt::AlignHCenter | Qt::TextWordWrap, version->text());
    EXPECT_LE(lines.height(), version->height()) << version->text().toStdString();
    delete autorun::root.data();
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    std::optional<fixtures::x_server> display;
    try {
        display.emplace();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "window_size_test: %s\n", failure.what());
        return 1;
    }
    setenv("DISPLAY", display->display().c_str(), 1);
    autorun::launcher_application application(argc, argv);
    return RUN_ALL_TESTS();
}
