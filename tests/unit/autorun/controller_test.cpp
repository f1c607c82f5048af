/*
 * Checks three behaviours of the controller. Only one controller can exist at a time, and
 * launcher() reaches it while it lives. page_complete reports, through the page_completed signal,
 * whether the page controls are hidden and what the page label says. The cells' map keeps its
 * records alive until the cells are cleared or the view is taken down. Each controller lives on
 * the stack and is destroyed at the end of its scope or loop pass, so no two are alive at once.
 */
#include "autorun/controller.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "autorun/devtool.h"

namespace {

// Makes `count` records named tool_0, tool_1 and so on; a count of 0 or less gives an empty list.
std::vector<std::shared_ptr<autorun::devtool>> records(int count) {
    std::vector<std::shared_ptr<autorun::devtool>> made;
    for (int i = 0; i < count; ++i) {
        made.push_back(std::make_shared<autorun::devtool>("tool_" + std::to_string(i)));
    }
    return made;
}

// With no controller alive, launcher() throws std::logic_error and launcher_if_any() answers
// nullptr. The inner braces end the controller, so the last check sees none again.
TEST(Controller, OneAtATime_AndNoneOnceItHasGone) {
    EXPECT_EQ(autorun::launcher_if_any(), nullptr);
    EXPECT_THROW(static_cast<void>(autorun::launcher()), std::logic_error);
    {
        autorun::controller state;
        EXPECT_EQ(&autorun::launcher(), &state);
        EXPECT_THROW(autorun::controller second, std::logic_error);
        EXPECT_EQ(&autorun::launcher(), &state) << "a refused second one leaves the first in place";
    }
    EXPECT_EQ(autorun::launcher_if_any(), nullptr);
}

// The page controls and the page label follow the list that is shown; a list that fits one page
// hides them and brings the page back to the first.
TEST(Controller, PageComplete_LabelsThePageOfTheShownList) {
    // With twelve records to a page, 13 records make two pages. In the case {5, 1} the start page
    // lies past the only page: five records fit one page, so the controls hide and the page
    // returns to 0, yet the label still shows the old page as 2/1.
    const struct {
        int records;
        int page;
        bool hidden;
        const char* label;
        int page_after;
    } cases[] = {
        {0, 0, true, "page: 1/0", 0},   {12, 0, true, "page: 1/1", 0},  {13, 0, false, "page: 1/2", 0},
        {13, 1, false, "page: 2/2", 1}, {30, 2, false, "page: 3/3", 2}, {5, 1, true, "page: 2/1", 0},
    };
    for (const auto& c : cases) {
        // A fresh controller for each case; a second one alive at the same time would throw.
        autorun::controller state;
        state.tools = records(c.records);
        state.current_tool_page = c.page;
        std::vector<std::pair<bool, std::string>> completed;
        QObject::connect(&state, &autorun::controller::page_completed, [&](bool hidden, const QString& label) {
            completed.emplace_back(hidden, label.toStdString());
        });
        state.page_complete();
        ASSERT_EQ(completed.size(), 1U) << c.records;
        EXPECT_EQ(completed[0].first, c.hidden) << c.records;
        EXPECT_EQ(completed[0].second, c.label) << c.records;
        EXPECT_EQ(state.current_tool_page, c.page_after) << c.records;
    }
}

// The cells' map holds the records it shows, so a take-down that empties the list does not leave a
// cell pointing at a freed record; shown() answers for the map, not for the list.
TEST(Controller, CellsMap_KeepsItsRecordsAndGoesWithATakeDown) {
    autorun::controller state;
    state.tools = records(3);
    std::vector<std::string> events;
    QObject::connect(&state, &autorun::controller::cell_added,
                     [&](const autorun::devtool* tool, autorun::cell_position place) {
                         events.push_back(tool->name + "@" + std::to_string(place.column));
                     });
    QObject::connect(&state, &autorun::controller::cells_cleared, [&] { events.emplace_back("cleared"); });
    QObject::connect(&state, &autorun::controller::view_taken_down, [&] { events.emplace_back("down"); });

    // The weak_ptr watches the first record without owning it, so expired() turns true only when
    // the last owner lets go.
    const std::weak_ptr<autorun::devtool> first = state.tools[0];
    state.add_cell(state.tools[0], {.column = 0, .row = 6});
    state.add_cell(state.tools[2], {.column = 1, .row = 6});
    EXPECT_TRUE(state.shown(*state.tools[0]));
    EXPECT_FALSE(state.shown(*state.tools[1]));
    state.tools.clear();
    EXPECT_FALSE(first.expired()) << "the shown record lives while its cell does";
    state.clear_cells();
    EXPECT_TRUE(first.expired());
    EXPECT_TRUE(state.element_list.empty());

    state.tools = records(2);
    state.add_cell(state.tools[1], {.column = 2, .row = 6});
    // take_down empties both the list and the map and emits view_taken_down. The event list shows
    // that it does not emit cells_cleared, which clear_cells does.
    state.take_down();
    EXPECT_TRUE(state.tools.empty());
    EXPECT_TRUE(state.element_list.empty());
    EXPECT_EQ(events, (std::vector<std::string>{"tool_0@0", "tool_2@1", "cleared", "tool_1@2", "down"}));
}

}  // namespace
