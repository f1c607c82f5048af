#include "modules/defines/Q4.h"

namespace modules::defines::Q4 {

const eth_dict ETH_DEV_DICT{
    eth_row("Scanner top", "laser_horiz", "192.168.158.245", "192.168.1.201", "2368", "eth_head", "192.168.158.2"),
};

// Q4 ships with either computer make; both models and their BIOS versions are accepted.
const version_dict VERSION_DICT{
    {"NUC_Model", "NUC13ANBi7"},
    {"NUC_Model_ASUS", "NUC13ANB-M"},
    {"BIOS_Version", "ANRPL357.0032.2024.0411.1047"},
    {"BIOS_Version_ASUS", "ANRPL357.0032.2024.0411.1047"},
    board_row("MPMU", {"5.01"}, {"1.09", "1.10"}),
    board_row("carrier board", {"4.01"}, {"1.08", "1.09"}),
};

const config_dict CONFIG_DICT{{"expected_cam_num", 6}};

}  // namespace modules::defines::Q4
