#include "autorun/icon.h"

#include <QImageReader>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>
#include <pixman.h>

#include "autorun/devtool.h"
#include "autorun/state.h"

namespace autorun {
namespace {

// Four subsample bits give 16 filter phases per pixel: finer steps change no 8-bit value.
constexpr int SUBSAMPLE_BITS = 4;

struct pixman_deleter {
    void operator()(pixman_image_t* image) const { pixman_image_unref(image); }
};
using pixman_ptr = std::unique_ptr<pixman_image_t, pixman_deleter>;

// A pixman view of a premultiplied 32-bit image; QImage's ARGB32_Premultiplied is the native-endian
// 0xAARRGGBB that pixman calls a8r8g8b8.
pixman_ptr wrap(QImage& image) {
    pixman_image_t* wrapped = pixman_image_create_bits(PIXMAN_a8r8g8b8, image.width(), image.height(),
                                                       reinterpret_cast<std::uint32_t*>(image.bits()),
                                                       static_cast<int>(image.bytesPerLine()));
    if (wrapped == nullptr) {
        throw std::runtime_error("pixman could not wrap an image");
    }
    return pixman_ptr(wrapped);
}

pixman_kernel_t kernel_of(resample_filter filter) {
    return filter == resample_filter::lanczos ? PIXMAN_KERNEL_LANCZOS3 : PIXMAN_KERNEL_CUBIC;
}

// Sets the filter for one scale factor (source pixels per destination pixel). Shrinking widens the
// kernel over the source pixels it gathers; enlarging interpolates between source pixels.
void set_convolution(pixman_image_t* source, double scale_x, double scale_y, resample_filter filter) {
    const pixman_kernel_t kernel = kernel_of(filter);
    auto pick = [kernel](double scale, pixman_kernel_t& reconstruct, pixman_kernel_t& sample) {
        reconstruct = scale > 1.0 ? PIXMAN_KERNEL_IMPULSE : kernel;
        sample = scale > 1.0 ? kernel : PIXMAN_KERNEL_IMPULSE;
    };
    pixman_kernel_t reconstruct_x, sample_x, reconstruct_y, sample_y;
    pick(scale_x, reconstruct_x, sample_x);
    pick(scale_y, reconstruct_y, sample_y);
    int count = 0;
    pixman_fixed_t* parameters = pixman_filter_create_separable_convolution(
        &count, pixman_double_to_fixed(std::max(scale_x, 1.0)), pixman_double_to_fixed(std::max(scale_y, 1.0)),
        reconstruct_x, reconstruct_y, sample_x, sample_y, SUBSAMPLE_BITS, SUBSAMPLE_BITS);
    if (parameters == nullptr) {
        throw std::runtime_error("pixman could not make a convolution filter");
    }
    const pixman_bool_t set = pixman_image_set_filter(source, PIXMAN_FILTER_SEPARABLE_CONVOLUTION, parameters, count);
    std::free(parameters);
    if (!set) {
        throw std::runtime_error("pixman refused the convolution filter");
    }
}

// Lanczos and bicubic kernels overshoot; a premultiplied colour above its alpha has no straight
// form, so it is cut back to the alpha.
void clamp_to_alpha(QImage& premultiplied) {
    for (int y = 0; y < premultiplied.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(premultiplied.scanLine(y));
        for (int x = 0; x < premultiplied.width(); ++x) {
            const int a = qAlpha(row[x]);
            row[x] = qRgba(std::min(qRed(row[x]), a), std::min(qGreen(row[x]), a), std::min(qBlue(row[x]), a), a);
        }
    }
}

}  // namespace

namespace {

// The badge of a status, read and resized once per file: a page of cells shows three badges, and
// reading and resizing one for every cell took a quarter of a cell's making. A refresh composes its
// page's icons on a worker while the window's thread may redraw a cell: the cache is locked.
QImage badge_of(const std::string& badge_path) {
    static std::mutex guard;
    static std::map<std::string, QImage> badges;
    const std::lock_guard<std::mutex> locked(guard);
    const auto known = badges.find(badge_path);
    if (known != badges.end()) {
        return known->second;
    }
    const QImage badge_file = read_largest_image(badge_path);
    if (badge_file.isNull()) {
        throw std::runtime_error(fmt::format("status badge {} cannot be read", badge_path));
    }
    return badges.emplace(badge_path, resize_image(badge_file, ICON_BADGE_px, ICON_BADGE_px, resample_filter::bicubic))
        .first->second;
}

}  // namespace

QImage resize_image(const QImage& image, int width, int height, resample_filter filter) {
    if (image.isNull() || width <= 0 || height <= 0) {
        throw std::invalid_argument("resize_image needs an image and a positive size");
    }
    QImage source = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QImage target(width, height, QImage::Format_ARGB32_Premultiplied);
    target.fill(Qt::transparent);
    const pixman_ptr from = wrap(source);
    const pixman_ptr to = wrap(target);
    const double scale_x = double(source.width()) / width;
    const double scale_y = double(source.height()) / height;
    pixman_transform_t transform;
    pixman_transform_init_scale(&transform, pixman_double_to_fixed(scale_x), pixman_double_to_fixed(scale_y));
    pixman_image_set_transform(from.get(), &transform);
    // Edge pixels repeat outwards, so the border is not faded towards transparent.
    pixman_image_set_repeat(from.get(), PIXMAN_REPEAT_PAD);
    set_convolution(from.get(), scale_x, scale_y, filter);
    pixman_image_composite32(PIXMAN_OP_SRC, from.get(), nullptr, to.get(), 0, 0, 0, 0, 0, 0, width, height);
    clamp_to_alpha(target);
    return target.convertToFormat(QImage::Format_RGBA8888);
}

QImage read_largest_image(const std::string& path) {
    QImageReader reader(QString::fromStdString(path));
    QImage largest;
    const int count = std::max(reader.imageCount(), 1);
    for (int index = 0; index < count; ++index) {
        if (index > 0 && !reader.jumpToImage(index)) {
            break;
        }
        const QImage image = reader.read();
        if (!image.isNull() &&
            (largest.isNull() || qint64(image.width()) * image.height() > qint64(largest.width()) * largest.height())) {
            largest = image;
        }
    }
    return largest.isNull() ? largest : largest.convertToFormat(QImage::Format_RGBA8888);
}

void paste_with_alpha_mask(QImage& base, const QImage& badge, int x, int y) {
    if (base.format() != QImage::Format_RGBA8888 || badge.format() != QImage::Format_RGBA8888) {
        throw std::invalid_argument("paste_with_alpha_mask works on RGBA8888 images");
    }
    for (int row = 0; row < badge.height(); ++row) {
        const int target_row = y + row;
        if (target_row < 0 || target_row >= base.height()) {
            continue;
        }
        const uchar* from = badge.constScanLine(row);
        uchar* to = base.scanLine(target_row);
        for (int column = 0; column < badge.width(); ++column) {
            const int target_column = x + column;
            if (target_column < 0 || target_column >= base.width()) {
                continue;
            }
            const uchar* b = from + 4 * column;
            uchar* t = to + 4 * target_column;
            const int a = b[3];
            for (int channel = 0; channel < 4; ++channel) {
                t[channel] = static_cast<uchar>((b[channel] * a + t[channel] * (255 - a) + 127) / 255);
            }
        }
    }
}

icon_sources icon_sources_of(const devtool& tool) {
    return {tool.staged_icon_path(), gui_icon_path + tool.status + ".png"};
}

int cell_icon_px() {
    return device_data.is_testbox() ? 1 : ICON_DISPLAY_px;
}

QImage compose_icon_image(const devtool& tool, int display_size) {
    return compose_icon_image(icon_sources_of(tool), display_size);
}

QImage compose_icon_image(const icon_sources& sources, int display_size) {
    QImage base;
    const std::string& staged = sources.staged_icon;
    if (std::filesystem::exists(staged)) {
        base = read_largest_image(staged);
        if (base.isNull()) {
            throw std::runtime_error(fmt::format("{} holds no readable image", staged));
        }
    } else {
        base = QImage(ICON_BASE_px, ICON_BASE_px, QImage::Format_RGBA8888);
        base.fill(QColor(255, 0, 0, 0));
    }
    base = resize_image(base, ICON_BASE_px, ICON_BASE_px, resample_filter::lanczos);

    paste_with_alpha_mask(base, badge_of(sources.badge), ICON_BADGE_AT_px, ICON_BADGE_AT_px);
    return resize_image(base, display_size, display_size, resample_filter::bicubic);
}

QPixmap compose_icon(const devtool& tool, int display_size) {
    return QPixmap::fromImage(compose_icon_image(tool, display_size));
}

}  // namespace autorun
