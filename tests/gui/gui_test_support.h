#pragma once

// Shared by the in-process GUI tests: the launcher's own application object and the run's log.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "modules/setup_logging.h"

#include "autorun/application.h"

namespace gui_test {

// The application object of the launcher for the whole test program. It is destroyed when the
// tests end, not among the exit handlers, where Qt's own globals may be gone already.
class application_environment final : public testing::Environment {
public:
    void SetUp() override { app = std::make_unique<autorun::launcher_application>(argc, argv); }
    void TearDown() override { app.reset(); }

    static inline std::unique_ptr<autorun::launcher_application> app;

private:
    int argc = 1;
    char name[9] = "gui_test";
    char* argv[2] = {name, nullptr};
};

// gtest owns the environment.
inline testing::Environment* const registered_application =
    testing::AddGlobalTestEnvironment(new application_environment);

inline autorun::launcher_application& application() {
    return *application_environment::app;
}

// Where the log of this run ends now; pass it to log_since() to read what came after.
inline std::uintmax_t log_mark() {
    static_cast<void>(modules::setup_logging::CUSTOM_LOGGER());
    std::error_code error;
    const auto size = std::filesystem::file_size(modules::setup_logging::LOG_PATH(), error);
    return error ? 0 : size;
}

inline std::string log_since(std::uintmax_t mark) {
    std::ifstream in(modules::setup_logging::LOG_PATH(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(mark));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace gui_test
