#pragma once

#include "modules/defines/D8.h"
#include "modules/defines/tables.h"

// KTA devices of version 9: the USB tree of version 8.
namespace modules::defines::D9 {

using D8::USB_DEV_DICT;
extern const eth_dict ETH_DEV_DICT;
extern const version_dict VERSION_DICT;
extern const config_dict CONFIG_DICT;

}  // namespace modules::defines::D9
