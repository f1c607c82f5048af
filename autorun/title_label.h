#pragma once

// The title label, which doubles as the login button while the internal server is not reachable.

#include <optional>
#include <string>

namespace autorun {

// Text of the title label; unset until the label is made.
inline std::optional<std::string> label_text;

// The title label, made once: "DevTools updater", with "\nLOGIN" when the internal server is not
// reachable; its press opens the login dialog.
void update_label();

}  // namespace autorun