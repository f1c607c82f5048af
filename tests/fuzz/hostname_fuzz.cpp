// The device identity from a host name: every name gives an identity, and every question about it
// has an answer that agrees with the others.

#include <cstdint>
#include <string>

#include "modules/defines/defines.h"

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    if (name.empty()) {
        return 0;  // the machine's own name would be used
    }
    const modules::defines::DeviceData device(name);
    // Names are compared in upper case: only ASCII letters change.
    std::string upper = name;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    FUZZ_CHECK(device.hostname() == upper, name);
    const int families =
        int{device.is_kta()} + int{device.is_sorel()} + int{device.is_trolley()} + int{device.is_testbox()};
    FUZZ_CHECK(families <= 1, name);
    static_cast<void>(device.is_unknown());
    static_cast<void>(device.is_build_agent());
    static_cast<void>(device.is_scanner_hesai());
    static_cast<void>(device._get_scanner_type());
    const auto& model = device._get_module();
    FUZZ_CHECK(modules::defines::find_model(model.name) == &model, name);
    static_cast<void>(device.usb_dev_dict().size());
    static_cast<void>(device.eth_dev_dict().size());
    static_cast<void>(device.version_dict());
    static_cast<void>(device.dev_configs());
    return 0;
}
