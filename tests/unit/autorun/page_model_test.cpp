// The page model, the statuses, the visibility filter and the branch menu's entries: pure
// functions, no window.

#include "autorun/page_model.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "autorun/branch_menu.h"
#include "autorun/devtool.h"
#include "autorun/refresh.h"

namespace {

using autorun::cell_position;

// Presses "next ->" and "<- last" the way the handlers decide, on a list of `records`.
struct pager {
    // Length of the list the pages are taken from; page 0 is the first page.
    std::size_t records;
    int page = 0;
    // Moves on only when next_page_allowed agrees, so a press on the last page leaves the page as
    // it is.
    void next() {
        if (autorun::next_page_allowed(page, records)) {
            ++page;
        }
    }
    // Goes back only when last_page_allowed agrees; the table shows that a press on page 0 changes
    // nothing.
    void last() {
        if (autorun::last_page_allowed(page)) {
            --page;
        }
    }
    // Indices, in list order, of the records that position_on_page places on the current page.
    [[nodiscard]] std::vector<std::size_t> shown() const {
        std::vector<std::size_t> indices;
        for (std::size_t i = 0; i < records; ++i) {
            if (autorun::position_on_page(i, page)) {
                indices.push_back(i);
            }
        }
        return indices;
    }
};

// Indices from `from` up to but not including `to`; empty when from is not below to.
std::vector<std::size_t> range(std::size_t from, std::size_t to) {
    std::vector<std::size_t> r;
    for (std::size_t i = from; i < to; ++i) {
        r.push_back(i);
    }
    return r;
}

// Twelve cells to a page, three to a row, from row 6. Index 8 on page 0 goes to row 6 + 8 / 3 = 8
// and column 8 % 3 = 2. Index 12 opens page 1 at {0, 6}, and an index asked for on a page that is
// not its own gets no position.
TEST(PageModel, PositionsFillRowsSixToNineLeftToRight) {
    const struct {
        std::size_t index;
        int page;
        std::optional<cell_position> expected;
    } table[] = {
        {0, 0, cell_position{0, 6}},  {2, 0, cell_position{2, 6}},  {3, 0, cell_position{0, 7}},
        {8, 0, cell_position{2, 8}},  {11, 0, cell_position{2, 9}}, {12, 0, std::nullopt},
        {12, 1, cell_position{0, 6}}, {24, 2, cell_position{0, 6}}, {5, 1, std::nullopt},
    };
    for (const auto& c : table) {
        EXPECT_EQ(autorun::position_on_page(c.index, c.page), c.expected) << c.index << " on " << c.page;
    }
}

// Each row runs five steps: the start, then next, next, last, last. With 25 records the pages hold
// 12, 12 and 1, so the second next shows only record 24. With 13 records the second next stays on
// 2/2.
TEST(PageModel, PagesAndPressesFor0_12_13_25Records) {
    const struct {
        std::size_t records;
        int pages;
        bool hidden;
        std::vector<std::string> labels;  // page label after each of: start, next, next, last, last
        std::vector<std::vector<std::size_t>> shown;
    } table[] = {
        {0, 0, true, {"page: 1/0", "page: 1/0", "page: 1/0", "page: 1/0", "page: 1/0"}, {{}, {}, {}, {}, {}}},
        {12,
         1,
         true,
         {"page: 1/1", "page: 1/1", "page: 1/1", "page: 1/1", "page: 1/1"},
         {range(0, 12), range(0, 12), range(0, 12), range(0, 12), range(0, 12)}},
        {13,
         2,
         false,
         {"page: 1/2", "page: 2/2", "page: 2/2", "page: 1/2", "page: 1/2"},
         {range(0, 12), {12}, {12}, range(0, 12), range(0, 12)}},
        {25,
         3,
         false,
         {"page: 1/3", "page: 2/3", "page: 3/3", "page: 2/3", "page: 1/3"},
         {range(0, 12), range(12, 24), {24}, range(12, 24), range(0, 12)}},
    };
    for (const auto& c : table) {
        EXPECT_EQ(autorun::page_count(c.records), c.pages) << c.records;
        EXPECT_EQ(autorun::page_controls_hidden(c.records), c.hidden) << c.records;
        pager p{c.records};
        // Member pointers let one loop replay a fixed series of presses; nullptr stands for the
        // start, which is checked before any press.
        const std::vector<void (pager::*)()> presses{nullptr, &pager::next, &pager::next, &pager::last, &pager::last};
        for (std::size_t step = 0; step < presses.size(); ++step) {
            if (presses[step] != nullptr) {
                (p.*presses[step])();
            }
            EXPECT_EQ(autorun::page_label_text(p.page, c.records), c.labels[step]) << c.records << " step " << step;
            EXPECT_EQ(p.shown(), c.shown[step]) << c.records << " step " << step;
        }
    }
}

// Only a local time strictly older than the remote one gives "update"; a remote time of 0 gives
// "ok" whatever the local time is.
TEST(Statuses, OlderInWholeSecondsIsUpdate_UnknownRemoteTimeIsOk) {
    const struct {
        std::int64_t local, remote;
        const char* expected;
    } table[] = {
        {1709644028, 1709644029, "update"},
        {1709644029, 1709644029, "ok"},
        {1709644030, 1709644029, "ok"},
        {1709644029, 0, "ok"},  // offline: never "update"
    };
    for (const auto& c : table) {
        EXPECT_EQ(autorun::installed_status(c.local, c.remote), c.expected) << c.local << " " << c.remote;
    }
}

TEST(Records, OnePerName_NoneForANameEndingInSlash) {
    // Each duplicate name gets its own record, in input order.
    const auto records = autorun::make_tool_records({"a", "b/", "a", "c"});
    std::vector<std::string> names;
    for (const auto& record : records) {
        names.push_back(record->name);
        EXPECT_EQ(record->status, "new");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"a", "a", "c"}));
}

TEST(VisibilityFilter, KeepsTheRecordsMeantForTheDeviceInOrder) {
    std::vector<std::shared_ptr<autorun::devtool>> list;
    for (const auto& [name, visible] :
         std::vector<std::pair<std::string, bool>>{{"a", true}, {"b", false}, {"c", true}, {"d", false}}) {
        list.push_back(std::make_shared<autorun::devtool>(name));
        list.back()->device_visible = visible;
    }
    // The kept entries are the same shared pointers as in the given list, compared by identity,
    // not copies of the records.
    const auto kept = autorun::_select_visible_tools(list);
    ASSERT_EQ(kept.size(), 2U);
    EXPECT_EQ(kept[0], list[0]);
    EXPECT_EQ(kept[1], list[2]);
    EXPECT_EQ(list.size(), 4U) << "a new list; the given one stays";
}

TEST(BranchMenu, LastThirteenPullRequestsHighestNumberFirst_OrOfflineFolders) {
    // Twenty pull requests, oldest first; numbers not in time order.
    std::vector<std::pair<std::string, std::string>> online;
    for (int i = 0; i < 20; ++i) {
        // Since 7 and 20 share no factor, (i * 7) % 20 + 100 hits each number from 100 to 119 once
        // but out of order: i = 1 gives 107 and i = 3 gives 101.
        const int number = (i * 7) % 20 + 100;
        online.emplace_back(std::to_string(number) + "/", std::to_string(number) + "/ : title " + std::to_string(i));
    }
    // Online, the entries come from the last thirteen pull requests, indices 7 to 19, sorted by
    // number highest first; the folder "999" does not appear.
    const auto entries = autorun::branch_menu_pull_requests(online, {"999"}, false);
    ASSERT_EQ(entries.size(), 13U);
    std::vector<int> numbers;
    for (std::size_t i = 7; i < 20; ++i) {
        numbers.push_back(std::stoi(online[i].first));
    }
    std::sort(numbers.rbegin(), numbers.rend());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].substr(0, entries[i].find('/')), std::to_string(numbers[i])) << i;
        EXPECT_NE(entries[i].find("/ : title "), std::string::npos);
    }

    // Offline, only folder names made wholly of digits are kept, written as number plus "/" and
    // highest first. The online list plays no part in the result.
    EXPECT_EQ(autorun::branch_menu_pull_requests(online, {"7", "12", "tmp", "", "1x"}, true),
              (std::vector<std::string>{"12/", "7/"}));
    EXPECT_TRUE(autorun::branch_menu_pull_requests({}, {}, false).empty());
}

}  // namespace
