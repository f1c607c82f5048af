// A downloaded icon body: the check that decides whether it is staged, and the decoding of a staged
// icon into a cell's image. An image the check accepts must decode, and compose at the cell's size.

#include <QByteArray>
#include <QImage>
#include <cstdint>
#include <filesystem>

#include "autorun/devtool.h"
#include "autorun/icon.h"
#include "autorun/state.h"

#include "fuzz_support.h"

namespace {

// The staged icon of one record in a scratch working directory, and a badge beside it.
struct icon_world {
    autorun::devtool tool{"fuzzed"};
    fuzz_support::scratch_file staged{"work/.tmp/desktop_icons/fuzzed.ico"};

    icon_world() {
        const std::string work = fuzz_support::scratch_dir() + "/work";
        std::filesystem::create_directories(work + "/.tmp/desktop_icons");
        std::filesystem::current_path(work);
        QImage badge(autorun::ICON_BADGE_px, autorun::ICON_BADGE_px, QImage::Format_RGBA8888);
        badge.fill(QColor(0, 128, 0, 200));
        if (!badge.save(QString::fromStdString(work + "/ok.png"))) {
            fuzz_support::fail("cannot write the badge", work);
        }
        autorun::gui_icon_path = work + "/";
        tool.status = autorun::STATUS_OK;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static icon_world world;
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    const bool accepted = autorun::is_icon_image(body);
    if (!accepted) {
        return 0;
    }
    // Only an accepted body is ever staged; the cell then decodes and composes it.
    const std::string& path = world.staged.write(data, size);
    FUZZ_CHECK(!autorun::read_largest_image(path).isNull(), "an accepted icon decodes");
    const QImage composed = autorun::compose_icon_image(world.tool, autorun::ICON_DISPLAY_px);
    FUZZ_CHECK(composed.size() == QSize(autorun::ICON_DISPLAY_px, autorun::ICON_DISPLAY_px), "composed at cell size");
    return 0;
}
