// eth_dev is plain data; this file keeps the usb_dev/eth_dev pair symmetric in the build.
#include "modules/eth_dev.h"
