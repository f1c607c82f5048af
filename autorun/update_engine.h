#pragma once

#include <string>

namespace autorun {

// Handlers of the cells' presses and of "update all". `tool_name` is a display name, compared with
// the records' `fullname`.
void download_callback(const std::string& tool_name);
void force_download_callback(const std::string& tool_name);
void run_tool_callback(const std::string& tool_name);
void update_all();

}  // namespace autorun
