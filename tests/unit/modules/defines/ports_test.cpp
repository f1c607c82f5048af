/*
 * These tests cover serial-port names and network constants. The eight port-name globals are
 * process-wide, so the fixture saves them before each test and writes them back afterwards.
 * refresh_ports takes an operating system and an enumeration function. Linux keeps fixed device
 * names without enumerating, macOS matches enumerated ports by USB vendor and product ids, and
 * other systems change nothing. list_serial_ports is checked against a fake sysfs tree, and the
 * network constants are checked for order, shared addresses and values.
 */
#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/defines/defines.h"

namespace defines = modules::defines;
using defines::operating_system;
using defines::serial_port;

namespace {

// Gives the eight globals in a fixed order. port_values, LINUX_NAMES and saved_ all use this same
// index order.
std::array<std::string*, 8> all_port_names() {
    return {&defines::TIME_SYNC_PORT,        &defines::TIME_SYNC_BOOT_PORT,   &defines::PMU_PORT,
            &defines::STREAM_CTRL_PORT,      &defines::STREAM_CTRL_BOOT_PORT, &defines::IMU_PORT,
            &defines::BELT_HOOK_ADJUST_PORT, &defines::TIME_BOX_PORT};
}

std::array<std::string, 8> port_values() {
    std::array<std::string, 8> values;
    const auto names = all_port_names();
    for (std::size_t i = 0; i < names.size(); ++i)
        values[i] = *names[i];
    return values;
}

// The values the names hold on Linux, both after loading and after a Linux refresh.
const std::array<std::string, 8> LINUX_NAMES{"/dev/bm_timesync",       "/dev/bm_timesync_btl",   "/dev/bm_pmu",
                                             "/dev/bm_StreamCtrl",     "/dev/bm_StreamCtrl_btl", "/dev/sensors/imu-v3_",
                                             "/dev/bm_belthookadjust", "/dev/bm_timebox"};

// The names are process-wide; every test leaves them as it found them.
class SerialPorts : public ::testing::Test {
protected:
    void SetUp() override { saved_ = port_values(); }
    void TearDown() override {
        const auto names = all_port_names();
        for (std::size_t i = 0; i < names.size(); ++i)
            *names[i] = saved_[i];
    }
    static void clear_all() {
        for (std::string* name : all_port_names())
            name->clear();
    }

private:
    std::array<std::string, 8> saved_;
};

// Captures the list by value, so the returned enumeration stays valid after the argument is gone.
defines::serial_port_enumeration ports(std::vector<serial_port> list) {
    return [list] { return list; };
}

}  // namespace

TEST_F(SerialPorts, OnLinuxTheFixedNamesAreSetFromLoading) {
    EXPECT_EQ(port_values(), LINUX_NAMES);
    clear_all();
    bool enumerated = false;
    // On Linux the fixed names come back without the enumeration ever being called.
    defines::refresh_ports(operating_system::Linux, [&] {
        enumerated = true;
        return std::vector<serial_port>{};
    });
    EXPECT_EQ(port_values(), LINUX_NAMES);
    EXPECT_FALSE(enumerated);
}

TEST_F(SerialPorts, OnMacOsWithoutMatchingPortEveryNameStaysEmpty) {
    clear_all();
    // Ports without ids, and ports whose ids match no board, leave every name empty.
    defines::refresh_ports(operating_system::Darwin,
                           ports({{"/dev/cu.Bluetooth-Incoming-Port", std::nullopt, std::nullopt},
                                  {"/dev/cu.usbmodem1", 0x0483, 0x5746},
                                  {"/dev/cu.usbserial-2", 0x0403, std::nullopt}}));
    EXPECT_EQ(port_values(), (std::array<std::string, 8>{}));
}

TEST_F(SerialPorts, OnMacOsBoardsAreFoundByIdentifiersAndALaterPortWins) {
    clear_all();
    // TIME_BOX_PORT has no matching port in this list, so it keeps "kept". A refresh only
    // overwrites the names it finds a port for.
    defines::TIME_BOX_PORT = "kept";
    defines::refresh_ports(operating_system::Darwin, ports({{"/dev/cu.usbmodem11", 0x0483, 0x5743},
                                                            {"/dev/cu.usbmodem21", 0x0483, 0x5744},
                                                            {"/dev/cu.usbmodem31", 0x0483, 0x5742},
                                                            {"/dev/cu.usbserial-A", 0x0403, 0x6001}}));
    // The stream controller answering as its boot loader names both stream-controller variables.
    EXPECT_EQ(defines::STREAM_CTRL_PORT, "/dev/cu.usbmodem21");
    EXPECT_EQ(defines::STREAM_CTRL_BOOT_PORT, "/dev/cu.usbmodem21");
    EXPECT_EQ(defines::PMU_PORT, "/dev/cu.usbmodem31");
    EXPECT_EQ(defines::IMU_PORT, "/dev/cu.usbserial-A");
    EXPECT_EQ(defines::TIME_SYNC_PORT, "");
    EXPECT_EQ(defines::BELT_HOOK_ADJUST_PORT, "");
    EXPECT_EQ(defines::TIME_BOX_PORT, "kept");
}

TEST_F(SerialPorts, OnWindowsAndOtherSystemsNothingChanges) {
    for (const operating_system os : {operating_system::Windows, operating_system::other}) {
        clear_all();
        // The same ids that set PMU_PORT on macOS change nothing here.
        defines::refresh_ports(os, ports({{"COM3", 0x0483, 0x5742}}));
        EXPECT_EQ(port_values(), (std::array<std::string, 8>{}));
    }
}

// A small sysfs tree as the kernel lays it out for a CDC-ACM board, an FTDI adapter, a built-in
// UART and a virtual terminal.
TEST(SerialPortList, ReadsUsbIdentifiersFromSysfs) {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(DEVTOOLS_TEST_WORK_DIR) / "sys";
    fs::remove_all(root);
    const auto write = [](const fs::path& file, const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text << "\n";
    };
    const fs::path usb_board = root / "devices/pci0000:00/usb1/1-4";
    write(usb_board / "idVendor", "0483");
    write(usb_board / "idProduct", "5744");
    fs::create_directories(usb_board / "1-4:1.0/tty/ttyACM0");
    const fs::path ftdi = root / "devices/pci0000:00/usb1/1-5";
    write(ftdi / "idVendor", "0403");
    write(ftdi / "idProduct", "6001");
    // The FTDI tty sits one level below its USB interface, while the ACM tty's link points
    // straight at the interface. The USB ids are therefore found further up the tree in one case
    // than in the other.
    fs::create_directories(ftdi / "1-5:1.0/ttyUSB0/tty/ttyUSB0");
    fs::create_directories(root / "devices/platform/serial8250/tty/ttyS0");
    fs::create_directories(root / "devices/virtual/tty/tty1");

    fs::create_directories(root / "class/tty");
    const auto link = [&](const std::string& name, const fs::path& device) {
        fs::create_directories(root / "class/tty" / name);
        if (!device.empty())
            fs::create_directory_symlink(device, root / "class/tty" / name / "device");
    };
    link("ttyACM0", usb_board / "1-4:1.0");
    link("ttyUSB0", ftdi / "1-5:1.0/ttyUSB0");
    link("ttyS0", root / "devices/platform/serial8250");
    link("tty1", {});

    const std::vector<serial_port> found = defines::list_serial_ports(root);
    // The results come in device-name order. ttyS0 is listed even though it has no USB ids, and
    // its vid stays empty.
    ASSERT_EQ(found.size(), 3U);
    EXPECT_EQ(found[0].device, "/dev/ttyACM0");
    EXPECT_EQ(found[0].vid, 0x0483);
    EXPECT_EQ(found[0].pid, 0x5744);
    EXPECT_EQ(found[1].device, "/dev/ttyS0");
    EXPECT_FALSE(found[1].vid.has_value());
    EXPECT_EQ(found[2].device, "/dev/ttyUSB0");
    EXPECT_EQ(found[2].vid, 0x0403);
    EXPECT_EQ(found[2].pid, 0x6001);

    // A root that does not exist gives an empty list instead of an error.
    EXPECT_TRUE(defines::list_serial_ports(root / "missing").empty());
}

TEST(NetworkConstants, LaserMapKeepsItsOrderAndSharedAddresses) {
    using defines::NetStruct;
    std::vector<std::string> keys;
    // laser_map iterates in insertion order, not sorted by key, as the expected key list shows.
    for (const auto& [key, address] : NetStruct::laser_map)
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"laserHoriz", "laserVertL", "laserVertR", "laser_vert_top_left",
                                              "laser_vert_top_right", "laser_vert_bottom", "laser_horiz"}));
    // Two keys share one address, and "laser_horiz" is the same address as D10's top scanner.
    EXPECT_EQ(NetStruct::laser_map.at("laserVertL"), NetStruct::laser_map.at("laser_vert_top_left"));
    EXPECT_EQ(NetStruct::laser_map.at("laser_horiz"), defines::D10::ETH_DEV_DICT.at("Scanner top").ip);
    EXPECT_STREQ(NetStruct::gateway, "192.168.156.001");
    EXPECT_EQ(NetStruct::sensorframe_server_port, 32002);
    EXPECT_DOUBLE_EQ(defines::PhysicalConstants::TEMP_ABSOLUT_ZERO_CELCIUS, -273.15);
    EXPECT_STREQ(defines::DEFAULT_LOGGER_NAME, "devtools_logger");
}

TEST(NetworkConstants, SensorFrameHostComesFromTheSettings) {
    // The test is registered with DEVTOOLS_SENSORFRAME_SERVER set to this host.
    EXPECT_EQ(defines::NetStruct::sensorframe_server(), "sensorframe.test.invalid");
}
