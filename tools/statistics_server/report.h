#pragma once

// The usage report: each tool's running time per day for a period, optionally of one host, as an
// HTML page with a bar chart the server draws itself (SVG) and as CSV.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store.h"

namespace statistics_server {

// The longest period one report covers, to keep the page and its chart of bounded size.
inline constexpr int MAX_REPORT_DAYS = 366;
// The period shown when none is asked for: this many days up to today.
inline constexpr int DEFAULT_REPORT_DAYS = 7;
// Figures (rows of day and tool) on one page of the report or of its CSV; more go on later pages.
inline constexpr std::size_t MAX_REPORT_ROWS = 5000;
// Host names the page offers to choose from; any other is typed into the field.
inline constexpr std::size_t MAX_LISTED_HOSTS = 100;

struct report_period {
    std::chrono::sys_days first;
    std::chrono::sys_days last;
    std::optional<std::string> hostname;
    std::size_t page = 1;  // of MAX_REPORT_ROWS figures each, from 1
};

// What the page says beyond its own figures.
struct report_extent {
    bool more_pages = false;
    std::size_t hosts = 0;                   // hosts known in all
    std::optional<long long> total_seconds;  // of the whole period; the page's figures when not given
};

// "YYYY-MM-DD" of a day, and back; nothing for any other text or an impossible date.
[[nodiscard]] std::string day_text(std::chrono::sys_days day);
[[nodiscard]] std::optional<std::chrono::sys_days> parse_day(std::string_view text);

// The period from the query values `from`, `to`, `host` and `page` (empty: not given). Without
// `to` it ends `today`; without `from` it begins DEFAULT_REPORT_DAYS - 1 days before its end.
// Returns the reason for a 400 reply when a date is malformed, the period reversed, too long or
// ending after tomorrow (a device's local date may be a day ahead of the server's), or the page
// not a number from 1.
[[nodiscard]] std::variant<report_period, std::string> report_period_from(const std::string& from,
                                                                          const std::string& to,
                                                                          const std::string& host,
                                                                          std::chrono::sys_days today,
                                                                          const std::string& page = {});
// The query of the period's page `page`.
[[nodiscard]] std::string page_query(const report_period& period, std::size_t page);

// Text made safe for HTML element content and attribute values.
[[nodiscard]] std::string html_escape(std::string_view text);
// A query value with everything but unreserved characters percent-encoded.
[[nodiscard]] std::string url_encode(std::string_view text);
// Seconds as H:MM:SS.
[[nodiscard]] std::string duration_text(long long seconds);

// The page: form, chart and table; linear in the figures, the tools and the days. `hostnames` are
// offered in the host field (at most MAX_LISTED_HOSTS of them are given).
[[nodiscard]] std::string report_html(const report_period& period, const std::vector<day_figure>& figures,
                                      const std::vector<std::string>& hostnames, const report_extent& extent = {});
// "day,tool,running_seconds" and one row per figure, CR LF row ends. A cell that a spreadsheet
// would take for a formula (it begins with =, +, -, @, a tab or CR) gets a leading "'".
[[nodiscard]] std::string report_csv(const std::vector<day_figure>& figures);
// One CSV field: quoted only when it holds a comma, a quote, CR or LF.
[[nodiscard]] std::string csv_field(std::string_view text);

}  // namespace statistics_server
