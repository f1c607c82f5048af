#pragma once

#include <map>
#include <string>

namespace modules {

// Terminal colour codes for level names and a few coloured messages; COLOR_BIND maps seven of
// them to the GUI toolkit's colour names.
struct bcolors final {
    static constexpr const char* HEADER = "\x1b[95m";
    static constexpr const char* OKBLUE = "\x1b[94m";
    static constexpr const char* OKGREEN = "\x1b[38;5;100m";
    static constexpr const char* OK = "\x1b[38;5;34m";
    static constexpr const char* WARNING = "\x1b[38;5;202m";
    static constexpr const char* FAIL = "\x1b[91m";
    static constexpr const char* ENDC = "\x1b[0m";
    static constexpr const char* BOLD = "\x1b[1m";
    static constexpr const char* UNDERLINE = "\x1b[4m";
    static constexpr const char* GREEN_L = "\x1b[32m";
    static constexpr const char* YELLOW = "\x1b[33m";

    static const std::map<std::string, std::string>& COLOR_BIND() {
        static const std::map<std::string, std::string> bind{
            {OKBLUE, "blue"}, {OKGREEN, "green"}, {OK, "green"},       {WARNING, "orange"},
            {FAIL, "red"},    {GREEN_L, "green"}, {YELLOW, "yellow3"},
        };
        return bind;
    }
};

}  // namespace modules
