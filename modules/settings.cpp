#include "modules/settings.h"
