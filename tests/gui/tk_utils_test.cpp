/*
 * Tests the tk_utils resource helpers and the packaged files they find. The resource base must be
 * an owner-only copy whose files match the source tree byte for byte. add_tk_icon must set the
 * icon of one window only, or log a warning and leave the icon as it was. The badges, the
 * description and the sounds must also pass format checks. Each fixture test first sets up a
 * shared Qt application through gui_test::application().
 */
#include "modules/gui/tk_utils.h"

#include <QIcon>
#include <QImage>
#include <QWidget>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "modules/small_utils.h"

#include "autorun/state.h"

#include "gui/gui_test_support.h"

namespace fs = std::filesystem;
using modules::tk_utils::add_tk_icon;
using modules::tk_utils::resource_path;

namespace {

// Binary mode keeps the bytes exact, so copies can be compared with their sources; a file that
// cannot be opened reads as an empty string.
std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each of these must exist under the resource base and equal the same path under
// DEVTOOLS_SOURCE_DIR.
const char* const PACKAGED_FILES[] = {
    "resources/desc/description.json", "resources/desktop_icons/autorun.ico", "resources/gui_icons/new.png",
    "resources/gui_icons/update.png",  "resources/gui_icons/ok.png",          "resources/sound/shutter2_D10.wav",
    "resources/sound/shutter2.wav",    "resources/sound/horn_D10.wav",        "resources/sound/horn.wav",
};

class TkUtils : public testing::Test {
protected:
    // QWidget, QIcon and QImage are used below, and a Qt application object is created here before
    // any test builds them.
    void SetUp() override { gui_test::application(); }
};

}  // namespace

TEST_F(TkUtils, ResourceBase_IsPrivateCopyOfTheEmbeddedFiles) {
    const std::string base = modules::tk_utils::resource_base_directory();
    struct stat info {};
    ASSERT_EQ(::stat(base.c_str(), &info), 0);
    // The mask keeps only the permission bits; 0700 allows read, write and search to the owner and
    // nothing to group or others.
    EXPECT_EQ(info.st_mode & 0777, 0700);
    for (const char* file : PACKAGED_FILES) {
        const fs::path copy = resource_path(file);
        ASSERT_TRUE(fs::is_regular_file(copy)) << copy;
        EXPECT_EQ(read_file(copy), read_file(fs::path(DEVTOOLS_SOURCE_DIR) / file)) << file;
    }
    // The joined path keeps the trailing separator of its argument.
    EXPECT_EQ(resource_path("resources/gui_icons/"), base + "/resources/gui_icons/");
    // The support library's own lookups (the sound test) find the same packaged files.
    EXPECT_EQ(modules::utils::runtime_path("resources/sound"), resource_path("resources/sound"));
}

TEST_F(TkUtils, AddTkIcon_SetsIconOfThatWindowOnly) {
    QWidget window;
    QWidget other;
    add_tk_icon(&window, resource_path("resources/desktop_icons/autorun.ico"));
    ASSERT_FALSE(window.windowIcon().isNull());
    // The .ico must hold both the large and the small size.
    EXPECT_TRUE(window.windowIcon().availableSizes().contains(QSize(128, 128)));
    EXPECT_TRUE(window.windowIcon().availableSizes().contains(QSize(16, 16)));
    EXPECT_TRUE(other.windowIcon().isNull());
    // Only the one widget changes: the application-wide icon stays null.
    EXPECT_TRUE(QApplication::windowIcon().isNull());
}

TEST_F(TkUtils, AddTkIcon_WithoutRegularFile_WarnsAndChangesNothing) {
    QWidget window;
    QImage red(16, 16, QImage::Format_RGBA8888);
    red.fill(Qt::red);
    window.setWindowIcon(QIcon(QPixmap::fromImage(red)));
    const auto before = window.windowIcon().cacheKey();
    // A folder named like an icon checks that add_tk_icon needs a regular file and does not go by
    // the name alone.
    const fs::path folder = fs::path(DEVTOOLS_TEST_WORK_DIR) / "icon_folder.ico";
    fs::create_directories(folder);
    for (const std::string& path : {std::string("/nonexistent/autorun.ico"), folder.string()}) {
        // The mark limits the log search to what this one call wrote.
        const auto mark = gui_test::log_mark();
        add_tk_icon(&window, path);
        EXPECT_NE(gui_test::log_since(mark).find(" - modules.tk_utils -"), std::string::npos) << path;
        EXPECT_NE(gui_test::log_since(mark).find("no icon found"), std::string::npos) << path;
        // An unchanged cache key means the red icon set above is still in place.
        EXPECT_EQ(window.windowIcon().cacheKey(), before) << path;
    }
}

TEST_F(TkUtils, Badges_HaveAlphaAndStayDistinctAt25px) {
    QList<QRgb> centres;
    for (const char* status : {"new", "update", "ok"}) {
        const QImage badge(
            QString::fromStdString(resource_path(std::string("resources/gui_icons/") + status + ".png")));
        ASSERT_FALSE(badge.isNull()) << status;
        EXPECT_TRUE(badge.hasAlphaChannel()) << status;
        // ARGB32 makes pixel() return the alpha that the corner checks read.
        const QImage small = badge.scaled(25, 25, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                                 .convertToFormat(QImage::Format_ARGB32);
        // Round: transparent corners, an opaque body, and a white symbol on a coloured ground.
        EXPECT_EQ(qAlpha(small.pixel(0, 0)), 0) << status;
        EXPECT_EQ(qAlpha(small.pixel(24, 24)), 0) << status;
        // Near the top centre, inside the round body, this pixel samples the badge's ground
        // colour.
        EXPECT_EQ(qAlpha(small.pixel(12, 3)), 255) << status;
        int white = 0;
        for (int y = 0; y < 25; ++y) {
            for (int x = 0; x < 25; ++x) {
                // The bool adds 0 or 1; a pixel counts when it is light and fully opaque. Needing
                // more than 25 of the 625 pixels means about 4 % of the badge.
                white += qGray(small.pixel(x, y)) > 230 && qAlpha(small.pixel(x, y)) == 255;
            }
        }
        EXPECT_GT(white, 25) << status << ": the symbol must cover a readable area";
        centres.append(small.pixel(12, 3));
    }
    // Three comparisons make the three ground colours pairwise distinct.
    EXPECT_NE(centres[0], centres[1]);
    EXPECT_NE(centres[1], centres[2]);
    EXPECT_NE(centres[0], centres[2]);
}

TEST_F(TkUtils, PackagedDescription_DescribesTheSampleToolsCompletely) {
    const auto description = nlohmann::json::parse(read_file(resource_path("resources/desc/description.json")));
    for (const char* tool : {"sample_sleeper", "sample_quick", "sample_window"}) {
        EXPECT_TRUE(description.contains(tool)) << tool;
    }
    for (const auto& [tool, entry] : description.items()) {
        EXPECT_TRUE(entry.at("description").is_string()) << tool;
        EXPECT_TRUE(entry.at("name").is_string()) << tool;
        EXPECT_TRUE(entry.contains("on_master")) << tool;
        for (const auto& tag : entry.at("device_visible")) {
            // Each device_visible tag must equal one of autorun::DEVICE_OPTIONS by string
            // comparison.
            EXPECT_NE(std::find_if(autorun::DEVICE_OPTIONS.begin(), autorun::DEVICE_OPTIONS.end(),
                                   [&](const char* option) { return tag.get<std::string>() == option; }),
                      autorun::DEVICE_OPTIONS.end())
                << tool << ": " << tag;
        }
    }
}

TEST_F(TkUtils, PackagedSounds_ArePcmWaves) {
    for (const char* name : {"shutter2_D10.wav", "shutter2.wav", "horn_D10.wav", "horn.wav"}) {
        const std::string wave = read_file(resource_path(std::string("resources/sound/") + name));
        // 44 bytes is the size of the canonical PCM WAV header.
        ASSERT_GT(wave.size(), 44U) << name;
        EXPECT_EQ(wave.substr(0, 4), "RIFF") << name;
        // "WAVE" at offset 8 is directly followed by the "fmt " chunk id at offset 12.
        EXPECT_EQ(wave.substr(8, 8), "WAVEfmt ") << name;
        // Offset 20 is the low byte of the little-endian audio format field, where 1 means PCM.
        EXPECT_EQ(wave[20], 1) << name << ": PCM";
        EXPECT_NE(wave.find("data"), std::string::npos) << name;
    }
}
