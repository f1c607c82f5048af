/*
 * P4 tables, whose USB tree Q4 also uses: six cameras, each with a normal row on bus 2 and a boot
 * row on bus 3. Panorama cameras sit under 2-1 and boot under 3-6, the USB 3.0/2.0 Hub 1;
 * visual-odometry cameras sit under 2-2 and boot under 3-7, Hub 2. The carrier board's three rows
 * share 3-5.3 and differ by product ID. Both touch rows share 3-1 with separate designations, so
 * both models are listed at that place. USB 2.0 Hub 0 carries the same IDs as the USB 3.0/2.0
 * hubs.
 */
#include "modules/defines/P4.h"

namespace modules::defines::P4 {

// Cameras are numbered differently from P3: the front panorama camera is "Camera 1" and the
// visual-odometry cameras count on their own. The two touch products are two screen models.
const usb_dict USB_DEV_DICT{
    usb_row("Pano cam front", "Camera 1", "2-1.4", 0x04B4, 0x00C3),
    usb_row("Pano cam front boot", "Camera 1 boot", "3-6.4", 0x04B4, 0x00F3),
    usb_row("Pano cam left", "Camera 0", "2-1.3", 0x04B4, 0x00C3),
    usb_row("Pano cam left boot", "Camera 0 boot", "3-6.3", 0x04B4, 0x00F3),
    usb_row("Pano cam back", "Camera 3", "2-1.2", 0x04B4, 0x00C3),
    usb_row("Pano cam back boot", "Camera 3 boot", "3-6.2", 0x04B4, 0x00F3),
    usb_row("Pano cam right", "Camera 2", "2-1.1", 0x04B4, 0x00C3),
    usb_row("Pano cam right boot", "Camera 2 boot", "3-6.1", 0x04B4, 0x00F3),
    usb_row("vo cam left", "VO Camera 0", "2-2.1", 0x04B4, 0x00C3),
    usb_row("vo cam left boot", "VO Camera 0 boot", "3-7.1", 0x04B4, 0x00F3),
    usb_row("vo cam right", "VO Camera 1", "2-2.2", 0x04B4, 0x00C3),
    usb_row("vo cam right boot", "VO Camera 1 boot", "3-7.2", 0x04B4, 0x00F3),
    usb_row("eth head", "3-5.1", 0x0424, 0x7500),
    usb_row("MPMU", "3-5.2", 0x0483, 0x5743),
    usb_row("carrierboard Boot", "carrierboardBoot", "3-5.3", 0x0483, 0x5747),
    usb_row("carrierboard DFU", "carrierboardDFU", "3-5.3", 0x0483, 0xDF11),
    usb_row("carrierboard App", "carrierboardApp", "3-5.3", 0x0483, 0x5746),
    usb_row("IMU", "3-5.4", 0x0403, 0x6001),
    usb_row("Touch WS1", "Touch WS Model 9", "3-1", 0x0712, 0x0009),
    usb_row("Touch WS2", "Touch WS Model A", "3-1", 0x0712, 0x000A),
    usb_row("Wifi/BT", "Wifi_Bluetooth", "3-10", 0x8087, 0x0033),
    usb_row("storage external", "SSD external", "2-4", 0x1005, 0xB168),
    usb_row("USB 3.0 Hub 1", "2-1", 0x0451, 0x8240),
    usb_row("USB 3.0 Hub 2", "2-2", 0x0451, 0x8240),
    usb_row("USB 3.0 Hub 3", "USB 3.0 Hub 2", "2-3", 0x0451, 0x8240),
    usb_row("USB 2.0 Hub 0", "3-5", 0x0451, 0x8242),
    usb_row("USB 3.0/2.0 Hub 1", "3-6", 0x0451, 0x8242),
    usb_row("USB 3.0/2.0 Hub 2", "3-7", 0x0451, 0x8242),
};

// Identical to P3's scanner row.
const eth_dict ETH_DEV_DICT{
    eth_row("Scanner top", "laser_horiz", "192.168.158.245", "192.168.1.201", "2368", "eth_head", "192.168.158.2"),
};

// Same boards and versions as P3; the model and BIOS strings differ.
const version_dict VERSION_DICT{
    {"NUC_Model", "NUC13ANKi7"},
    {"BIOS_Version", "ANRPL357.0026.2023.0314.1458"},
    board_row("MPMU", {"5.01"}, {"1.09", "1.10"}),
    board_row("carrier board", {"4.01"}, {"1.08", "1.09"}),
};

// Six, one for each non-boot camera designation.
const config_dict CONFIG_DICT{{"expected_cam_num", 6}};

}  // namespace modules::defines::P4
