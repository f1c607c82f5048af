#include "autorun/update_engine.h"

#include <fmt/format.h>

#include "autorun/state.h"

namespace autorun {

// Entry points for the cells; the downloads and installs behind them are not built yet.

void download_callback(const std::string& tool_name) {
    LOG_DEBUG(log(), fmt::format("download_callback called for {}", tool_name));
}

void force_download_callback(const std::string& tool_name) {
    LOG_DEBUG(log(), fmt::format("force_download_callback called for {}", tool_name));
}

void run_tool_callback(const std::string& tool_name) {
    LOG_DEBUG(log(), fmt::format("run_tool_callback called for {}", tool_name));
}

void update_all() {
    LOG_DEBUG(log(), "update_all called");
}

}  // namespace autorun
