#pragma once

#include "modules/defines/tables.h"

// Trolleys (R3 and R6) and every device the other models do not take. No version table.
namespace modules::defines::R6 {

extern const usb_dict USB_DEV_DICT;
extern const eth_dict ETH_DEV_DICT;
extern const config_dict CONFIG_DICT;

}  // namespace modules::defines::R6
