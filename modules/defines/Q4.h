#pragma once

#include "modules/defines/P4.h"
#include "modules/defines/tables.h"

// PRQ devices Q4: the USB tree of P4.
namespace modules::defines::Q4 {

using P4::USB_DEV_DICT;
extern const eth_dict ETH_DEV_DICT;
extern const version_dict VERSION_DICT;
extern const config_dict CONFIG_DICT;

}  // namespace modules::defines::Q4
