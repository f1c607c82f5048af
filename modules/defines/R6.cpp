#include "modules/defines/R6.h"

namespace modules::defines::R6 {

// Two camera makes are accepted at the same six places. Here a starred row is the same product at
// a second place (two PMUs, two Ethernet adapters, two height drives, two touch screens) and keeps
// its star, so that both devices stay apart in the designations.
const usb_dict USB_DEV_DICT{
    usb_row("Hub USB2.0 head 1", "1-2", 0x0BDA, 0x5411),
    usb_row("Hub USB2.0 head 2", "1-3", 0x0BDA, 0x5411),
    usb_row("Hub USB3.0 head 1", "2-2", 0x0BDA, 0x0411),
    usb_row("Hub USB3.0 head 2", "2-3", 0x0BDA, 0x0411),
    usb_row("ethernet Head", "2-2.4", 0x0BDA, 0x8153),
    usb_row("CamCtrl Hub 1", "1-2.1", 0x0424, 0x2514),
    usb_row("CamCtrl Hub 2", "1-3.1", 0x0424, 0x2514),
    usb_row("GF7 Camera 0", "2-2.1", 0x04DA, 0x2374),
    usb_row("GF7 Camera 1", "2-2.2", 0x04DA, 0x2374),
    usb_row("GF7 Camera 2", "2-2.3", 0x04DA, 0x2374),
    usb_row("GF7 Camera 3", "2-3.1", 0x04DA, 0x2374),
    usb_row("GF7 Camera 4", "2-3.2", 0x04DA, 0x2374),
    usb_row("GF7 Camera 5", "2-3.3", 0x04DA, 0x2374),
    usb_row("Gx800 Camera 0", "2-2.1", 0x04DA, 0x2372),
    usb_row("Gx800 Camera 1", "2-2.2", 0x04DA, 0x2372),
    usb_row("Gx800 Camera 2", "2-2.3", 0x04DA, 0x2372),
    usb_row("Gx800 Camera 3", "2-3.1", 0x04DA, 0x2372),
    usb_row("Gx800 Camera 4", "2-3.2", 0x04DA, 0x2372),
    usb_row("Gx800 Camera 5", "2-3.3", 0x04DA, 0x2372),
    usb_row("CamCtrl", "1-2.1.1", 0x04D8, 0xF2FF),
    usb_row("Vectornav IMU FTDI", "1-2.1.2", 0x0403, 0x6001),
    usb_row("TimeSyncBoot", "1-2.1.3", 0x0483, 0x5741),
    usb_row("TimeSyncApp", "1-2.1.3", 0x0483, 0x5740),
    usb_row("Wifi dongle Asus", "1-4", 0x0B05, 0x17D2),
    usb_row("Wifi dongle Panda", "1-11", 0x148F, 0x5572),
    usb_row("Bluetooth dongle", "1-12", 0x0A12, 0x0001),
    usb_row("PMU", "1-5", 0x0483, 0x5742),
    usb_row("PMU*", "1-6", 0x0483, 0x5742),
    usb_row("ethernet Body", "1-7", 0x0B95, 0x772B),
    usb_row("ethernet Body*", "1-8", 0x0B95, 0x772B),
    usb_row("HeightAdjust", "1-3.1.1", 0x04D8, 0xF2FD),
    usb_row("HeightAdjust*", "1-3.1.2", 0x04D8, 0xF2FD),
    usb_row("Touch", "1-9", 0x266E, 0x0102),
    usb_row("Touch*", "1-10", 0x266E, 0x0102),
    usb_row("SSD external", "2-1", 0x174C, 0x55AA),
    usb_row("SSD external*", "2-1", 0x174C, 0x1153),
};

const eth_dict ETH_DEV_DICT{
    eth_row("Velodyne top", "laser_horiz", "192.168.158.245", "192.168.1.201", "2368", "eth_head", "192.168.158.1"),
};

const config_dict CONFIG_DICT{{"expected_cam_num", 6}};

}  // namespace modules::defines::R6
