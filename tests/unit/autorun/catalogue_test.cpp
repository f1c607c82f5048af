// The catalogue documents without network or widgets: pull-request list, offline list, description
// application, HTTP dates and the basic authentication header.

#include "autorun/catalogue.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "modules/gui/tk_utils.h"

#include "autorun/branch.h"
#include "autorun/devtool.h"
#include "autorun/repository_client.h"
#include "autorun/state.h"

#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Records of the launcher's logger while the object lives.
class captured_log final : public test_support::log_capture {
public:
    using record = test_support::log_record;
    // Collects the launcher logger's records for the object's lifetime; at picks the messages of
    // one level.
    captured_log() : log_capture(autorun::log()) {}
    [[nodiscard]] std::vector<std::string> at(spdlog::level::level_enum level) const { return messages(level); }
};

// Keeps only the first member of each pair, the folder key such as "9/".
std::vector<std::string> values(const std::vector<autorun::pull_request_pair>& pairs) {
    std::vector<std::string> result;
    for (const auto& pair : pairs) {
        result.push_back(pair.first);
    }
    return result;
}

// Sets TZ and calls tzset so that local-time conversions use the given zone. The destructor puts
// the old value back, or unsets TZ when it had none.
class local_time_zone final {
public:
    explicit local_time_zone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            old_ = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~local_time_zone() {
        if (old_.empty()) {
            unsetenv("TZ");
        } else {
            setenv("TZ", old_.c_str(), 1);
        }
        tzset();
    }
    // Copies are forbidden so that only one object restores TZ.
    local_time_zone(const local_time_zone&) = delete;
    local_time_zone& operator=(const local_time_zone&) = delete;

private:
    std::string old_;
};

// Sorting is by update time, earliest first, and stable: 9 (2023) leads, 3 and 4 share a time and
// keep their document order, and 7 comes last. The second member reads "N/ : title".
TEST(Catalogue, PullRequests_OrderedByUpdateTime_EqualTimesKeepDocumentOrder) {
    const json metadata = json::parse(R"({"pull_requests": [
        {"number": 7, "title": "late", "update_at": "2024-05-01T10:00:00Z"},
        {"number": 3, "title": "first of a tie", "update_at": "2024-01-02T03:04:05Z"},
        {"number": 9, "title": "early", "update_at": "2023-12-31T23:59:59Z"},
        {"number": 4, "title": "second of a tie", "update_at": "2024-01-02T03:04:05Z"}]})");

    const auto pairs = autorun::pull_requests_in_metadata(metadata);

    EXPECT_EQ(values(pairs), (std::vector<std::string>{"9/", "3/", "4/", "7/"}));
    EXPECT_EQ(pairs[1].second, "3/ : first of a tie");
}

// The entry without update_at ends the list. Only 2 and 1 before it are kept and sorted to 1/, 2/;
// entry 6 after it is dropped. The cause is logged at debug level, with no error.
TEST(Catalogue, PullRequests_MissingUpdateTime_EndsTheListWithDebugMessage) {
    const json metadata = json::parse(R"({"pull_requests": [
        {"number": 2, "title": "b", "update_at": "2024-02-01T00:00:00Z"},
        {"number": 1, "title": "a", "update_at": "2024-01-01T00:00:00Z"},
        {"number": 5, "title": "no time"},
        {"number": 6, "title": "after", "update_at": "2020-01-01T00:00:00Z"}]})");
    captured_log log;

    const auto pairs = autorun::pull_requests_in_metadata(metadata);

    EXPECT_EQ(values(pairs), (std::vector<std::string>{"1/", "2/"}));
    EXPECT_EQ(log.at(spdlog::level::debug), (std::vector<std::string>{"metadata_json doesn't have pull_requests key"}));
    EXPECT_TRUE(log.at(spdlog::level::err).empty());
}

// A time with a space in place of "T" is an error: reading stops there with one error message.
// "2/" is kept, and entry 1 after it is lost.
TEST(Catalogue, PullRequests_TimeInAnotherForm_EndsTheListWithError) {
    const json metadata = json::parse(R"({"pull_requests": [
        {"number": 2, "title": "b", "update_at": "2024-02-01T00:00:00Z"},
        {"number": 3, "title": "c", "update_at": "2024-02-01 00:00:00"},
        {"number": 1, "title": "a", "update_at": "2020-01-01T00:00:00Z"}]})");
    captured_log log;

    const auto pairs = autorun::pull_requests_in_metadata(metadata);

    EXPECT_EQ(values(pairs), (std::vector<std::string>{"2/"}));
    const auto errors = log.at(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].rfind("Unknown error when getting pull-requests from metadata file: ", 0), 0U) << errors[0];
}

TEST(Catalogue, PullRequestTime_IsReadAsLocalTime) {
    const local_time_zone berlin("Europe/Berlin");
    // 14:07:09 in Berlin in winter is 13:07:09 UTC; the "Z" is matched as a letter only.
    EXPECT_EQ(autorun::pull_request_time_key("2024-03-05T14:07:09Z"), 1709644029);
    // An impossible date such as 30 February throws instead of rolling over into March.
    EXPECT_THROW(static_cast<void>(autorun::pull_request_time_key("2024-02-30T00:00:00Z")), std::invalid_argument);
    EXPECT_THROW(static_cast<void>(autorun::pull_request_time_key("2024-03-05T14:07:09")), std::invalid_argument);
    // Month, day, hours, minutes and seconds are two digits each.
    for (const char* other_form : {"2024-3-05T14:07:09Z", "2024-03-5T14:07:09Z", "2024-03-05T4:07:09Z",
                                   "2024-03-05T14:7:09Z", "2024-03-05T14:07:9Z"}) {
        EXPECT_THROW(static_cast<void>(autorun::pull_request_time_key(other_form)), std::invalid_argument)
            << other_form;
    }
}

// An object in place of an array gives an empty list and one error with the shared prefix. No
// debug message is logged, so this is not the missing-key path.
TEST(Catalogue, PullRequests_NotAList_IsAnUnknownError) {
    const json metadata = json::parse(R"({"pull_requests": {"first": {"number": 1, "title": "a",
        "update_at": "2024-01-01T00:00:00Z"}}})");
    captured_log log;

    EXPECT_TRUE(autorun::pull_requests_in_metadata(metadata).empty());

    const auto errors = log.at(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].rfind("Unknown error when getting pull-requests from metadata file: ", 0), 0U) << errors[0];
    EXPECT_TRUE(log.at(spdlog::level::debug).empty());
}

// The name is the single component after the branch path. A match need not start at the path's
// beginning: "raw/develop/./toolA", "xdevelop/toolA" and "pull-requests/112/toolB" all give a
// name. Deeper paths, icon files and empty last components give none.
TEST(Catalogue, ToolNames_LastComponentAfterTheBranchPath) {
    struct {
        const char* branch;
        const char* path;
        std::vector<std::string> names;
    } cases[] = {
        {"develop", "raw/develop/./toolA", {"toolA"}},
        {"develop", "develop/toolA", {"toolA"}},
        {"develop", "xdevelop/toolA", {"toolA"}},
        {"develop", "develop/desktop_icons/toolA.ico", {}},
        {"develop", "develop/desc", {"desc"}},
        {"develop", "develop/", {}},
        {"develop", "develop", {}},
        {"develop", "/toolA", {}},
        {"develop", "develop/tool\nwith break", {"tool\nwith break"}},
        {"12/", "pull-requests/12/toolB", {"toolB"}},
        {"12/ : Fix the scanner", "pull-requests/112/toolB", {"toolB"}},
        {"12/", "pull-requests/12/sub/toolB", {}},
        {"12/", "pull-requests/13/toolB", {}},
    };
    for (const auto& c : cases) {
        // The same path sits under the develop key and under pull request 12, so both kinds of
        // branch find it.
        const json metadata = {
            {"develop", {{"has_artifacts", true}, {"list_of_files", {c.path}}}},
            {"pull_requests", {{{"number", 12}, {"has_artifacts", true}, {"list_of_files", {c.path}}}}}};
        // Turns, for example, "12/" into the path pull-requests/12, passed on with the name.
        const auto branch = autorun::branch_from_name(c.branch);
        EXPECT_EQ(autorun::tool_names_in_metadata(metadata, branch.name, branch.path), c.names)
            << c.branch << " " << c.path;
    }
}

// A name of 50,000 characters overflowed the stack of the regular-expression matcher.
TEST(Catalogue, ToolNames_LongLastComponent) {
    // 1 << 20 is 1,048,576 characters, far beyond the length that once overflowed.
    const std::string name(1 << 20, 'n');
    const json metadata = {{"develop", {{"has_artifacts", true}, {"list_of_files", {"develop/" + name}}}}};
    EXPECT_EQ(autorun::tool_names_in_metadata(metadata, "develop", "develop"), std::vector<std::string>{name});
}

std::string nested(std::size_t depth, const std::string& inner) {
    // For example, nested(2, "4") gives "[[4]]".
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// A pull request's number and title must be a text or a number: a nested value is a structural
// mismatch that ends the list at that entry (its dump overflowed the stack), and a number that is not
// whole would become another folder below dist/.
TEST(Catalogue, PullRequests_NumberAndTitleMustBePlainValues) {
    // A valid first entry, always kept as "1/", precedes each case's entry.
    const std::string first = R"({"number": 1, "title": "a", "update_at": "2024-01-01T00:00:00Z"})";
    struct {
        std::string entry;
        std::vector<std::string> values;
    } cases[] = {
        {R"({"number": 2, "title": 7, "update_at": "2024-02-01T00:00:00Z"})", {"1/", "2/"}},
        {R"({"number": "3", "title": "text number", "update_at": "2024-02-01T00:00:00Z"})", {"1/", "3/"}},
        {R"({"number": )" + nested(100000, "4") + R"(, "title": "b", "update_at": "2024-02-01T00:00:00Z"})", {"1/"}},
        {R"({"number": 5, "title": )" + nested(100000, "\"c\"") + R"(, "update_at": "2024-02-01T00:00:00Z"})", {"1/"}},
        {R"({"number": "../../../../tmp/evil", "title": "d", "update_at": "2024-02-01T00:00:00Z"})", {"1/"}},
        {R"({"number": 6.5, "title": "e", "update_at": "2024-02-01T00:00:00Z"})", {"1/"}},
        {R"({"number": -7, "title": "f", "update_at": "2024-02-01T00:00:00Z"})", {"1/", "-7/"}},
        {R"({"number": true, "title": "g", "update_at": "2024-02-01T00:00:00Z"})", {"1/"}},
        {R"({"number": 8, "title": null, "update_at": "2024-02-01T00:00:00Z"})", {"1/"}},
    };
    for (const auto& c : cases) {
        const json metadata =
            json::parse(R"({"pull_requests": [)" + first + "," + c.entry + R"(, {"number": 9, "title": "later",
                        "update_at": "2024-03-01T00:00:00Z"}]})");
        captured_log log;

        const auto pairs = autorun::pull_requests_in_metadata(metadata);

        // Two expected values mean the case's entry is accepted; then entry 9 follows it.
        // Otherwise the list ends at that entry with exactly one error. For example, a title of 7
        // is kept under "2/", while a number of 6.5 or true stops at "1/".
        const bool kept = c.values.size() == 2;
        std::vector<std::string> expected = c.values;
        if (kept) {
            expected.emplace_back("9/");
        }
        EXPECT_EQ(values(pairs), expected) << c.entry.substr(0, 80);
        const auto errors = log.at(spdlog::level::err);
        ASSERT_EQ(errors.size(), kept ? 0U : 1U) << c.entry.substr(0, 80);
        if (!kept) {
            EXPECT_EQ(errors[0].rfind("Unknown error when getting pull-requests from metadata file: ", 0), 0U)
                << errors[0];
            // A short message shows the 100,000-level value was not written into it.
            EXPECT_LT(errors[0].size(), 200U) << "the value is never dumped";
        }
    }
}

class OfflineList : public ::testing::Test {
protected:
    // Each test gets an empty folder offline/<test name> with a desktop_icons subfolder.
    void SetUp() override {
        base_ = fs::path(DEVTOOLS_TEST_WORK_DIR) / "offline" /
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(base_);
        fs::create_directories(base_ / "desktop_icons");
    }
    // Creates a one-byte file at a path relative to base_.
    void touch(const fs::path& file) const { std::ofstream(base_ / file) << "x"; }

    fs::path base_;
};

// A tool needs a file and desktop_icons/<name>.ico. no_icon, icon_only and the folder fall out,
// and so do the -backup and -update-version names despite their files. The link to zeta counts.
// Results are sorted.
TEST_F(OfflineList, ListsToolsWithExecutableAndIcon_Sorted) {
    for (const char* file : {"zeta", "alpha", "no_icon", "alpha-backup", "alpha-update-version",
                             "desktop_icons/zeta.ico", "desktop_icons/alpha.ico", "desktop_icons/icon_only.ico"}) {
        touch(file);
    }
    fs::create_directories(base_ / "folder");
    touch("desktop_icons/folder.ico");
    fs::create_symlink(base_ / "zeta", base_ / "linked");
    touch("desktop_icons/linked.ico");

    EXPECT_EQ(autorun::offline_tool_names(base_, false), (std::vector<std::string>{"alpha", "linked", "zeta"}));
}

// On master (true), autorun is listed from its icon alone, without any file of that name. Off
// master it is not listed.
TEST_F(OfflineList, OnMaster_ListsTheLauncherOnlyWithItsIcon) {
    touch("tool");
    touch("desktop_icons/tool.ico");
    EXPECT_EQ(autorun::offline_tool_names(base_, true), (std::vector<std::string>{"tool"}));

    touch("desktop_icons/autorun.ico");
    EXPECT_EQ(autorun::offline_tool_names(base_, true), (std::vector<std::string>{"autorun", "tool"}));
    EXPECT_EQ(autorun::offline_tool_names(base_, false), (std::vector<std::string>{"tool"}));
}

// Each self-referring link, whether a tool or an icon, is skipped with one warning, and the rest
// of the list is still built.
TEST_F(OfflineList, LinksThatLoop_AreSkippedWithAWarning) {
    for (const char* file : {"tool", "desktop_icons/tool.ico", "desktop_icons/loop.ico"}) {
        touch(file);
    }
    fs::create_symlink(base_ / "loop", base_ / "loop");
    fs::create_symlink(base_ / "desktop_icons/icon_loop.ico", base_ / "desktop_icons/icon_loop.ico");
    captured_log log;

    EXPECT_EQ(autorun::offline_tool_names(base_, false), (std::vector<std::string>{"tool"}));

    const auto warnings = log.at(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 2U);
    EXPECT_EQ(warnings[0], "Skipping " + (base_ / "loop").string() + ": Too many levels of symbolic links");
    EXPECT_EQ(warnings[1],
              "Skipping " + (base_ / "desktop_icons/icon_loop.ico").string() + ": Too many levels of symbolic links");
}

TEST_F(OfflineList, MissingFolder_IsPassedToTheCaller) {
    // A missing base folder throws instead of giving an empty list.
    EXPECT_THROW(static_cast<void>(autorun::offline_tool_names(base_ / "absent", false)), fs::filesystem_error);
}

// Device answers that record the order in which they were asked.
struct asked_device {
    // What each device predicate answers.
    bool kta = false, sorel = false, trolley = false, testbox = false;
    // Names of the predicates in the order they were called.
    std::vector<std::string> asked{};

    // The four predicates, in the order kta, sorel, trolley, testbox. Each records its name before
    // answering.
    autorun::device_family family() {
        return {[this] {
                    asked.emplace_back("kta");
                    return kta;
                },
                [this] {
                    asked.emplace_back("sorel");
                    return sorel;
                },
                [this] {
                    asked.emplace_back("trolley");
                    return trolley;
                },
                [this] {
                    asked.emplace_back("testbox");
                    return testbox;
                }};
    }
};

// Builds one entry keyed "tool" with fixed name and description and the given tags and on_master
// value.
json description_with(const json& device_visible, const json& on_master = true) {
    return {{"tool",
             {{"description", "Measures things"},
              {"name", "The Tool"},
              {"device_visible", device_visible},
              {"on_master", on_master}}}};
}

// The predicates are asked in order until one answers true for a device whose tag is listed.
// "KTA", "PRQ", "R6" and "Testbox" go with kta, sorel, trolley and testbox, and "all" asks none.
// Tags match exactly: "kta" and "Testbox " match nothing, so all four are asked and the tool stays
// hidden.
TEST(Description, DeviceTags_AskThePredicatesInOrderAndOnlyAsFarAsNeeded) {
    struct row {
        json tags;
        asked_device device;
        bool visible;
        std::vector<std::string> asked;
    };
    std::vector<row> rows = {
        {{"all"}, {}, true, {}},
        {{"KTA"}, {.kta = true}, true, {"kta"}},
        {{"PRQ"}, {.sorel = true}, true, {"kta", "sorel"}},
        {{"R6"}, {.trolley = true}, true, {"kta", "sorel", "trolley"}},
        {{"Testbox"}, {.testbox = true}, true, {"kta", "sorel", "trolley", "testbox"}},
        {{"Testbox"}, {.kta = true}, false, {"kta", "sorel", "trolley", "testbox"}},
        {{"KTA", "PRQ"}, {.sorel = true}, true, {"kta", "sorel"}},
        {{"kta", "Testbox "}, {.kta = true, .testbox = true}, false, {"kta", "sorel", "trolley", "testbox"}},
    };
    for (auto& r : rows) {
        autorun::devtool tool("tool");
        // A fresh record per row. Name and description are copied whether or not the tool ends up
        // visible.
        autorun::apply_description(tool, description_with(r.tags), r.device.family());
        EXPECT_EQ(tool.device_visible, r.visible) << r.tags.dump();
        EXPECT_EQ(r.device.asked, r.asked) << r.tags.dump();
        EXPECT_EQ(tool.fullname, "The Tool");
        EXPECT_EQ(tool.desc, "Measures things");
    }
}

TEST(Description, OnMaster_IsSetButNeverClearedAndUnknownNamesStayAsTheyWere) {
    asked_device device;
    autorun::devtool tool("tool");
    // on_master given as 1 counts as true; a later false leaves it set.
    autorun::apply_description(tool, description_with(json::array({"all"}), 1), device.family());
    EXPECT_TRUE(tool.visible_on_master);
    autorun::apply_description(tool, description_with(json::array({"all"}), false), device.family());
    EXPECT_TRUE(tool.visible_on_master);

    autorun::devtool stranger("stranger");
    // The description has no "stranger" entry, so every field keeps its default.
    autorun::apply_description(stranger, description_with(json::array({"all"})), device.family());
    EXPECT_EQ(stranger.fullname, "stranger");
    EXPECT_EQ(stranger.desc, "");
    EXPECT_FALSE(stranger.device_visible);
    EXPECT_FALSE(stranger.visible_on_master);
}

TEST(Description, IncompleteEntry_IsPassedToTheCallerAndChangesNothing) {
    json description = description_with(json::array({"all"}));
    description["tool"].erase("on_master");
    asked_device device;
    autorun::devtool tool("tool");
    // A missing on_master throws, and no field has changed. The entry is therefore read fully
    // before anything is assigned.
    EXPECT_THROW(autorun::apply_description(tool, description, device.family()), json::exception);
    EXPECT_EQ(tool.fullname, "tool");
    EXPECT_EQ(tool.desc, "");
    EXPECT_FALSE(tool.device_visible);
}

TEST(Description, LoadDescription_ReadsThePackagedDocumentAnewForEveryRecord) {
    const fs::path base = fs::path(DEVTOOLS_TEST_WORK_DIR) / "resources-base";
    const fs::path file = base / "resources/desc/description.json";
    fs::create_directories(file.parent_path());
    // Points resource lookup at the test folder, where resources/desc/description.json is written.
    modules::tk_utils::set_resource_base_directory(base.string());
    std::ofstream(file) << description_with(json::array({"all"})).dump();
    autorun::devtool first("tool");
    first.load_description();
    EXPECT_EQ(first.fullname, "The Tool");
    EXPECT_TRUE(first.device_visible);

    json changed = description_with(json::array({"all"}));
    changed["tool"]["name"] = "Renamed";
    std::ofstream(file, std::ios::trunc) << changed.dump();
    autorun::devtool second("tool");
    // The second record sees the new name, so the file is read again, not kept from the first
    // load.
    second.load_description();
    EXPECT_EQ(second.fullname, "Renamed");

    fs::remove(file);
    captured_log log;
    autorun::devtool third("tool");
    // With the file gone, the name stays as given and exactly one error is logged.
    third.load_description();
    EXPECT_EQ(third.fullname, "tool");
    EXPECT_EQ(log.at(spdlog::level::err), (std::vector<std::string>{"description file not found"}));
}

TEST(HttpDate, TheThreeFormsGiveTheSameInstant) {
    // 1709644029 is 2024-03-05 13:07:09 UTC. The comma form, the dashed form with a two-digit
    // year, and the form without a comma all give it. An unknown month gives nullopt.
    EXPECT_EQ(autorun::parse_http_date("Tue, 05 Mar 2024 13:07:09 GMT"), 1709644029);
    EXPECT_EQ(autorun::parse_http_date("Tuesday, 05-Mar-24 13:07:09 GMT"), 1709644029);
    EXPECT_EQ(autorun::parse_http_date("Tue Mar  5 13:07:09 2024"), 1709644029);
    EXPECT_EQ(autorun::parse_http_date("yesterday"), std::nullopt);
    EXPECT_EQ(autorun::parse_http_date("Tue, 05 Foo 2024 13:07:09 GMT"), std::nullopt);
}

TEST(HttpDate, ImpossibleDaysAndYearsOutside1970To9999AreUnreadable) {
    for (const char* unreadable :
         {"Sat, 31 Feb 2024 00:00:00 GMT", "Thu, 29 Feb 2023 00:00:00 GMT", "Thu, 31 Apr 2024 00:00:00 GMT",
          "Mon, 29 Feb 2100 00:00:00 GMT", "Sun Feb 30 10:00:00 2024", "Wed, 31 Dec 1969 23:59:59 GMT",
          "Fri, 01 Jan 10000 00:00:00 GMT", "Tue, 05 Mar 2147483647 13:07:09 GMT", "Tue Mar  5 13:07:09 99999999999",
          "Tue, +5 Mar 2024 13:07:09 GMT", "Tue, 005 Mar 2024 13:07:09 GMT"}) {
        // Days that do not exist in their month, years outside 1970 to 9999, a signed day and a
        // three-digit day all give nullopt.
        EXPECT_EQ(autorun::parse_http_date(unreadable), std::nullopt) << unreadable;
    }
    // Leap days in 2024 and 2000 are accepted, and the bounds give 0 and 253402300799.
    EXPECT_EQ(autorun::parse_http_date("Thu, 29 Feb 2024 00:00:00 GMT"), 1709164800);
    EXPECT_EQ(autorun::parse_http_date("Tue, 29 Feb 2000 00:00:00 GMT"), 951782400);
    EXPECT_EQ(autorun::parse_http_date("Thu, 01 Jan 1970 00:00:00 GMT"), 0);
    EXPECT_EQ(autorun::parse_http_date("Fri, 31 Dec 9999 23:59:59 GMT"), 253402300799);
    // The two-digit year "70" is read as 1970.
    EXPECT_EQ(autorun::parse_http_date("Thursday, 01-Jan-70 00:00:00 GMT"), 0);
}

TEST(RepositoryClient, BasicAuthorization_EncodesUserAndPasswordAsLatin1) {
    // "Aladdin:open sesame" from RFC 7617, and the Latin-1 bytes of "ü" (0xfc) and "ß" (0xdf).
    EXPECT_EQ(autorun::repository_client::basic_authorization({"Aladdin", "open sesame"}),
              QByteArray("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="));
    // UTF-8 input is converted to Latin-1 before encoding.
    EXPECT_EQ(autorun::repository_client::basic_authorization({"m\xc3\xbcller", "\xc3\x9f"}),
              "Basic " + QByteArray("m\xfcller:\xdf").toBase64());
    // A character outside Latin-1 throws credential_encoding_error instead of being replaced.
    EXPECT_THROW(static_cast<void>(autorun::repository_client::basic_authorization({"\xe2\x82\xac", "x"})),
                 autorun::credential_encoding_error);
}

}  // namespace

// The folders a branch holds beside its tools are no tools, also when the metadata job lists them.
TEST(Catalogue, ToolList_LeavesOutTheFoldersOfIconsDescriptionsAndSignatures) {
    // desktop_icons, desc and signatures are dropped, and the other names keep their order.
    EXPECT_EQ(autorun::finish_tool_list({"desktop_icons", "toolA", "desc", "signatures", "toolB"}),
              (std::vector<std::string>{"toolA", "toolB"}));
}
