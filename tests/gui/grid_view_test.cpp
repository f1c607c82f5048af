// The tool cells and the widgets around them, offscreen in-process: the cell's state table through
// real presses and polls with a real tool, the progress bar, the icon composition on pixels, the
// branch menu offline and the title label.

#include "autorun/grid_view.h"

#include <QBuffer>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGridLayout>
#include <QProgressBar>
#include <QTest>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/gui/grid.h"
#include "modules/gui/tk_utils.h"

#include "autorun/branch.h"
#include "autorun/branch_menu.h"
#include "autorun/controller.h"
#include "autorun/devtool.h"
#include "autorun/icon.h"
#include "autorun/main_window.h"
#include "autorun/running_poll.h"
#include "autorun/server_selection.h"
#include "autorun/state.h"
#include "autorun/title_label.h"

#include "gui/gui_test_support.h"
#include "support/wait_for.h"

namespace fs = std::filesystem;
namespace tk = modules::tk_utils;

namespace {

constexpr int WAIT_ms = 5000;

// An ICO file whose images are stored as PNG, in the given order.
void write_ico(const fs::path& path, const std::vector<QImage>& images) {
    std::vector<QByteArray> pngs;
    for (const QImage& image : images) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        pngs.push_back(png);
    }
    QByteArray ico;
    auto u16 = [&ico](int v) { ico.append(char(v & 0xff)).append(char((v >> 8) & 0xff)); };
    auto u32 = [&](quint32 v) {
        u16(int(v & 0xffff));
        u16(int(v >> 16));
    };
    u16(0);
    u16(1);
    u16(int(images.size()));
    quint32 offset = 6 + 16 * quint32(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        ico.append(char(images[i].width() >= 256 ? 0 : images[i].width()));
        ico.append(char(images[i].height() >= 256 ? 0 : images[i].height()));
        ico.append(char(0)).append(char(0));
        u16(1);
        u16(32);
        u32(quint32(pngs[i].size()));
        u32(offset);
        offset += quint32(pngs[i].size());
    }
    for (const QByteArray& png : pngs) {
        ico.append(png);
    }
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(ico.constData(), ico.size());
}

QImage filled(int size, QColor colour) {
    QImage image(size, size, QImage::Format_RGBA8888);
    image.fill(colour);
    return image;
}

// A disk of `colour` on a transparent square.
QImage disk(int size, QColor colour) {
    QImage image(size, size, QImage::Format_RGBA8888);
    image.fill(Qt::transparent);
    const double centre = (size - 1) / 2.0, radius = size * 0.35;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            if ((x - centre) * (x - centre) + (y - centre) * (y - centre) <= radius * radius) {
                image.setPixelColor(x, y, colour);
            }
        }
    }
    return image;
}

class GridView : public testing::Test {
protected:
    // The launcher's state, made first so that it outlives the window and the jobs of each test.
    autorun::controller state_;

    void SetUp() override {
        gui_test::application();
        saved_handlers_ = autorun::handlers();
        autorun::handlers() = {[this](const std::string& name) { calls_.push_back("run " + name); },
                               [this](const std::string& name) { calls_.push_back("download " + name); },
                               [this](const std::string& name) { calls_.push_back("force " + name); },
                               [this] { calls_.push_back("update all"); }};
        old_dir_ = fs::current_path();
        work_ = fs::path(DEVTOOLS_TEST_WORK_DIR) / testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(work_);
        fs::create_directories(work_);
        fs::current_path(work_);
        autorun::update_global_branch(autorun::MASTER_BRANCH);
        autorun::setup_folders();
        tk::set_resource_base_directory(DEVTOOLS_SOURCE_DIR);
        window_ = &autorun::create_root();
        autorun::build_main_window(*window_, "master");
        saved_device_ = autorun::device_data;
    }
    void TearDown() override {
        for (const auto& record : autorun::launcher().tools) {
            if (record->pid) {
                ::kill(*record->pid, SIGKILL);
            }
        }
        autorun::reap_started_tools();
        autorun::launcher().tools.clear();
        autorun::shown_cells().clear();
        delete autorun::root.data();
        autorun::handlers() = saved_handlers_;
        autorun::device_data = saved_device_;
        fs::current_path(old_dir_);
    }

    std::shared_ptr<autorun::devtool> record(const std::string& name, const std::string& fullname) {
        auto tool = std::make_shared<autorun::devtool>(name);
        tool->fullname = fullname;
        tool->local_version = "v1.2.3";
        autorun::launcher().tools.push_back(tool);
        return tool;
    }

    autorun::main_window* window_ = nullptr;
    std::vector<std::string> calls_;
    autorun::view_handlers saved_handlers_;
    modules::defines::DeviceData saved_device_;
    fs::path old_dir_, work_;
};

TEST_F(GridView, CellLayoutFontsAndPlacement) {
    auto tool = record("sample_quick", "Quick tool");
    tool->desc = "does things quickly";
    tool->ts = "05.03.2024 14:07:09";
    autorun::LabelGrid* cell = autorun::add_element(window_, *tool, 2, 8);
    ASSERT_EQ(autorun::shown_cells().size(), 1u);
    ASSERT_EQ(autorun::shown_cells().front(), cell);
    EXPECT_EQ(autorun::cell_of(*tool), cell) << "the view maps the record to its cell";
    EXPECT_EQ(cell->parent(), window_);
    const auto placed = tk::grid_info(window_->grid(), cell);
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->row, 8);
    EXPECT_EQ(placed->column, 2);
    EXPECT_EQ(placed->alignment, tk::sticky::fill_x);

    const QStringList texts{"", "Quick tool", "does things quickly", "05.03.2024 14:07:09", "v1.2.3"};
    struct expected {
        bool placed;
        tk::grid_options grid;
    };
    const expected table[] = {
        {true, {.row = 0, .column = 1, .alignment = tk::sticky::fill_x}},
        {true, {.row = 2, .column = 0, .columnspan = 3, .padx = 2, .alignment = tk::sticky::east}},
        {false, {}},
        {false, {}},
        {true, {.row = 3, .column = 0, .columnspan = 3, .padx = 2, .alignment = tk::sticky::fill_x}},
    };
    for (int i = 0; i < autorun::LabelGrid::content_size; ++i) {
        QLabel* label = cell->labels[i];
        if (i > 0) {
            EXPECT_EQ(label->text(), texts[i]) << i;
        }
        const auto info = tk::grid_info(cell->grid(), label);
        ASSERT_EQ(info.has_value(), table[i].placed) << i;
        if (info) {
            EXPECT_EQ(info->row, table[i].grid.row) << i;
            EXPECT_EQ(info->column, table[i].grid.column) << i;
            EXPECT_EQ(info->columnspan, table[i].grid.columnspan) << i;
            EXPECT_EQ(info->padx, table[i].grid.padx) << i;
            EXPECT_EQ(info->alignment, table[i].grid.alignment) << i;
        }
    }
    EXPECT_EQ(cell->labels[1]->font().family(), "Helvetica");
    EXPECT_EQ(cell->labels[1]->font().pointSize(), 20);
    const QFontMetrics metrics(cell->labels[1]->font());
    EXPECT_GE(cell->labels[1]->minimumWidth(), 14 * metrics.horizontalAdvance('0'));
    EXPECT_EQ(cell->labels[0]->pixmap().size(), QSize(90, 90));

    // update_element redraws the content only, with its debug line.
    tool->local_version = "v2.0.0";
    tool->status = autorun::STATUS_OK;
    const auto mark = gui_test::log_mark();
    autorun::update_element(*tool);
    EXPECT_NE(gui_test::log_since(mark).find("update function of LabGrid"), std::string::npos);
    EXPECT_EQ(cell->labels[4]->text(), "v2.0.0");
    EXPECT_EQ(cell->labels[1]->font().pointSize(), 20);
}

TEST_F(GridView, StateTable_ThroughRealPressesAndPollsWithARunningTool) {
    fs::copy_file(SAMPLE_SLEEPER_PATH, "dist/master/sample_sleeper");
    auto tool = record("sample_sleeper", "Sleeper");
    autorun::LabelGrid* cell = autorun::add_element(window_, *tool, 0, 6);
    window_->show();
    QLabel* icon = cell->labels[0];
    QLabel* name = cell->labels[1];
    QLabel* version = cell->labels[4];
    using state = autorun::LabelGrid::cell_state;
    auto presses = [&] {
        calls_.clear();
        QTest::mousePress(icon, Qt::LeftButton);
        QTest::mousePress(name, Qt::LeftButton);
        QTest::mousePress(version, Qt::LeftButton);
        QTest::mousePress(version, Qt::RightButton);
        return calls_;
    };

    // NORMAL: the version line downloads, a right press forces; the icon starts and disables.
    QTest::mousePress(version, Qt::LeftButton);
    QTest::mousePress(version, Qt::RightButton);
    EXPECT_EQ(calls_, (std::vector<std::string>{"download Sleeper", "force Sleeper"}));
    calls_.clear();
    QTest::mousePress(icon, Qt::LeftButton);
    EXPECT_EQ(calls_, std::vector<std::string>{"run Sleeper"});
    EXPECT_EQ(cell->state, state::DISABLED);
    EXPECT_TRUE(cell->looks_disabled());
    for (QLabel* label : cell->labels) {
        EXPECT_NE(label->palette().color(QPalette::Active, QPalette::WindowText),
                  QApplication::palette(label).color(QPalette::Active, QPalette::WindowText))
            << "every label greyed";
    }

    // DISABLED: nothing answers.
    EXPECT_TRUE(presses().empty());

    // The tool starts within the disabled period: the poll makes the cell ACTIVE with a green name,
    // the look stays greyed.
    tool->pid = tool->run();
    ASSERT_GT(*tool->pid, 0);
    autorun::check_tools_status();
    EXPECT_EQ(cell->state, state::ACTIVE);
    EXPECT_EQ(cell->name_colour(), QColor("#008000"));
    EXPECT_TRUE(cell->looks_disabled());
    // ACTIVE: only the right press on the version line.
    EXPECT_EQ(presses(), std::vector<std::string>{"force Sleeper"});

    // The 3000 ms timer runs _enable, which sets NORMAL whatever the state; the next poll makes it
    // ACTIVE again. The polls keep running meanwhile (every call above re-registered one), so the
    // NORMAL between the timer and the next poll is checked on _enable itself, and the timer by the
    // look it gives back.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !cell->looks_disabled(); }, WAIT_ms));
    autorun::check_tools_status();
    EXPECT_EQ(cell->state, state::ACTIVE);
    cell->_enable();
    EXPECT_EQ(cell->state, state::NORMAL);
    autorun::check_tools_status();
    EXPECT_EQ(cell->state, state::ACTIVE);

    // The tool ends: the poll turns the name black and the cell answers again.
    ::kill(*tool->pid, SIGTERM);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            autorun::check_tools_status();
            return cell->state == state::NORMAL;
        },
        WAIT_ms));
    EXPECT_EQ(cell->name_colour(), QColor("#000000"));
    EXPECT_FALSE(tool->pid);

    // DISABLED and a poll that finds nothing running: stays DISABLED.
    QTest::mousePress(name, Qt::LeftButton);
    autorun::check_tools_status();
    EXPECT_EQ(cell->state, state::DISABLED);
    EXPECT_TRUE(presses().empty());
}

// A started tool's cell stays disabled for its 3000 ms, not less and not much more.
TEST_F(GridView, StartedToolsCell_StaysDisabledForThreeSeconds) {
    auto tool = record("sample_quick", "Quick");
    autorun::LabelGrid* cell = autorun::add_element(window_, *tool, 0, 6);
    window_->show();
    QElapsedTimer clock;
    clock.start();
    QTest::mousePress(cell->labels[0], Qt::LeftButton);
    ASSERT_TRUE(cell->looks_disabled());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !cell->looks_disabled(); }, WAIT_ms));
    EXPECT_GE(clock.elapsed(), autorun::LabelGrid::RUN_TOOL_DISABLED_ms);
    EXPECT_LE(clock.elapsed(), autorun::LabelGrid::RUN_TOOL_DISABLED_ms + 1000);
    EXPECT_EQ(autorun::LabelGrid::RUN_TOOL_DISABLED_ms, 3000);
}

// The version line is the only tap target of an update: a finger-sized strip across the cell,
// with four rows of cells still inside the window.
TEST_F(GridView, VersionLine_IsAFingerSizedTargetAcrossTheCell) {
    std::vector<std::shared_ptr<autorun::devtool>> tools;
    for (int i = 0; i < 12; ++i) {
        tools.push_back(record("sample_quick", "Quick " + std::to_string(i)));
        if (i % 2 == 0) {
            tools.back()->local_version.clear();  // a new tool's line shows nothing
        }
        autorun::add_element(window_, *tools.back(), i % 3, 6 + i / 3);
    }
    window_->resize(700, 980);
    window_->show();
    QApplication::processEvents();
    for (const auto& cell_pointer : autorun::shown_cells()) {
        autorun::LabelGrid* cell = cell_pointer.data();
        QLabel* version = cell->labels[4];
        EXPECT_GE(version->height(), 24) << cell->name << ": a fingertip finds it";
        EXPECT_GE(version->width(), cell->width() - 4) << "across the cell, but for its padding";
        const QPoint bottom = cell->mapTo(window_, QPoint(0, cell->height()));
        EXPECT_LE(bottom.y(), window_->height()) << "the fourth row fits";
    }
    // A tap anywhere on the strip downloads.
    calls_.clear();
    QLabel* version = autorun::shown_cells().front()->labels[4];
    QTest::mousePress(version, Qt::LeftButton, {}, QPoint(version->width() - 3, version->height() - 3));
    EXPECT_EQ(calls_, std::vector<std::string>{"download Quick 0"});
}

TEST_F(GridView, ProgressBar_HiddenAtExactly100) {
    auto tool = record("sample_quick", "Quick");
    autorun::LabelGrid* cell = autorun::add_element(window_, *tool, 0, 6);
    window_->show();
    cell->add_progressbar();
    QProgressBar* bar = cell->progress;
    ASSERT_NE(bar, nullptr);
    const auto placed = tk::grid_info(cell->grid(), bar);
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->row, 1);
    EXPECT_EQ(placed->columnspan, 3);
    EXPECT_EQ(placed->padx, 20);
    EXPECT_EQ(bar->maximum(), 100);
    for (double value : {0.0, 50.0, 99.5}) {
        cell->update_progressbar(value);
        EXPECT_TRUE(tk::grid_info(cell->grid(), bar)) << value;
        EXPECT_TRUE(bar->isVisible()) << value;
    }
    cell->update_progressbar(100);
    EXPECT_FALSE(tk::grid_info(cell->grid(), bar));
    EXPECT_FALSE(bar->isVisible());
}

TEST_F(GridView, PasteUsesTheBadgeAlphaOnEveryChannel) {
    struct paste_case {
        QColor base, badge, expected;
    };
    const paste_case table[] = {
        {QColor(10, 20, 30, 200), QColor(250, 100, 0, 51), QColor(58, 36, 24, 170)},
        {QColor(10, 20, 30, 200), QColor(250, 100, 0, 255), QColor(250, 100, 0, 255)},
        {QColor(10, 20, 30, 200), QColor(250, 100, 0, 0), QColor(10, 20, 30, 200)},
        {QColor(255, 0, 0, 0), QColor(0, 0, 255, 128), QColor(127, 0, 128, 64)},
    };
    for (const auto& c : table) {
        QImage base = filled(1, c.base);
        autorun::paste_with_alpha_mask(base, filled(1, c.badge), 0, 0);
        EXPECT_EQ(base.pixelColor(0, 0), c.expected) << c.badge.name(QColor::HexArgb).toStdString();
    }
}

TEST_F(GridView, IconComposition_OnPixels) {
    // A badge of our own: opaque blue.
    const fs::path badges = work_ / "badges";
    fs::create_directories(badges);
    filled(100, QColor(0, 0, 255)).save(QString::fromStdString((badges / "new.png").string()));
    autorun::gui_icon_path = badges.string() + "/";

    // Without a staged icon: a transparent square with the badge in the lower right corner.
    autorun::devtool bare("no_icon");
    const QImage plain = autorun::compose_icon_image(bare, 90);
    ASSERT_EQ(plain.size(), QSize(90, 90));
    EXPECT_EQ(plain.pixelColor(10, 10).alpha(), 0);
    EXPECT_EQ(plain.pixelColor(60, 60).alpha(), 0);
    EXPECT_EQ(plain.pixelColor(85, 85), QColor(0, 0, 255));
    EXPECT_EQ(plain.pixelColor(80, 20).alpha(), 0);

    // A green disk on transparent, with a smaller red image first: the largest image is taken, and
    // its soft edges keep their colour (no dark fringe from the transparent pixels around it).
    autorun::devtool tool("disk");
    write_ico(tool.staged_icon_path(), {filled(16, Qt::red), disk(64, QColor(0, 255, 0))});
    const QImage composed = autorun::compose_icon_image(tool, 90);
    EXPECT_EQ(composed.pixelColor(45, 45), QColor(0, 255, 0));
    int edge_pixels = 0;
    for (int y = 0; y < 66; ++y) {
        for (int x = 0; x < 66; ++x) {
            const QColor pixel = composed.pixelColor(x, y);
            if (pixel.alpha() > 8 && pixel.alpha() < 247) {
                ++edge_pixels;
                EXPECT_GE(pixel.green(), 235) << x << "," << y << " alpha " << pixel.alpha();
                EXPECT_LE(pixel.red() + pixel.blue(), 20) << x << "," << y;
            }
        }
    }
    EXPECT_GT(edge_pixels, 20) << "the disk has soft edges";
    EXPECT_EQ(composed.pixelColor(85, 85), QColor(0, 0, 255));

    // A test box shows a new cell's icon at 1 by 1 pixel, a redrawn one at 90 by 90.
    autorun::device_data = modules::defines::DeviceData("TESTBOX-01");
    ASSERT_TRUE(autorun::device_data.is_testbox());
    autorun::LabelGrid* cell = autorun::add_element(window_, tool, 0, 6);
    EXPECT_EQ(cell->labels[0]->pixmap().size(), QSize(1, 1));
    autorun::update_element(tool);
    EXPECT_EQ(cell->labels[0]->pixmap().size(), QSize(90, 90));
}

TEST_F(GridView, BranchMenuOffline_ListsTheNumberedFoldersHighestFirst) {
    autorun::nexus_selection.internal_nexus_reachable = autorun::nexus_selection.external_nexus_reachable = false;
    autorun::nexus_selection.nexus_server_url.clear();
    for (const char* folder : {"7", "12", "tmp"}) {
        fs::create_directories(fs::path("dist/pull-requests") / folder);
    }
    const auto saved_list = autorun::branch_list;
    test_support::wait_for(autorun::show_hidden_branch_option());
    auto* menu = window_->findChild<QComboBox*>("branch_menu");
    ASSERT_NE(menu, nullptr);
    QStringList entries;
    for (int i = 0; i < menu->count(); ++i) {
        entries << menu->itemText(i);
    }
    EXPECT_EQ(entries, QStringList({"master", "develop", "12/", "7/"}));
    EXPECT_FALSE(tk::grid_info(window_->grid(), window_->branch_name_lab)) << "the label is taken off";
    const auto placed = tk::grid_info(window_->grid(), menu);
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->row, 0);
    EXPECT_EQ(placed->column, 0);
    EXPECT_EQ(placed->padx, 10);
    EXPECT_EQ(placed->pady, 5);
    EXPECT_EQ(menu->font().pointSize(), 20);
    EXPECT_EQ(menu->currentText(), "master");

    // Choosing an entry writes the branch variable, also the entry already shown.
    QStringList written;
    QObject::connect(window_->branch, &autorun::text_variable::written,
                     [&written](const QString& value) { written << value; });
    menu->activated(2);
    menu->activated(2);
    EXPECT_EQ(written, QStringList({"12/", "12/"}));

    // Built once in the launcher's life.
    test_support::wait_for(autorun::show_hidden_branch_option());
    EXPECT_EQ(window_->findChildren<QComboBox*>("branch_menu").size(), 1);
    autorun::branch_list = saved_list;
}

TEST_F(GridView, TitleLabel_LoginLineWhenTheInternalServerIsNotReachable) {
    for (const bool internal : {true, false}) {
        autorun::nexus_selection.internal_nexus_reachable = internal;
        autorun::update_label();
        const auto labels = window_->findChildren<tk::press_label*>("title_label");
        ASSERT_FALSE(labels.isEmpty());
        tk::press_label* label = labels.back();
        EXPECT_EQ(label->text(), internal ? "DevTools updater" : "DevTools updater\nLOGIN");
        EXPECT_EQ(label->font().pointSize(), 20);
        const auto placed = tk::grid_info(window_->grid(), label);
        ASSERT_TRUE(placed);
        EXPECT_EQ(placed->row, 0);
        EXPECT_EQ(placed->column, 1);
        delete label;
    }
    autorun::nexus_selection.internal_nexus_reachable = false;
}

}  // namespace
