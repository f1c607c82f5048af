#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "modules/defines/tables.h"

namespace modules::defines {

// Serial devices of the in-house boards. Empty until refresh_ports has run, which loading the
// library does once; read them at the time of use so that a later refresh is seen.
extern std::string TIME_SYNC_PORT;
extern std::string TIME_SYNC_BOOT_PORT;
extern std::string PMU_PORT;
extern std::string STREAM_CTRL_PORT;
extern std::string STREAM_CTRL_BOOT_PORT;
extern std::string IMU_PORT;
extern std::string BELT_HOOK_ADJUST_PORT;
extern std::string TIME_BOX_PORT;

// Named as the platform names itself.
enum class operating_system { Linux, Darwin, Windows, other };

[[nodiscard]] operating_system current_operating_system();

// One serial port of the machine; the identifiers are absent for ports that are not USB devices.
struct serial_port {
    std::string device;
    std::optional<int> vid;
    std::optional<int> pid;
};

using serial_port_enumeration = std::function<std::vector<serial_port>()>;

// The machine's serial ports from sysfs below `sys_root`, sorted by device name; USB identifiers are
// those of the nearest USB device above the port. Empty when the tree cannot be read.
[[nodiscard]] std::vector<serial_port> list_serial_ports(const std::filesystem::path& sys_root = "/sys");

// Fills the serial device names for `os`: fixed udev names on Linux; on macOS the boards are found
// among `enumerate`'s ports by USB identifiers (a later port wins, a name no port matches keeps its
// value); on any other system nothing changes. `enumerate` is only called on macOS.
void refresh_ports(operating_system os, const serial_port_enumeration& enumerate);

// The same for the running system and its real ports.
void refresh_ports();

// Network constants of a device.
struct NetStruct final {
    static constexpr const char* head_iface = "eth_head";
    static constexpr const char* body_iface = "eth_body";
    static constexpr const char* testbox_iface = "eth_Velo";
    static constexpr const char* gateway = "192.168.156.001";
    static constexpr const char* udev_file = "/etc/udev/rules.d/70-persistent-net.rules";
    static constexpr const char* network_file = "/etc/network/interfaces.d/brelmor";
    static constexpr const char* default_network_file = "/etc/network/interfaces";
    // The sensor-frame host is a setting of the installation, so it is read, not fixed.
    [[nodiscard]] static std::string sensorframe_server();
    static constexpr int sensorframe_server_port = 32002;
    static constexpr const char* sensorframe_dir = "/opt/Brelmor/calibrations/calibrations";
    // Old and new laser names side by side; tools of either age look their scanners up here.
    static inline const ordered_dict<std::string> laser_map{
        {"laserHoriz", "192.168.158.241"},           {"laserVertL", "192.168.158.242"},
        {"laserVertR", "192.168.158.243"},           {"laser_vert_top_left", "192.168.158.242"},
        {"laser_vert_top_right", "192.168.158.243"}, {"laser_vert_bottom", "192.168.157.241"},
        {"laser_horiz", "192.168.158.245"},
    };
};

struct PhysicalConstants final {
    static constexpr double TEMP_ABSOLUT_ZERO_CELCIUS = -273.15;
};

}  // namespace modules::defines
