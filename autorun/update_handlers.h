#pragma once

// The handlers of the cells' presses and of "update all", as jobs (the cells start them with
// start_job). `tool_name` is a display name, compared with the records' `fullname`. A failed update
// ends the handler and passes its update_error on, to the job's top, which logs it as an uncaught
// failure; a quit ends them quietly and starts nothing new: no tool, no next update, no exec.

#include <string>

#include <QCoro/QCoroTask>

namespace autorun {

[[nodiscard]] QCoro::Task<> download_callback(std::string tool_name);
[[nodiscard]] QCoro::Task<> force_download_callback(std::string tool_name);
[[nodiscard]] QCoro::Task<> run_tool_callback(std::string tool_name);
[[nodiscard]] QCoro::Task<> update_all();

}  // namespace autorun
