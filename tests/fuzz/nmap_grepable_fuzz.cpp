// nmap's grepable output ("-oG"), whose host names come from name servers: the addresses listed up
// without a name. For short texts the hand matcher must find what the regular expression it replaced
// finds.

#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "modules/net_utils.h"

#include "fuzz_support.h"

namespace {

std::vector<std::string> with_regular_expression(const std::string& output) {
    static const std::regex host_up(R"(Host: (\S*?) \(\)\tStatus: Up)");
    std::vector<std::string> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (std::smatch match; std::regex_search(line, match, host_up)) {
            found.push_back(match[1].str());
        }
    }
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    const auto found = modules::net_utils::hosts_up_in_grepable(output);
    for (const auto& address : found) {
        FUZZ_CHECK(address.find_first_of(" \t\n\v\f\r") == std::string::npos, address);
    }
    if (size <= 512) {
        FUZZ_CHECK(found == with_regular_expression(output), output);
    }
    return 0;
}
