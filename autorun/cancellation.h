#pragma once

// The exception a wait ends with when the launcher quits.

#include <stdexcept>

namespace autorun {

// A wait that ended because the launcher is quitting (EXIT, window close, SIGTERM or SIGHUP end
// every running event loop). It is no failure: whoever meets it applies nothing more and returns,
// and nothing logs it as an error.
class operation_cancelled : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace autorun
