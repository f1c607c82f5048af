/*
 * Formats a usb_dev as one line of text for both strings and streams; an absent vendor or product
 * identifier prints as empty text.
 */
#include "modules/usb_dev.h"

namespace modules {

namespace {

std::string decimal_or_empty(const std::optional<int>& value) {
    return value ? std::to_string(*value) : std::string();
}

}  // namespace

std::string to_string(const usb_dev& device) {
    // num "2-4.4.1", idProduct 4660 and no idVendor give "Path: 2-4.4.1 Pid: 4660 Vid: ".
    return "Path: " + device.num + " Pid: " + decimal_or_empty(device.idProduct) +
           " Vid: " + decimal_or_empty(device.idVendor);
}

std::ostream& operator<<(std::ostream& out, const usb_dev& device) {
    return out << to_string(device);
}

}  // namespace modules
