#include "modules/defines/ports.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <system_error>

#include "modules/settings.h"

namespace modules::defines {

std::string TIME_SYNC_PORT;
std::string TIME_SYNC_BOOT_PORT;
std::string PMU_PORT;
std::string STREAM_CTRL_PORT;
std::string STREAM_CTRL_BOOT_PORT;
std::string IMU_PORT;
std::string BELT_HOOK_ADJUST_PORT;
std::string TIME_BOX_PORT;

namespace {

constexpr int VID_STM = 0x0483;
constexpr int VID_FTDI = 0x0403;

// Which names a board's port fills on macOS, where the devices have no udev names. Both
// stream-controller products name the same board, in application or boot-loader mode.
struct port_rule {
    int vid;
    int pid;
    std::vector<std::string*> names;
};

const std::array<port_rule, 7>& macos_port_rules() {
    static const std::array<port_rule, 7> rules{{
        {VID_STM, 0x5742, {&PMU_PORT}},
        {VID_STM, 0x5743, {&STREAM_CTRL_PORT, &STREAM_CTRL_BOOT_PORT}},
        {VID_STM, 0x5744, {&STREAM_CTRL_PORT, &STREAM_CTRL_BOOT_PORT}},
        {VID_STM, 0x5740, {&TIME_SYNC_PORT}},
        {VID_STM, 0x5741, {&TIME_SYNC_BOOT_PORT}},
        {VID_FTDI, 0x6001, {&IMU_PORT}},
        {VID_STM, 0x5745, {&BELT_HOOK_ADJUST_PORT}},
    }};
    return rules;
}

std::optional<int> read_hex_file(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text;
    if (!(in >> text)) {
        return std::nullopt;
    }
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The USB identifiers of the nearest USB device at or above `device_dir`; a USB serial port's
// device link points at an interface (ttyACM) or below it (ttyUSB), the identifiers sit higher up.
void find_usb_identifiers(std::filesystem::path device_dir, const std::filesystem::path& sys_root, serial_port& port) {
    std::error_code error;
    const auto root = std::filesystem::weakly_canonical(sys_root, error);
    while (!device_dir.empty() && device_dir != root && device_dir != device_dir.root_path()) {
        if (std::filesystem::exists(device_dir / "idVendor", error) &&
            std::filesystem::exists(device_dir / "idProduct", error)) {
            port.vid = read_hex_file(device_dir / "idVendor");
            port.pid = read_hex_file(device_dir / "idProduct");
            if (!port.vid || !port.pid) {
                port.vid.reset();
                port.pid.reset();
            }
            return;
        }
        device_dir = device_dir.parent_path();
    }
}

}  // namespace

operating_system current_operating_system() {
#if defined(__linux__)
    return operating_system::Linux;
#elif defined(__APPLE__)
    return operating_system::Darwin;
#elif defined(_WIN32)
    return operating_system::Windows;
#else
    return operating_system::other;
#endif
}

std::vector<serial_port> list_serial_ports(const std::filesystem::path& sys_root) {
    std::vector<serial_port> ports;
    std::error_code error;
    std::filesystem::directory_iterator entries(sys_root / "class" / "tty", error);
    if (error) {
        return ports;
    }
    for (const auto& entry : entries) {
        // Virtual terminals and pseudo terminals have no device behind them.
        const auto device_link = entry.path() / "device";
        const auto device_dir = std::filesystem::canonical(device_link, error);
        if (error) {
            error.clear();
            continue;
        }
        serial_port port{.device = "/dev/" + entry.path().filename().string(), .vid = {}, .pid = {}};
        find_usb_identifiers(device_dir, sys_root, port);
        ports.push_back(std::move(port));
    }
    std::sort(ports.begin(), ports.end(),
              [](const serial_port& a, const serial_port& b) { return a.device < b.device; });
    return ports;
}

void refresh_ports(operating_system os, const serial_port_enumeration& enumerate) {
    switch (os) {
        case operating_system::Linux:
            // udev rules give the boards these names; they are set whether or not a board is plugged in.
            TIME_SYNC_PORT = "/dev/bm_timesync";
            TIME_SYNC_BOOT_PORT = "/dev/bm_timesync_btl";
            PMU_PORT = "/dev/bm_pmu";
            STREAM_CTRL_PORT = "/dev/bm_StreamCtrl";
            STREAM_CTRL_BOOT_PORT = "/dev/bm_StreamCtrl_btl";
            IMU_PORT = "/dev/sensors/imu-v3_";
            BELT_HOOK_ADJUST_PORT = "/dev/bm_belthookadjust";
            TIME_BOX_PORT = "/dev/bm_timebox";
            return;
        case operating_system::Darwin:
            if (!enumerate) {
                return;
            }
            for (const serial_port& port : enumerate()) {
                if (!port.vid || !port.pid) {
                    continue;
                }
                for (const port_rule& rule : macos_port_rules()) {
                    if (rule.vid == *port.vid && rule.pid == *port.pid) {
                        for (std::string* name : rule.names) {
                            *name = port.device;
                        }
                    }
                }
            }
            return;
        case operating_system::Windows:
        case operating_system::other:
            return;
    }
}

void refresh_ports() {
    refresh_ports(current_operating_system(), [] { return list_serial_ports(); });
}

std::string NetStruct::sensorframe_server() {
    return modules::settings::current().sensorframe_server;
}

namespace {

// The names are filled once when the library is loaded; the variables above are defined earlier
// in this file, so they exist by then.
[[maybe_unused]] const bool ports_filled_at_load = (refresh_ports(), true);

}  // namespace

}  // namespace modules::defines
