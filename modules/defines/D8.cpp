/*
 * Version-8 tables: a USB tree keyed by port path, two scanner rows, board versions and the camera
 * count; D9 takes this USB tree through its header. Each path names a bus and the hub ports below
 * it, so cameras at 2-3.3.x hang on hub 2 at 2-3.3, which hangs on hub 1 at 2-3. Camera 2 and
 * Camera 3 sit at ports 4 and 3, not in port order.
 */
#include "modules/defines/D8.h"

namespace modules::defines::D8 {

// A starred row is a second accepted product at the same place; the Boot, DFU and App rows are the
// stream controller's boot loader, firmware-update mode and application at one place.
const usb_dict USB_DEV_DICT{
    usb_row("Camera 0", "2-3.3.1", 0x1E10, 0x4000),
    usb_row("Camera 1", "2-3.3.2", 0x1E10, 0x4000),
    usb_row("Camera 2", "2-3.3.4", 0x1E10, 0x4000),
    usb_row("Camera 3", "2-3.3.3", 0x1E10, 0x4000),
    usb_row("eth body", "1-3.2", 0x0424, 0x7500),
    usb_row("eth head", "1-3.1", 0x0424, 0x7500),
    usb_row("PMU", "1-6", 0x0483, 0x5742),
    usb_row("StreamCtrlBoot", "1-3.4.1", 0x0483, 0x5744),
    usb_row("StreamCtrlDFU", "1-3.4.1", 0x0483, 0xDF11),
    usb_row("StreamCtrlApp", "1-3.4.1", 0x0483, 0x5743),
    usb_row("IMU", "1-3.4.4", 0x0403, 0x6001),
    usb_row("Touch", "1-1", 0x0712, 0x0009),
    usb_row("Touch*", "Touch", "1-1", 0x0712, 0x000A),
    usb_row("Wifi", "1-9", 0x148F, 0x5572),
    usb_row("Bluetooth", "1-10", 0x0A12, 0x0001),
    usb_row("SSD external", "2-1", 0x04E8, 0x61F5),
    usb_row("SSD external*", "SSD external", "2-1", 0x04E8, 0x4001),
    usb_row("USB 3.0 Hub 1", "2-3", 0x0451, 0x8140),
    usb_row("USB 3.0 Hub 1*", "USB 3.0 Hub 1", "2-3", 0x0451, 0x8240),
    usb_row("USB 3.0 Hub 2", "2-3.3", 0x0451, 0x8140),
    usb_row("USB 3.0 Hub 2*", "USB 3.0 Hub 2", "2-3.3", 0x0451, 0x8240),
    usb_row("USB 2.0 Hub 0", "1-3.4", 0x0424, 0x2514),
    usb_row("USB 3.0/2.0 Hub 1", "1-3", 0x0451, 0x8142),
    usb_row("USB 3.0/2.0 Hub 1*", "USB 3.0/2.0 Hub 1", "1-3", 0x0451, 0x8242),
    usb_row("USB 3.0/2.0 Hub 2", "1-3.3", 0x0451, 0x8142),
    usb_row("USB 3.0/2.0 Hub 2*", "USB 3.0/2.0 Hub 2", "1-3.3", 0x0451, 0x8242),
};

// Identical to the D7 and D9 scanner rows.
const eth_dict ETH_DEV_DICT{
    eth_row("Scanner top", "laser_horiz", "192.168.158.245", "192.168.1.201", "2368", "eth_head", "192.168.158.1"),
    eth_row("Scanner bot", "laser_vert", "192.168.157.245", "192.168.1.201", "2369", "eth_body", "192.168.157.1"),
};

// Differs from D7 only in the version strings; there are no computer model or BIOS entries, unlike
// D9.
const version_dict VERSION_DICT{
    board_row("PMU", {"4.01"}, {"1.06"}),
    board_row("StreamCtrl", {"2.01"}, {"1.03", "1.08"}),
};

// Four, matching the four Camera rows of the USB tree.
const config_dict CONFIG_DICT{{"expected_cam_num", 4}};

}  // namespace modules::defines::D8
