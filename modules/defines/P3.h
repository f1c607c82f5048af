/*
 * Declares the P3 USB, Ethernet, version and configuration tables, all defined in P3.cpp.
 */
#pragma once

#include "modules/defines/tables.h"

// PRQ devices P3.
namespace modules::defines::P3 {

extern const usb_dict USB_DEV_DICT;
extern const eth_dict ETH_DEV_DICT;
extern const version_dict VERSION_DICT;
extern const config_dict CONFIG_DICT;

}  // namespace modules::defines::P3
