#pragma once

#include <optional>
#include <ostream>
#include <string>

namespace modules {

// One USB device as the hardware tables know it. Fields are given by name at construction
// (designated initialisers); a field not given is empty. The tables fill only intDes, num,
// idVendor and idProduct; the other fields are for tools that read a live USB tree.
struct usb_dev {
    std::string intDes;
    std::string path;
    std::string num;  // kernel place: bus, hyphen, ports from the root hub down ("2-4.4.1")
    std::string devnum;
    std::optional<int> idVendor;  // absent prints as the empty text
    std::string Vname;
    std::optional<int> idProduct;
    std::string Pname;
    std::string bDeviceClass;
    std::string ClassName;
    std::string bDeviceSubClass;
    std::string SubClassName;
    std::string bDeviceProtocol;
    std::string ProtocolName;
    std::string speed;
    std::string iSerialNumber_str;
    std::string alt_num;

    bool operator==(const usb_dev&) const = default;
};

// "Path: <num> Pid: <idProduct> Vid: <idVendor>", identifiers in decimal.
[[nodiscard]] std::string to_string(const usb_dev& device);
std::ostream& operator<<(std::ostream& out, const usb_dev& device);

}  // namespace modules
