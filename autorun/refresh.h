#pragma once

namespace autorun {

// Takes the view down for a submitted login, keeping page and branch, and refreshes after 500 ms;
// deferred like any other trigger while a refresh or an update runs.
void take_down_view_for_login();

}  // namespace autorun
