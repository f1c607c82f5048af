#pragma once

// The composed icon of a tool cell: the tool's own icon with its status badge in the lower right
// corner. Resizing runs on premultiplied alpha, so transparent pixels lend no colour to their
// neighbours and edges keep their colour instead of darkening.

#include <QImage>
#include <QPixmap>
#include <string>

namespace autorun {

class devtool;

// Folder of the status badges, ending with "/"; set during start-up.
inline std::string gui_icon_path;

enum class resample_filter { lanczos, bicubic };

// Side of the staged base image and of the badge pasted onto it, and where the badge goes.
inline constexpr int ICON_BASE_px = 100;
inline constexpr int ICON_BADGE_px = 25;
inline constexpr int ICON_BADGE_AT_px = 75;
// Side of the icon shown in a cell.
inline constexpr int ICON_DISPLAY_px = 90;

// `image` resized to `width` by `height` with a separable convolution filter, weighting the colour
// channels by alpha. The result is in QImage::Format_RGBA8888 (straight alpha).
[[nodiscard]] QImage resize_image(const QImage& image, int width, int height, resample_filter filter);

// The image of an icon file (the largest one of an ICO with several) as RGBA; a null image when the
// file cannot be read.
[[nodiscard]] QImage read_largest_image(const std::string& path);

// Pastes `badge` onto `base` (both RGBA8888) with its top-left corner at (x, y), using the badge's
// own alpha as the mask: every channel, alpha included, becomes badge * a + base * (1 - a).
void paste_with_alpha_mask(QImage& base, const QImage& badge, int x, int y);

// What a tool's icon is made of, read from its record on the window's thread; composing it from
// these touches no record, so it may run on a worker.
struct icon_sources {
    std::string staged_icon;  // .tmp/desktop_icons/<name>.ico, which may be missing
    std::string badge;        // gui_icon_path + status + ".png"
    bool operator==(const icon_sources&) const = default;
};
[[nodiscard]] icon_sources icon_sources_of(const devtool& tool);

// The icon as described above at `display_size` by `display_size` pixels, RGBA8888: the staged
// icon, or a transparent square when none is staged, with the badge. Any thread may call it.
[[nodiscard]] QImage compose_icon_image(const icon_sources& sources, int display_size);
[[nodiscard]] QImage compose_icon_image(const devtool& tool, int display_size);

// Side of the icon of a new cell: ICON_DISPLAY_px, 1 on a test box.
[[nodiscard]] int cell_icon_px();
[[nodiscard]] QPixmap compose_icon(const devtool& tool, int display_size);

}  // namespace autorun
