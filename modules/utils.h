#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/ranges.h>
#include <sys/types.h>

#include "modules/setup_logging.h"

namespace modules::utils {

[[nodiscard]] const setup_logging::logger_ptr& log();

inline constexpr const char* BRELMOR_SOUND_TEST_FILES[] = {"shutter2_D10.wav", "shutter2.wav", "horn_D10.wav",
                                                           "horn.wav"};
// Host of the default mail relay ("name" or "name:port"), from the installation settings.
[[nodiscard]] std::string BRELMOR_MAIL_SERVER();

// ---- command runner -------------------------------------------------------------------------
// A command line run through /bin/sh -c. Returns standard output on status 0; otherwise logs the
// failure text (DEBUG with may_fail, WARNING otherwise) and returns it with return_error, or
// nothing. A command that cannot be started ends the process with status 1.
std::optional<std::string> exec_cmd(const std::string& commandline, bool sudo = false, bool may_fail = false,
                                    bool return_error = false);
// An argument vector, program first, looked up on the search path; never through a shell.
std::optional<std::string> exec_cmd(const std::vector<std::string>& argv, bool sudo = false, bool may_fail = false,
                                    bool return_error = false);

class timeout_error : public std::runtime_error {
public:
    timeout_error() : std::runtime_error("") {}
};

[[nodiscard]] bool ensure_sudo(std::optional<double> timeout = std::nullopt);

// ---- time and version information -------------------------------------------------------------
// A number that is not a time within time_t's range (not finite, too large) throws
// std::invalid_argument.
[[nodiscard]] std::string timestamp_to_string(double unix_ts, bool get_filename_std_format = false,
                                              const std::string& format = "%d.%m.%Y %H:%M:%S");
// A text must hold a whole decimal number (white space around it allowed); throws otherwise.
[[nodiscard]] std::string timestamp_to_string(const std::string& unix_ts, bool get_filename_std_format = false,
                                              const std::string& format = "%d.%m.%Y %H:%M:%S");

// The section's content, or nothing for a non-ELF file, a missing section or broken headers.
// A file that cannot be opened throws std::runtime_error.
[[nodiscard]] std::optional<std::string> dump_elf_binary_section(const std::string& path,
                                                                 const std::string& section_name);
[[nodiscard]] std::optional<std::string> get_binary_version(const std::string& path);
[[nodiscard]] std::optional<std::string> get_binary_branch(const std::string& path);
[[nodiscard]] std::optional<std::string> get_binary_timestamp(const std::string& path);
[[nodiscard]] std::string simplify_version(const std::string& version);

// The path by which the running program was started (its first command-line argument).
[[nodiscard]] std::string own_program_path();
[[nodiscard]] std::string get_tool_version(const std::string& tool_path = own_program_path());
[[nodiscard]] std::string get_tool_branch(const std::string& tool_path = own_program_path());
[[nodiscard]] std::string get_tool_timestamp(const std::string& tool_path = own_program_path());
[[nodiscard]] std::string get_tool_full_version(const std::string& tool_path = own_program_path());

void hide_on_screen_keyboard(bool hide = true);

// ---- file copy and process helpers ---------------------------------------------------------------
void dd_copy(const std::string& src, const std::string& dest, bool no_cache = false, const std::string& arg = "");

// The exit statuses of the two commands of a copy (minus the signal number when one ended it).
struct dd_copy_result {
    int dd_status = 0;
    int chmod_status = 0;
    [[nodiscard]] bool ok() const { return dd_status == 0 && chmod_status == 0; }
};
// dd_copy for a caller that must know whether the copy worked: the same commands and the same log
// records, and the two exit statuses.
[[nodiscard]] dd_copy_result dd_copy_status(const std::string& src, const std::string& dest, bool no_cache = false,
                                            const std::string& arg = "");

// Throws std::invalid_argument for an empty function object.
[[nodiscard]] bool wait_for(const std::function<bool()>& function, double timeout_s, double loop_delay = 0.01);

[[nodiscard]] bool check_pid_running(pid_t pid);

// hard_timeout(time_s)(name, f) gives a function with f's arguments and result that throws
// timeout_error after a call that took longer than time_s. Nothing interrupts the call: it always
// runs to its end, and a failure of its own goes to the caller unchanged. C++ functions carry no
// name, so the wrapper takes the name to report.
void report_hard_timeout(const std::string& name);
void report_timeit(const std::string& name, const std::string& arguments, double seconds);

class hard_timeout {
public:
    explicit hard_timeout(double time_s = 10.0) : time_s_(time_s) {}

    template <typename F>
    auto operator()(std::string name, F function) const {
        return [time_s = time_s_, name = std::move(name), function = std::move(function)](auto&&... args) {
            auto start = std::chrono::steady_clock::now();
            auto check = [&] {
                std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
                if (took.count() >= time_s) {
                    report_hard_timeout(name);
                    throw timeout_error();
                }
            };
            if constexpr (std::is_void_v<decltype(function(std::forward<decltype(args)>(args)...))>) {
                function(std::forward<decltype(args)>(args)...);
                check();
            } else {
                auto result = function(std::forward<decltype(args)>(args)...);
                check();
                return result;
            }
        };
    }

private:
    double time_s_;
};

// timeit(name, f): after each call logs at DEBUG
// "Function <name>(<arguments>) {} Took <seconds> seconds" with four decimals.
template <typename F>
auto timeit(std::string name, F function) {
    return [name = std::move(name), function = std::move(function)](auto&&... args) {
        std::string arguments = fmt::format("{}", fmt::join(std::forward_as_tuple(args...), ", "));
        auto start = std::chrono::steady_clock::now();
        auto report = [&] {
            std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            report_timeit(name, arguments, took.count());
        };
        if constexpr (std::is_void_v<decltype(function(std::forward<decltype(args)>(args)...))>) {
            function(std::forward<decltype(args)>(args)...);
            report();
        } else {
            auto result = function(std::forward<decltype(args)>(args)...);
            report();
            return result;
        }
    };
}

// Strict UTF-8: no overlong forms, no surrogate halves, nothing beyond U+10FFFF.
[[nodiscard]] bool is_valid_utf8(const std::string& text);

// Quotes a value for /bin/sh the usual way: unchanged when it holds only safe characters,
// otherwise in single quotes with every single quote written as '\'' (close, escaped quote, reopen).
[[nodiscard]] std::string shell_quote(const std::string& value);

}  // namespace modules::utils
