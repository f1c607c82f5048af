#pragma once

#include "modules/defines/tables.h"

// Test boxes: the KTA part and the PRQ part side by side. No configuration table.
namespace modules::defines::TESTBOX {

extern const usb_dict USB_DEV_DICT;
extern const eth_dict ETH_DEV_DICT;
extern const version_dict VERSION_DICT;

}  // namespace modules::defines::TESTBOX
