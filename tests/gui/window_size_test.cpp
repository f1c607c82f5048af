// The main window's size under a real X server (Xvfb, Qt's xcb platform) with Debian's fonts: a
// full page of twelve cells, the page controls and the status line fit the window's 700 x 980,
// so that nothing falls off a 1024-pixel-high screen. The offscreen platform measures other fonts.

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "modules/gui/grid.h"
#include "modules/gui/tk_utils.h"

#include "autorun/application.h"
#include "autorun/branch.h"
#include "autorun/controller.h"
#include "autorun/devtool.h"
#include "autorun/grid_view.h"
#include "autorun/main_window.h"
#include "autorun/page_model.h"
#include "autorun/refresh.h"
#include "autorun/server_selection.h"
#include "autorun/state.h"

#include "fixtures/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A display of its own: the first free number from 90 on.
std::unique_ptr<fixtures::child_process> start_x_server() {
    for (int display = 90; display < 140; ++display) {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
        if (fs::exists("/tmp/.X" + std::to_string(display) + "-lock") || fs::exists(socket)) {
            continue;
        }
        auto server = std::make_unique<fixtures::child_process>(std::vector<std::string>{
            "Xvfb", ":" + std::to_string(display), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
        for (int i = 0; i < 100 && !server->try_wait(); ++i) {
            if (fs::exists(socket)) {
                setenv("DISPLAY", (":" + std::to_string(display)).c_str(), 1);
                return server;
            }
            std::this_thread::sleep_for(50ms);
        }
    }
    return nullptr;
}

std::unique_ptr<fixtures::child_process> x_server;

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
    autorun::update_label();  // with "LOGIN": two lines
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
    delete autorun::root.data();
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    x_server = start_x_server();
    if (!x_server) {
        std::fprintf(stderr, "window_size_test: Xvfb did not start\n");
        return 1;
    }
    int result = 0;
    {
        autorun::launcher_application application(argc, argv);
        result = RUN_ALL_TESTS();
    }
    x_server->stop();
    return result;
}
