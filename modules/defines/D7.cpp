/*
 * Version-7 Ethernet, version and configuration tables; the USB table is version 6's, brought in
 * by the header's using-declaration.
 */
#include "modules/defines/D7.h"

namespace modules::defines::D7 {

const eth_dict ETH_DEV_DICT{
    eth_row("Scanner top", "laser_horiz", "192.168.158.245", "192.168.1.201", "2368", "eth_head", "192.168.158.1"),
    eth_row("Scanner bot", "laser_vert", "192.168.157.245", "192.168.1.201", "2369", "eth_body", "192.168.157.1"),
};

// Same boards as D8, with older version strings.
const version_dict VERSION_DICT{
    board_row("PMU", {"4.00"}, {"1.05", "1.06"}),
    board_row("StreamCtrl", {"1.02"}, {"1.03", "1.08"}),
};

const config_dict CONFIG_DICT{{"expected_cam_num", 4}};

}  // namespace modules::defines::D7
