#pragma once

namespace autorun {

// Appends one row per running tool to the usage statistics file; run every 5000 ms.
void append_csv_user_statistic_log();
// Sends the usage statistics file to the statistics server; the last step of an online refresh.
void upload_csv_user_statistic_log();

}  // namespace autorun
