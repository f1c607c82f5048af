#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace modules::setup_logging {

using logger_ptr = std::shared_ptr<spdlog::logger>;

inline constexpr const char* DEFAULT_LOGGER_NAME = "devtools_logger";
// The entry module's logger name and the first entry of MAIN_TOOL_NAME_LIST.
inline constexpr const char* MAIN_MODULE_NAME = "main_tool";
inline constexpr std::uintmax_t MAX_LOG_FILE_SIZE_B = 100000000;
inline constexpr int MAX_AMOUNT_BACKUP_LOG_FILES = 5;

// Loggers whose last name component contains one of these reach the console in its normal form.
[[nodiscard]] std::vector<std::string>& MAIN_TOOL_NAME_LIST();
// Path of the current run's log file; empty until set-up has run.
[[nodiscard]] std::string LOG_PATH();

// Seams of set-up; a real program leaves them all at their defaults.
struct setup_options {
    std::optional<std::string> log_dir;       // must end in "/"; absent: /tmp/<tool>/log/
    std::optional<std::string> program_path;  // absent: the process's own command-line name
    std::optional<bool> from_terminal;        // absent: running_from_terminal()
    std::optional<std::string> host_name;     // absent: the machine's node name
    std::string media_root = "/media";
    std::FILE* console = stderr;
    std::uintmax_t max_file_size_b = MAX_LOG_FILE_SIZE_B;
    bool install_hooks = true;
};

// Configures the logger `name` once and returns it. Throws std::runtime_error when the log
// directory or file cannot be made (the program must not start without its log).
logger_ptr get_default_logger(const std::string& name = DEFAULT_LOGGER_NAME, const setup_options& options = {});

// The default logger, set up on first use with the real defaults.
[[nodiscard]] logger_ptr CUSTOM_LOGGER();

// "devtools_logger.<module_name>": created on the first request, the same logger afterwards.
// Its records go to the default logger's handlers.
[[nodiscard]] logger_ptr attach_to_default_logger(const std::string& module_name);

void set_default_logger_verbosity(bool verbose);

// true when `tty -s` exits with 0, that is when standard input is a terminal.
[[nodiscard]] bool running_from_terminal();

// Copies the current log file into `final_log_dir` (created with its parents).
void copy_log_on_exit(const std::string& final_log_dir);

// The level name as printed, colour codes included ("CRITICAL" stays plain).
[[nodiscard]] std::string level_name(spdlog::level::level_enum level);

// The text appended below a message for a failure: kind, message and nested failures.
[[nodiscard]] std::string failure_trace(std::exception_ptr failure);

// Logs "Uncaught exception" with the failure's trace at ERROR on `logger`.
void _exception_catch(const logger_ptr& logger, std::exception_ptr failure);

// Called by the launcher's application object for every exception that escapes a GUI handler;
// the event loop goes on afterwards.
void gui_exception_hook(std::exception_ptr failure);

// Logs one record with the caller's source line (the verbose console shows it).
void emit_record(const logger_ptr& logger, spdlog::source_loc where, spdlog::level::level_enum level,
                 std::string_view message);

}  // namespace modules::setup_logging

#define DT_LOG_AT(logger, level, message)  \
    ::modules::setup_logging::emit_record( \
        (logger), ::spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)}, (level), (message))
#define LOG_DEBUG(logger, message) DT_LOG_AT(logger, ::spdlog::level::debug, message)
#define LOG_INFO(logger, message) DT_LOG_AT(logger, ::spdlog::level::info, message)
#define LOG_WARNING(logger, message) DT_LOG_AT(logger, ::spdlog::level::warn, message)
#define LOG_ERROR(logger, message) DT_LOG_AT(logger, ::spdlog::level::err, message)
#define LOG_CRITICAL(logger, message) DT_LOG_AT(logger, ::spdlog::level::critical, message)
// An ERROR record that carries the failure being handled; use inside a catch block.
#define LOG_EXCEPTION(logger, message)      \
    DT_LOG_AT(logger, ::spdlog::level::err, \
              std::string(message) + "\n" + ::modules::setup_logging::failure_trace(std::current_exception()))
