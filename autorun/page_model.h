#pragma once

// The page model and the statuses: plain functions of the records, with no window.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace autorun {

class devtool;

struct cell_position {
    int column = 0;
    int row = 0;
    bool operator==(const cell_position&) const = default;
};

// Where record `index` goes when `page` is shown; none when it is on another page.
[[nodiscard]] std::optional<cell_position> position_on_page(std::size_t index, int page);
// Pages for `records` records: records / MAX_GRID_LAYOUT rounded up.
[[nodiscard]] int page_count(std::size_t records);
// "page: <page + 1>/<page_count>"
[[nodiscard]] std::string page_label_text(int page, std::size_t records);
// Whether "next ->" and "<- last" act on `page`.
[[nodiscard]] bool next_page_allowed(int page, std::size_t records);
[[nodiscard]] bool last_page_allowed(int page);
// The page controls are hidden (and the page reset) with this many records or fewer.
[[nodiscard]] bool page_controls_hidden(std::size_t records);
// A found executable's status: "update" when it is older in whole seconds than the server's copy,
// "ok" otherwise (also when the server's time is unknown, 0).
[[nodiscard]] std::string installed_status(std::int64_t local_unix_ts, std::int64_t unix_ts);

// One new record per name, in order; a name that ends with "/" gets none.
[[nodiscard]] std::vector<std::shared_ptr<devtool>> make_tool_records(const std::vector<std::string>& names);

}  // namespace autorun
