#include "modules/setup_logging.h"
