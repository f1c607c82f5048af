#pragma once

// The update of one record: its download (download.h), the installation steps that put the staged
// file in place (replace_bin, save_bin), the recovery before a scan of the local store, and which
// executables are being updated. What it reports on its way is in update_report.h; the handlers of
// the cells' presses and of "update all" are in update_handlers.h.

#include <QCoro/QCoroTask>

#include "autorun/download.h"
#include "autorun/update_report.h"

namespace autorun {

class devtool;

// The tool's update runs (at most one per executable runs at a time).
[[nodiscard]] bool update_runs(const devtool& tool);
// The same, saying so in the log when it does.
[[nodiscard]] bool update_of_runs(const devtool& tool);

// What the refresh calls before every scan of the local store: puts right what an interrupted update
// left (a kill or power cut), for every update the journal names and nothing else. Returns the count
// of repairs. A quit stops a long repair (the hash of a large tool) and leaves its entry for the
// next start.
[[nodiscard]] QCoro::Task<int> recover_before_local_scan();

}  // namespace autorun
