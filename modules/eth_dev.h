#pragma once

#include <string>

namespace modules {

// One device reached over Ethernet (a laser scanner). Fields are given by name at construction;
// a field not given is empty. All six are text, the port included.
struct eth_dev {
    std::string intDes;
    std::string ip;
    std::string default_ip;
    std::string port;
    std::string iface;     // the computer's interface the device hangs on
    std::string iface_ip;  // that interface's address

    bool operator==(const eth_dev&) const = default;
};

}  // namespace modules
