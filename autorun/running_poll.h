#pragma once

// The running-state poll: the name of every tool that runs is drawn green.

namespace autorun {

// The running-state poll: asks every record whether its tool runs and colours its cell; runs again
// after 1000 ms, for as long as the launcher runs.
void check_tools_status();
inline constexpr int CHECK_TOOLS_STATUS_ms = 1000;
}  // namespace autorun
