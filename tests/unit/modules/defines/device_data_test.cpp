/*
 * These tests check that DeviceData turns any host-name text into an identity. For well-formed
 * names that means a style, type, version, number, model and scanner. The model tables are
 * compared by address against the tables the test names itself, which shows they are shared and
 * not copied. tables_of and true_predicates give each row an expectation that does not rely on the
 * library's own lookup. The cases cover upper-casing, pattern precedence, version numbers of any
 * length, arbitrary bytes and 100 000-byte names. A forked child in its own UTS namespace shows
 * that a missing or empty name falls back to the machine's node name.
 */
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "modules/defines/defines.h"

namespace defines = modules::defines;
using defines::DeviceData;
using defines::HostNameStyle;

namespace {

// The model tables as the test knows them, independent of the library's own lookup.
struct expected_tables {
    // Pointer members are compared by address with the tables DeviceData returns. A null member
    // stands for a table the model lacks, such as R6's version table or TESTBOX's config table.
    const defines::usb_dict* usb;
    const defines::eth_dict* eth;
    const defines::version_dict* version;
    const defines::config_dict* config;
};

expected_tables tables_of(const std::string& model) {
    namespace d = modules::defines;
    if (model == "D6")
        return {&d::D6::USB_DEV_DICT, &d::D6::ETH_DEV_DICT, &d::D6::VERSION_DICT, &d::D6::CONFIG_DICT};
    if (model == "D8")
        return {&d::D8::USB_DEV_DICT, &d::D8::ETH_DEV_DICT, &d::D8::VERSION_DICT, &d::D8::CONFIG_DICT};
    if (model == "D9")
        return {&d::D9::USB_DEV_DICT, &d::D9::ETH_DEV_DICT, &d::D9::VERSION_DICT, &d::D9::CONFIG_DICT};
    if (model == "D10")
        return {&d::D10::USB_DEV_DICT, &d::D10::ETH_DEV_DICT, &d::D10::VERSION_DICT, &d::D10::CONFIG_DICT};
    if (model == "D11")
        return {&d::D11::USB_DEV_DICT, &d::D11::ETH_DEV_DICT, &d::D11::VERSION_DICT, &d::D11::CONFIG_DICT};
    if (model == "P3")
        return {&d::P3::USB_DEV_DICT, &d::P3::ETH_DEV_DICT, &d::P3::VERSION_DICT, &d::P3::CONFIG_DICT};
    if (model == "Q4")
        return {&d::Q4::USB_DEV_DICT, &d::Q4::ETH_DEV_DICT, &d::Q4::VERSION_DICT, &d::Q4::CONFIG_DICT};
    if (model == "R6")
        return {&d::R6::USB_DEV_DICT, &d::R6::ETH_DEV_DICT, nullptr, &d::R6::CONFIG_DICT};
    if (model == "TESTBOX")
        return {&d::TESTBOX::USB_DEV_DICT, &d::TESTBOX::ETH_DEV_DICT, &d::TESTBOX::VERSION_DICT, nullptr};
    // A model name without a branch here fails the test and returns all-null pointers, so the
    // address checks that follow fail too.
    ADD_FAILURE() << "model missing from the test: " << model;
    return {};
}

std::set<std::string> true_predicates(const DeviceData& device) {
    // Collects the names of the predicates that hold, so that each case compares one set instead
    // of seven booleans.
    std::set<std::string> names;
    if (device.is_kta())
        names.insert("kta");
    if (device.is_sorel())
        names.insert("sorel");
    if (device.is_testbox())
        names.insert("testbox");
    if (device.is_trolley())
        names.insert("trolley");
    if (device.is_build_agent())
        names.insert("build_agent");
    if (device.is_unknown())
        names.insert("unknown");
    if (device.is_scanner_hesai())
        names.insert("hesai");
    return names;
}

std::string kernel_host_name() {
    // The kernel host name is read from /proc. Rows with no name or an empty name compare
    // DeviceData against an identity built from this text.
    std::ifstream in("/proc/sys/kernel/hostname");
    std::string name;
    std::getline(in, name);
    return name;
}

std::string upper(std::string text) {
    // Only ASCII letters are raised, so bytes outside a-z keep their value and the length is
    // unchanged.
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

using opt = std::optional<std::string>;
constexpr auto none = std::nullopt;

struct host_case {
    std::optional<std::string> given;  // none: no host name given
    // Version is compared as a number, not as text. "D010-5" reads as 10 but still gets the D6
    // tables and not D10's, while "D0011-1" reads as 11 and gets the Hesai scanner, as "D11-0003"
    // does. Names that match no pattern, such as "LAPTOP" or "D10_0042", fall back to D8 with
    // Velodyne and the unknown predicate.
    std::string name;                  // expected upper-cased name; "<node>" for the machine's own
    std::optional<HostNameStyle> style;
    opt type;
    opt version;
    opt number;
    std::string model;
    std::string scanner;
    std::set<std::string> predicates;  // the true ones, "hesai" included
};

}  // namespace

TEST(DeviceData, HostNamesGiveStyleTypeVersionNumberTablesScannerAndPredicates) {
    const auto kta = HostNameStyle::kta;
    const auto sorel = HostNameStyle::sorel;
    const auto trolley = HostNameStyle::R6;
    const auto testbox = HostNameStyle::testbox;
    // "R4-1-2" has the R6 style but no true predicate, and "R10-3-17" matches no style at all.
    const std::vector<host_case> cases{
        {"D10-0042", "D10-0042", kta, "D", "10", "0042", "D10", "Velodyne", {"kta"}},
        {"d10-0042", "D10-0042", kta, "D", "10", "0042", "D10", "Velodyne", {"kta"}},
        {"D11-0003", "D11-0003", kta, "D", "11", "0003", "D11", "Hesai", {"kta", "hesai"}},
        {"D12-0001", "D12-0001", kta, "D", "12", "0001", "D6", "Hesai", {"kta", "hesai"}},
        {"D010-5", "D010-5", kta, "D", "010", "5", "D6", "Velodyne", {"kta"}},
        {"Q4-7", "Q4-7", sorel, "Q", "4", "7", "Q4", "Hesai", {"sorel", "hesai"}},
        {"P3-0005", "P3-0005", sorel, "P", "3", "0005", "P3", "Hesai", {"sorel", "hesai"}},
        {"P5-1", "P5-1", sorel, "P", "5", "1", "R6", "Hesai", {"sorel", "hesai"}},
        {"Q3-9", "Q3-9", sorel, "Q", "3", "9", "R6", "Hesai", {"sorel", "hesai"}},
        {"R6-3-17", "R6-3-17", trolley, "R6", "3", "17", "R6", "Velodyne", {"trolley"}},
        {"R3-1-2", "R3-1-2", trolley, "R3", "1", "2", "R6", "Velodyne", {"trolley"}},
        {"R4-1-2", "R4-1-2", trolley, "R4", "1", "2", "R6", "Velodyne", {}},
        {"R10-3-17", "R10-3-17", none, none, none, none, "D8", "Velodyne", {"unknown"}},
        {"TESTBOX-A1", "TESTBOX-A1", testbox, "TESTBOX", "", "A1", "TESTBOX", "Velodyne", {"testbox"}},
        {"testbox-a1", "TESTBOX-A1", testbox, "TESTBOX", "", "A1", "TESTBOX", "Velodyne", {"testbox"}},
        {"LAPTOP", "LAPTOP", none, none, none, none, "D8", "Velodyne", {"unknown"}},
        {"ee_dev-tools_build_runner",
         "EE_DEV-TOOLS_BUILD_RUNNER",
         none,
         none,
         none,
         none,
         "D8",
         "Velodyne",
         {"build_agent", "unknown"}},
        // Found anywhere in the name; the number ends where word characters end.
        {"MY-D9-0001", "MY-D9-0001", kta, "D", "9", "0001", "D9", "Velodyne", {"kta"}},
        {"XD9-0001.local", "XD9-0001.LOCAL", kta, "D", "9", "0001", "D9", "Velodyne", {"kta"}},
        // Pattern order beats position.
        {"TESTBOX-R6-1-2", "TESTBOX-R6-1-2", trolley, "R6", "1", "2", "R6", "Velodyne", {"trolley"}},
        {"D10-TESTBOX-1", "D10-TESTBOX-1", testbox, "TESTBOX", "", "1", "TESTBOX", "Velodyne", {"testbox"}},
        {"TESTBOX-D10-0042", "TESTBOX-D10-0042", testbox, "TESTBOX", "", "D10", "TESTBOX", "Velodyne", {"testbox"}},
        {"Q4-D10", "Q4-D10", sorel, "Q", "4", "D10", "Q4", "Hesai", {"sorel", "hesai"}},
        {"PQ4-7", "PQ4-7", sorel, "Q", "4", "7", "Q4", "Hesai", {"sorel", "hesai"}},
        {"R6-3-17-2", "R6-3-17-2", trolley, "R6", "3", "17", "R6", "Velodyne", {"trolley"}},
        {"D10_0042", "D10_0042", none, none, none, none, "D8", "Velodyne", {"unknown"}},
        {"D10-", "D10-", none, none, none, none, "D8", "Velodyne", {"unknown"}},
        {"TESTBOX-", "TESTBOX-", none, none, none, none, "D8", "Velodyne", {"unknown"}},
        {"D10-ABC_1", "D10-ABC_1", kta, "D", "10", "ABC_1", "D10", "Velodyne", {"kta"}},
        // Version as a whole number for the scanner, however it is written.
        {"D0011-1", "D0011-1", kta, "D", "0011", "1", "D6", "Hesai", {"kta", "hesai"}},
        {"D99999999999999999999-1",
         "D99999999999999999999-1",
         kta,
         "D",
         "99999999999999999999",
         "1",
         "D6",
         "Hesai",
         {"kta", "hesai"}},
        // No name or an empty one: the machine's node name, not an unknown device.
        {none, "<node>", {}, {}, {}, {}, "<node>", "", {}},
        {"", "<node>", {}, {}, {}, {}, "<node>", "", {}},
    };

    for (const host_case& row : cases) {
        SCOPED_TRACE("host name: " + row.given.value_or("<none>"));
        const DeviceData device(row.given);
        // The node name can be anything on the machine running the test, so these rows are checked
        // against DeviceData built from that name, not against fixed values.
        if (row.name == "<node>") {
            const DeviceData from_node(kernel_host_name());
            EXPECT_EQ(device.get_name(), upper(kernel_host_name()));
            EXPECT_EQ(device.hostname_style(), from_node.hostname_style());
            EXPECT_EQ(device.get_type(), from_node.get_type());
            EXPECT_EQ(device.get_number(), from_node.get_number());
            // Both identities must point to the very same USB table, not merely to equal ones.
            EXPECT_EQ(&device.usb_dev_dict(), &from_node.usb_dev_dict());
            continue;
        }
        EXPECT_EQ(device.get_name(), row.name);
        EXPECT_EQ(device.hostname(), row.name);
        EXPECT_EQ(device.hostname_style(), row.style);
        EXPECT_EQ(device.get_type(), row.type);
        EXPECT_EQ(device.get_version(), row.version);
        EXPECT_EQ(device.get_number(), row.number);
        EXPECT_EQ(device._get_module().name, row.model);
        const expected_tables tables = tables_of(row.model);
        EXPECT_EQ(&device.usb_dev_dict(), tables.usb);
        EXPECT_EQ(&device.eth_dev_dict(), tables.eth);
        // version_dict and dev_configs return pointers, which are null for models without that
        // table. They are compared directly with tables_of's members.
        EXPECT_EQ(device.version_dict(), tables.version);
        EXPECT_EQ(device.dev_configs(), tables.config);
        EXPECT_EQ(device.scanner(), row.scanner);
        EXPECT_EQ(true_predicates(device), row.predicates);
    }
}

TEST(DeviceData, SharesTheModelTablesBetweenIdentities) {
    const DeviceData first("D10-0001");
    const DeviceData second("D10-0002");
    EXPECT_EQ(&first.usb_dev_dict(), &second.usb_dev_dict());
    // Two numbers of the same model share the D10 table itself, so no identity holds its own copy.
    EXPECT_EQ(&first.usb_dev_dict(), &modules::defines::D10::USB_DEV_DICT);
    // Q4 and D9 take over the USB tree of P4 and D8 without a copy.
    EXPECT_EQ(&DeviceData("Q4-1").usb_dev_dict(), &modules::defines::P4::USB_DEV_DICT);
    EXPECT_EQ(&DeviceData("D9-1").usb_dev_dict(), &DeviceData("D8-1").usb_dev_dict());
}

TEST(DeviceData, AnyTextGivesAnIdentity) {
    const std::string long_word(100'000, 'A');
    const std::string long_digits(100'000, '7');
    struct bad_case {
        std::string given;
        opt type;
        opt number;
    };
    // The embedded NUL ends the number, so "D10-00\0 42" gives number "00". A non-ASCII byte right
    // after "D9-" leaves no type or number, while the same bytes before "D9-0001" do not stop the
    // match.
    const std::vector<bad_case> cases{
        {std::string("D10-00\0"
                     "42",
                     9),
         "D", "00"},
        {std::string("\0\0\0", 3), none, none},
        {"D10-" + long_word, "D", long_word},
        {"D" + long_digits + "-1", "D", "1"},
        {long_word + "-" + long_digits, none, none},
        {"R" + long_digits, none, none},
        {std::string(100'000, '-') + "TESTBOX", none, none},
        {"\xC3\x9Cnit-D9-0001", "D", "0001"},
        {"D9-\xC3\x9C"
         "1",
         none, none},
        {"\xFF\xFE\x80", none, none},
    };
    for (const bad_case& row : cases) {
        SCOPED_TRACE("host name of " + std::to_string(row.given.size()) + " bytes");
        const DeviceData device(row.given);
        // The name keeps every byte of the input, including NULs and invalid UTF-8, so nothing is
        // cut or dropped.
        EXPECT_EQ(device.get_name().size(), row.given.size());
        EXPECT_EQ(device.get_type(), row.type);
        EXPECT_EQ(device.get_number(), row.number);
        // Even input that matches nothing yields a non-empty USB table, because it falls back to a
        // default model.
        EXPECT_FALSE(device.usb_dev_dict().empty());
    }
    // A version of 100 000 digits is far beyond any integer type, yet it still selects the Hesai
    // scanner, just like the versions from 11 up in the table above.
    EXPECT_TRUE(DeviceData("D" + long_digits + "-1").is_scanner_hesai());
}

namespace {

// What a test reads of an identity, as one line.
std::string identity_line(const DeviceData& device) {
    // A missing type, version or number prints as "-", so one string comparison covers every
    // field.
    return device.get_name() + " type=" + device.get_type().value_or("-") +
           " version=" + device.get_version().value_or("-") + " number=" + device.get_number().value_or("-") +
           " model=" + std::string(device._get_module().name) + " kta=" + (device.is_kta() ? "yes" : "no");
}

}  // namespace

// Without a name the identity comes from the machine's node name. Run in a UTS namespace of its own
// whose node name is a device name, so that a wrong source shows as a wrong device.
TEST(DeviceData, NoOrEmptyHostName_IsTheDeviceOfTheNodeName) {
    int pipe_fds[2];
    // The child sends its identity lines through the pipe, because only it sees the node name set
    // in its own namespace.
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        // The node name is lower case, so the expected "D10-0042" also shows that the name is
        // upper-cased.
        const char node[] = "d10-0042";
        // Exit code 77 reports that the namespace or the host name could not be set. The parent
        // turns that into a skip instead of a failure.
        if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(node, sizeof node - 1) != 0) {
            ::_exit(77);
        }
        const std::string lines = identity_line(DeviceData(std::nullopt)) + "\n" + identity_line(DeviceData("")) + "\n";
        const bool written = ::write(pipe_fds[1], lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    std::string lines;
    char buffer[512];
    // Reads until end-of-file, since one read may return only part of the child's output.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        lines.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no permission to make a UTS namespace here (needs root or user namespaces)";
    }
    // Any exit code other than 0 means the child's write of its lines fell short.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::string d10 = "D10-0042 type=D version=10 number=0042 model=D10 kta=yes";
    EXPECT_EQ(lines, d10 + "\n" + d10 + "\n");
}
