// The crash-reporter start-up step, in a file of its own: every program of the family runs it first,
// also the small ones that use nothing else of the library.

#include <exception>
#include <fstream>
#include <string>

#include <sys/prctl.h>

#include "modules/small_utils.h"

namespace modules::utils {

bool install_crash_reporter_hook(const std::string& core_pattern_file) {
    std::ifstream file(core_pattern_file);
    std::string pattern;
    if (!file || !std::getline(file, pattern) || pattern.empty() || pattern.front() != '|') {
        return false;
    }
    // The reporter receives the core dump of an aborted process; make sure it may be written, and
    // have uncaught failures print their kind before the abort.
    prctl(PR_SET_DUMPABLE, 1);
    std::set_terminate(__gnu_cxx::__verbose_terminate_handler);
    return true;
}

}  // namespace modules::utils
