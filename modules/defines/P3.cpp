/*
 * P3 tables: a USB tree with a normal and a boot row for each of six cameras, one scanner row,
 * board and computer versions, and a camera count of six. A camera's boot row repeats its port
 * suffix on bus 1 instead of bus 2, for example 2-2.4 and 1-2.4 for the front panorama camera.
 * Panorama cameras take designations 0, 1, 4 and 5, and the visual-odometry cameras take 2 and 3.
 * The carrier board's boot, firmware-update and application rows share 1-4.3 and differ by product
 * ID.
 */
#include "modules/defines/P3.h"

namespace modules::defines::P3 {

// A camera in its boot state enumerates on the USB 2.0 bus, at a place of its own. The third USB 3.0
// hub takes over the second one's function, hence its designation.
const usb_dict USB_DEV_DICT{
    usb_row("Pano cam front", "Camera 0", "2-2.4", 0x04B4, 0x00C3),
    usb_row("Pano cam front boot", "Camera 0 boot", "1-2.4", 0x04B4, 0x00F3),
    usb_row("Pano cam left", "Camera 1", "2-2.3", 0x04B4, 0x00C3),
    usb_row("Pano cam left boot", "Camera 1 boot", "1-2.3", 0x04B4, 0x00F3),
    usb_row("Pano cam back", "Camera 4", "2-2.1.1", 0x04B4, 0x00C3),
    usb_row("Pano cam back boot", "Camera 4 boot", "1-2.1.1", 0x04B4, 0x00F3),
    usb_row("Pano cam right", "Camera 5", "2-2.1.2", 0x04B4, 0x00C3),
    usb_row("Pano cam right boot", "Camera 5 boot", "1-2.1.2", 0x04B4, 0x00F3),
    usb_row("vo cam left", "Camera 2", "2-3.1", 0x04B4, 0x00C3),
    usb_row("vo cam left boot", "Camera 2 boot", "1-3.1", 0x04B4, 0x00F3),
    usb_row("vo cam right", "Camera 3", "2-3.2", 0x04B4, 0x00C3),
    usb_row("vo cam right boot", "Camera 3 boot", "1-3.2", 0x04B4, 0x00F3),
    usb_row("eth head", "1-4.1", 0x0424, 0x9E00),
    usb_row("MPMU", "1-4.2", 0x0483, 0x5742),
    usb_row("carrierboard Boot", "carrierboardBoot", "1-4.3", 0x0483, 0x5747),
    usb_row("carrierboard DFU", "carrierboardDFU", "1-4.3", 0x0483, 0xDF11),
    usb_row("carrierboard App", "carrierboardApp", "1-4.3", 0x0483, 0x5746),
    usb_row("IMU", "1-4.4", 0x0403, 0x6001),
    usb_row("Touch", "1-1", 0x0712, 0x0009),
    usb_row("Wifi/BT", "Wifi_Bluetooth", "1-10", 0x8087, 0x0AAA),
    usb_row("storage external", "SSD external", "2-1", 0x04E8, 0x4001),
    usb_row("USB 3.0 Hub 1", "2-2", 0x0451, 0x8140),
    usb_row("USB 3.0 Hub 2", "2-2.1", 0x0451, 0x8140),
    usb_row("USB 3.0 Hub 3", "USB 3.0 Hub 2", "2-3", 0x0451, 0x8140),
    usb_row("USB 2.0 Hub 0", "1-4", 0x0424, 0x2514),
    usb_row("USB 3.0/2.0 Hub 1", "1-2", 0x0451, 0x8142),
    usb_row("USB 3.0/2.0 Hub 2", "1-2.1", 0x0451, 0x8142),
};

// One scanner only; it differs from the KTA rows in its last value.
const eth_dict ETH_DEV_DICT{
    eth_row("Scanner top", "laser_horiz", "192.168.158.245", "192.168.1.201", "2368", "eth_head", "192.168.158.2"),
};

// Same boards and versions as P4; only the model and BIOS strings differ.
const version_dict VERSION_DICT{
    {"NUC_Model", "NUC11TNBi7"},
    {"BIOS_Version", "TNTGL357.0071.2023.0130.1120"},
    board_row("MPMU", {"5.01"}, {"1.09", "1.10"}),
    board_row("carrier board", {"4.01"}, {"1.08", "1.09"}),
};

// Six, one for each camera designation in the USB tree, boot rows aside.
const config_dict CONFIG_DICT{{"expected_cam_num", 6}};

}  // namespace modules::defines::P3
