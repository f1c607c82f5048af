/*
 * Builds the default logger with its handlers aimed at a per-test folder, and reads back what they
 * wrote. The constructor empties the folder, fills the setup options and keeps the returned
 * logger. file_text then reads the whole file at LOG_PATH(), and read_stream returns what a
 * console stream received, so tests compare exact bytes.
 */
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "modules/setup_logging.h"

namespace test_support {

// Points the default logger at a fresh directory (and, if given, a console stream) so that a
// test reads back exactly what the handlers wrote, layout and colour codes included.
class log_file_capture {
public:
    explicit log_file_capture(const std::string& name, bool from_terminal = false, std::FILE* console = stderr,
                              std::uintmax_t max_file_size_b = modules::setup_logging::MAX_LOG_FILE_SIZE_B) {
        dir_ = std::filesystem::path(DEVTOOLS_TEST_WORK_DIR) / ("log_" + name);
        // Emptying the folder first keeps lines from an earlier run under the same name out of
        // what the test reads.
        std::filesystem::remove_all(dir_);
        modules::setup_logging::setup_options options;
        options.log_dir = dir_.string() + "/";
        options.from_terminal = from_terminal;
        options.console = console;
        options.host_name = "box1";
        options.max_file_size_b = max_file_size_b;
        options.install_hooks = false;
        logger_ = modules::setup_logging::get_default_logger(modules::setup_logging::DEFAULT_LOGGER_NAME, options);
    }

    [[nodiscard]] std::string file_text() const {
        // Binary mode hands back the bytes as written, escape codes and line endings included.
        std::ifstream in(modules::setup_logging::LOG_PATH(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
    [[nodiscard]] const modules::setup_logging::logger_ptr& logger() const { return logger_; }

private:
    std::filesystem::path dir_;
    modules::setup_logging::logger_ptr logger_;
};

inline std::string read_stream(std::FILE* stream) {
    // Flushing moves buffered output into the stream and rewinding reads from its start, so the
    // stream must be readable and positionable, such as a temporary file.
    std::fflush(stream);
    std::rewind(stream);
    std::string text;
    char buffer[4096];
    // fread returns 0 at end of stream, which ends the loop; each pass appends only the n bytes
    // actually read.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, stream)) > 0;) {
        text.append(buffer, n);
    }
    return text;
}

}  // namespace test_support
