// Shared by the fuzz targets: one entry function per target, quiet logs, a scratch file, and a check
// that ends the run like a crash so that the fuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

#include "modules/setup_logging.h"

namespace fuzz_support {

// A broken promise of the code under test: reported and ended like a crash.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz check failed: %s: %.*s\n", what,
                 static_cast<int>(detail.size() > 400 ? 400 : detail.size()), detail.data());
    std::abort();
}

#define FUZZ_CHECK(condition, detail)                 \
    do {                                              \
        if (!(condition)) {                           \
            ::fuzz_support::fail(#condition, detail); \
        }                                             \
    } while (false)

// This process's scratch folder below $TMPDIR, removed when the process ends normally (the fuzzer
// ends without it, so scripts/fuzz points $TMPDIR into its build folder).
inline const std::string& scratch_dir() {
    struct folder {
        std::string path =
            (std::filesystem::temp_directory_path() / ("devtools_fuzz_" + std::to_string(::getpid()))).string();
        folder() { std::filesystem::create_directories(path); }
        ~folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const folder made;
    return made.path;
}

// The default logger goes to a scratch folder without console, and the given module loggers are
// switched off: millions of records per minute would measure the disk, not the parser.
inline void quiet_logging(std::initializer_list<modules::setup_logging::logger_ptr> loggers) {
    modules::setup_logging::setup_options options;
    options.log_dir = scratch_dir() + "/log/";
    options.from_terminal = false;
    options.console = nullptr;
    options.install_hooks = false;
    static_cast<void>(modules::setup_logging::get_default_logger(modules::setup_logging::DEFAULT_LOGGER_NAME, options));
    for (const auto& logger : loggers) {
        logger->set_level(spdlog::level::off);
    }
}

// A file of this process that holds the input: for the code that reads files by path.
class scratch_file final {
public:
    explicit scratch_file(const std::string& name) : path_(scratch_dir() + "/" + name) {}
    scratch_file(const scratch_file&) = delete;
    scratch_file& operator=(const scratch_file&) = delete;

    const std::string& write(const unsigned char* data, std::size_t size) const {
        std::FILE* file = std::fopen(path_.c_str(), "wb");
        if (file == nullptr) {
            fail("cannot write the scratch file", path_);
        }
        if (size > 0 && std::fwrite(data, 1, size, file) != size) {
            fail("cannot write the scratch file", path_);
        }
        std::fclose(file);
        return path_;
    }
    [[nodiscard]] const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace fuzz_support
