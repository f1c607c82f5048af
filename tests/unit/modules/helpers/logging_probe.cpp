// A program that sets up logging like any tool of the family and then does one thing, so that
// tests can watch what happens at process level: exit actions, the uncaught-failure hook and a
// command that cannot be started.
//
// logging_probe <program path> <media root> <action>
//   action "log":     writes one record and exits normally
//   action "throw":   lets a failure escape main
//   action "missing": runs a program that does not exist through exec_cmd
//   action "sudo":    runs "true" through exec_cmd with sudo and prints "returned"
//   action "setup_again_throw": sets up a second time, then lets a failure escape main
#include <cstdio>
#include <stdexcept>
#include <string>

#include "modules/setup_logging.h"
#include "modules/utils.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: logging_probe <program path> <media root> <action>\n");
        return 2;
    }
    modules::setup_logging::setup_options options;
    options.program_path = argv[1];
    options.media_root = argv[2];
    options.from_terminal = false;
    auto logger = modules::setup_logging::get_default_logger(modules::setup_logging::DEFAULT_LOGGER_NAME, options);
    std::printf("log path: %s\n", modules::setup_logging::LOG_PATH().c_str());
    std::fflush(stdout);
    LOG_INFO(logger, "probe started");

    std::string action = argv[3];
    if (action == "throw") {
        throw std::runtime_error("probe failure");
    }
    if (action == "setup_again_throw") {
        static_cast<void>(
            modules::setup_logging::get_default_logger(modules::setup_logging::DEFAULT_LOGGER_NAME, options));
        std::printf("second log path: %s\n", modules::setup_logging::LOG_PATH().c_str());
        std::fflush(stdout);
        throw std::runtime_error("probe failure");
    }
    if (action == "sudo") {
        static_cast<void>(modules::utils::exec_cmd(std::string("true"), true));
        std::printf("returned\n");
        return 0;
    }
    if (action == "missing") {
        static_cast<void>(modules::utils::exec_cmd(std::vector<std::string>{"no-such-program-for-the-probe"}));
        return 0;
    }
    return 0;
}
