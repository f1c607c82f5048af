/*
 * Version-9 Ethernet, version and configuration tables; the USB tree is D8's, brought in by the
 * header.
 */
#include "modules/defines/D9.h"

namespace modules::defines::D9 {

const eth_dict ETH_DEV_DICT{
    eth_row("Scanner top", "laser_horiz", "192.168.158.245", "192.168.1.201", "2368", "eth_head", "192.168.158.1"),
    eth_row("Scanner bot", "laser_vert", "192.168.157.245", "192.168.1.201", "2369", "eth_body", "192.168.157.1"),
};

// Besides the two boards, plain pairs fix the computer model and BIOS version strings.
const version_dict VERSION_DICT{
    {"NUC_Model", "NUC8i7BEH"},
    {"BIOS_Version", "FNCML357.0052.2021.0409.1144"},
    board_row("PMU", {"4.02"}, {"1.07"}),
    board_row("StreamCtrl", {"2.02"}, {"1.04", "1.08"}),
};

const config_dict CONFIG_DICT{{"expected_cam_num", 4}};

}  // namespace modules::defines::D9
