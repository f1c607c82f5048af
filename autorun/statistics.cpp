#include "autorun/statistics.h"

#include "autorun/state.h"

namespace autorun {

// Entry points of the usage statistics; the record and its upload are not built yet.

void append_csv_user_statistic_log() {
    LOG_DEBUG(log(), "append_csv_user_statistic_log called");
}

void upload_csv_user_statistic_log() {
    LOG_DEBUG(log(), "upload_csv_user_statistic_log called");
}

}  // namespace autorun
