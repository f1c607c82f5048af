#include "autorun/login.h"

#include "autorun/state.h"

namespace autorun {

// Entry point of the title label; the dialog behind it is not built yet.
void get_nexus_login_and_pass() {
    LOG_DEBUG(log(), "get_nexus_login_and_pass called");
}

}  // namespace autorun
