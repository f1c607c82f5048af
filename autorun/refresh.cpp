#include "autorun/refresh.h"

#include "autorun/state.h"

namespace autorun {

// Entry point for the login; the refresh behind it is not built yet.
void take_down_view_for_login() {
    LOG_DEBUG(log(), "take_down_view_for_login called");
}

}  // namespace autorun
