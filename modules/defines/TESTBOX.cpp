/*
 * Defines the test box's three hardware tables. The USB table gives each device's bus path and
 * vendor and product IDs, the Ethernet table gives its two laser scanners, and the version table
 * gives its boards. Rows are built with the usb_row, eth_row and board_row helpers, and
 * ordered_dict keeps them in the order written, which tools walk. DeviceData reaches these tables
 * through the MODELS list when a host name matches the TESTBOX pattern. There is no configuration
 * table, so dev_configs() is nullptr for a test box.
 */
#include "modules/defines/TESTBOX.h"

namespace modules::defines::TESTBOX {

// A test box carries the KTA boards on buses 1 and 2 and the PRQ ports on buses 3 and 4. At each PRQ
// camera port either the PRQ camera (" prq") or the test camera (" test") may answer; both take the
// camera number the P4 devices use.
const usb_dict USB_DEV_DICT{
    usb_row("Camera 0", "2-2.4.1", 0x1E10, 0x4000),
    usb_row("Camera 1", "2-2.4.2", 0x1E10, 0x4000),
    usb_row("Camera 2", "2-2.4.4", 0x1E10, 0x4000),
    usb_row("Camera 3", "2-2.4.3", 0x1E10, 0x4000),
    usb_row("PMU", "1-9", 0x0483, 0x5742),
    usb_row("StreamCtrlBoot", "1-2.3.1", 0x0483, 0x5744),
    usb_row("StreamCtrlDFU", "1-2.3.1", 0x0483, 0xDF11),
    usb_row("StreamCtrlApp", "1-2.3.1", 0x0483, 0x5743),
    usb_row("Pano cam front prq", "Camera 1", "4-1.4", 0x04B4, 0x00C3),
    usb_row("Pano cam front test", "Camera 1", "4-1.4", 0x04B4, 0x4722),
    usb_row("Pano cam left prq", "Camera 0", "4-1.3", 0x04B4, 0x00C3),
    usb_row("Pano cam left test", "Camera 0", "4-1.3", 0x04B4, 0x4722),
    usb_row("Pano cam back prq", "Camera 3", "4-1.2", 0x04B4, 0x00C3),
    usb_row("Pano cam back test", "Camera 3", "4-1.2", 0x04B4, 0x4722),
    usb_row("Pano cam right prq", "Camera 2", "4-1.1", 0x04B4, 0x00C3),
    usb_row("Pano cam right test", "Camera 2", "4-1.1", 0x04B4, 0x4722),
    usb_row("vo cam left prq", "VO Camera 0", "4-2.1", 0x04B4, 0x00C3),
    usb_row("vo cam left test", "VO Camera 0", "4-2.1", 0x04B4, 0x4722),
    usb_row("vo cam right prq", "VO Camera 1", "4-2.2", 0x04B4, 0x00C3),
    usb_row("vo cam right test", "VO Camera 1", "4-2.2", 0x04B4, 0x4722),
    usb_row("MPMU", "3-5.2", 0x0483, 0x5743),
    usb_row("carrierboard Boot", "carrierboardBoot", "3-5.3", 0x0483, 0x5747),
    usb_row("carrierboard DFU", "carrierboardDFU", "3-5.3", 0x0483, 0xDF11),
    usb_row("carrierboard App", "carrierboardApp", "3-5.3", 0x0483, 0x5746),
    usb_row("eth body", "1-2.2", 0x0424, 0x9E00),
    usb_row("eth head", "1-2.1", 0x0424, 0x9E00),
    usb_row("eth head prq", "eth head", "3-5.1", 0x0424, 0x7500),
    usb_row("IMU", "1-2.3.4", 0x0403, 0x6001),
    usb_row("IMU prq", "IMU", "3-5.4", 0x0403, 0x6001),
    usb_row("Touch", "1-1", 0x0712, 0x0009),
    usb_row("Touch*", "Touch", "1-1", 0x0712, 0x000A),
    usb_row("Wifi", "1-5", 0x148F, 0x5572),
    usb_row("Bluetooth", "1-6", 0x0A12, 0x0001),
    usb_row("SSD external", "2-1", 0x04E8, 0x61F5),
    usb_row("SSD external*", "SSD external", "2-1", 0x04E8, 0x4001),
    usb_row("USB 3.0 Hub 1", "2-2", 0x0451, 0x8140),
    usb_row("USB 3.0 Hub 1*", "USB 3.0 Hub 1", "2-2", 0x0451, 0x8240),
    usb_row("USB 3.0 Hub 1 prq", "USB 3.0 Hub 1", "4-1", 0x0451, 0x8240),
    usb_row("USB 3.0 Hub 2", "2-2.4", 0x0451, 0x8140),
    usb_row("USB 3.0 Hub 2*", "USB 3.0 Hub 2", "2-2.4", 0x0451, 0x8240),
    usb_row("USB 3.0 Hub 2 prq", "USB 3.0 Hub 2", "4-2", 0x0451, 0x8240),
    usb_row("USB 3.0 Hub 3 prq", "USB 3.0 Hub 3", "4-3", 0x0451, 0x8240),
    usb_row("USB 2.0 Hub 0", "1-2.3", 0x0424, 0x2514),
    usb_row("USB 2.0 Hub 0 prq", "USB 2.0 Hub 0", "3-5", 0x0451, 0x8242),
    usb_row("USB 3.0/2.0 Hub 1", "1-2", 0x0451, 0x8142),
    usb_row("USB 3.0/2.0 Hub 1*", "USB 3.0/2.0 Hub 1", "1-2", 0x0451, 0x8242),
    usb_row("USB 3.0/2.0 Hub 1 prq", "USB 3.0/2.0 Hub 1", "3-6", 0x0451, 0x8242),
    usb_row("USB 3.0/2.0 Hub 2", "1-2.4", 0x0451, 0x8142),
    usb_row("USB 3.0/2.0 Hub 2*", "USB 3.0/2.0 Hub 2", "1-2.4", 0x0451, 0x8242),
    usb_row("USB 3.0/2.0 Hub 2 prq", "USB 3.0/2.0 Hub 2", "3-7", 0x0451, 0x8242),
    usb_row("STICK1", "4-3.1", 0x04E8, 0x4001),
    usb_row("STICK2", "4-3.2", 0x04E8, 0x4001),
    usb_row("STICK3", "4-3.3", 0x04E8, 0x4001),
    usb_row("STICK4", "4-3.4", 0x04E8, 0x4001),
};

const eth_dict ETH_DEV_DICT{
    eth_row("Scanner top", "laser_horiz", "192.168.158.245", "192.168.1.201", "2368", "eth_head", "192.168.158.1"),
    eth_row("Scanner bot", "laser_vert", "192.168.157.245", "192.168.1.201", "2369", "eth_body", "192.168.157.1"),
};

// Each board accepts exactly one hardware version and one firmware version, stored as
// board_versions inside the version_value variant; there are no plain-text rows. The keys are
// board names, not the USB keys ("StreamCtrl", not "StreamCtrlApp"). A lookup with at() on any
// other spelling throws std::out_of_range.
const version_dict VERSION_DICT{
    board_row("PMU", {"5.01"}, {"1.09"}),
    board_row("MPMU", {"3.2A"}, {"1.0"}),
    board_row("StreamCtrl", {"4.01"}, {"1.08"}),
    board_row("carrier board", {"2.1"}, {"1.0"}),
};

}  // namespace modules::defines::TESTBOX
