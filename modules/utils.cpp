#include "modules/utils.h"
