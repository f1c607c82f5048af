#pragma once

#include "modules/defines/tables.h"

// KTA devices of version 6 (and any KTA version without tables of its own).
namespace modules::defines::D6 {

extern const usb_dict USB_DEV_DICT;
extern const eth_dict ETH_DEV_DICT;
extern const version_dict VERSION_DICT;
extern const config_dict CONFIG_DICT;

}  // namespace modules::defines::D6
