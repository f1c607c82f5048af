/*
 * Maps the records onto pages of MAX_GRID_LAYOUT cells in three columns, starting at grid row 6,
 * and derives the page label, whether each page button acts, and an installed executable's status
 * from the record count and the current page.
 */
#include "autorun/page_model.h"

#include <fmt/format.h>

#include "autorun/devtool.h"
#include "autorun/state.h"

namespace autorun {

std::optional<cell_position> position_on_page(std::size_t index, int page) {
    if (page < 0 || index / MAX_GRID_LAYOUT != static_cast<std::size_t>(page)) {
        return std::nullopt;
    }
    // The slot within the page sets the cell: slot 4, for example, gives column 4 % 3 = 1 and row
    // 6 + 4 / 3 = 7.
    const int q = static_cast<int>(index % MAX_GRID_LAYOUT);
    return cell_position{.column = q % 3, .row = 6 + q / 3};
}

int page_count(std::size_t records) {
    return static_cast<int>((records + MAX_GRID_LAYOUT - 1) / MAX_GRID_LAYOUT);
}

std::string page_label_text(int page, std::size_t records) {
    return fmt::format("page: {}/{}", page + 1, page_count(records));
}

bool next_page_allowed(int page, std::size_t records) {
    // The next page exists only when the records shown up to this page's end, (page + 1) pages'
    // worth, are fewer than all records.
    return static_cast<std::size_t>(page + 1) * MAX_GRID_LAYOUT < records;
}

bool last_page_allowed(int page) {
    return page > 0;
}

bool page_controls_hidden(std::size_t records) {
    return records <= static_cast<std::size_t>(MAX_GRID_LAYOUT);
}

std::string installed_status(std::int64_t local_unix_ts, std::int64_t unix_ts) {
    return local_unix_ts < unix_ts ? STATUS_UPDATE : STATUS_OK;
}

std::vector<std::shared_ptr<devtool>> make_tool_records(const std::vector<std::string>& names) {
    std::vector<std::shared_ptr<devtool>> records;
    for (const std::string& name : names) {
        // An empty name is not skipped: only a non-empty name with a trailing slash is.
        if (!name.empty() && name.back() == '/') {
            continue;
        }
        records.push_back(std::make_shared<devtool>(name));
    }
    return records;
}

}  // namespace autorun
