#pragma once

#include "modules/defines/D6.h"
#include "modules/defines/tables.h"

// KTA devices of version 7: the USB tree of version 6.
namespace modules::defines::D7 {

using D6::USB_DEV_DICT;
extern const eth_dict ETH_DEV_DICT;
extern const version_dict VERSION_DICT;
extern const config_dict CONFIG_DICT;

}  // namespace modules::defines::D7
