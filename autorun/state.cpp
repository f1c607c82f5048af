/*
 * Holds the launcher's process-wide values: the upper-case host name and the device identity, both
 * set at load, and the repository hosts, read from the current settings on every call. The
 * statistics URL is built once and the logger is made on first use. load() creates the logger,
 * then turns on verbose output.
 */
#include "autorun/state.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <sys/utsname.h>

#include "modules/settings.h"

namespace autorun {
namespace {

std::string upper_node_name() {
    utsname name{};
    // On failure the name is empty instead of an exception, because a throw during static
    // initialisation ends the program.
    if (::uname(&name) != 0) {
        return {};
    }
    std::string host = name.nodename;
    // The cast to unsigned char is needed because a negative char passed to toupper is undefined.
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::toupper(c); });
    return host;
}

}  // namespace

// Defined in this order on purpose: one translation unit initialises in order of definition.
const std::string HOSTNAME = upper_node_name();
modules::defines::DeviceData device_data;

const std::string& INTERNAL_NEXUS_URL() {
    return modules::settings::current().internal_nexus_host;
}

const std::string& PUBLIC_NEXUS_URL() {
    return modules::settings::current().public_nexus_host;
}

const std::string& STATISTIC_SERVER() {
    static const std::string url = [] {
        const auto host = modules::settings::split_host_port(modules::settings::current().statistic_server_host, 8888);
        return fmt::format("http://{}:{}", host.host, host.port);
    }();
    return url;
}

const modules::setup_logging::logger_ptr& log() {
    static const auto logger =
        modules::setup_logging::attach_to_default_logger(modules::setup_logging::MAIN_MODULE_NAME);
    return logger;
}

void load() {
    (void)log();
    modules::setup_logging::set_default_logger_verbosity(true);
}

}  // namespace autorun
