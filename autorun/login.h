#pragma once

namespace autorun {

// The title label's press: opens the login dialog.
void get_nexus_login_and_pass();

}  // namespace autorun
