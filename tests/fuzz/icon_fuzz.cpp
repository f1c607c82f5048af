// The check on a downloaded icon body: only a body that is an image the launcher can read is staged.

#include <QByteArray>
#include <cstdint>

#include "autorun/devtool.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    static_cast<void>(autorun::is_icon_image(body));
    return 0;
}
