// Updates with signing keys set, through the real update path: nginx over TLS on loopback serves the
// tools and their signatures, which Debian's minisign makes here (never the code under test). Each
// case is also given to `minisign -V`, so that where the launcher is stricter (the file it names, a
// replay, the legacy form) the table says so.

#include <QApplication>
#include <QCryptographicHash>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "autorun/branch.h"
#include "autorun/controller.h"
#include "autorun/devtool.h"
#include "autorun/download.h"
#include "autorun/journal.h"
#include "autorun/server_selection.h"
#include "autorun/signature.h"
#include "autorun/state.h"
#include "autorun/update_engine.h"
#include "autorun/update_handlers.h"
#include "autorun/view_gate.h"

#include "fixtures/delay_proxy.h"
#include "fixtures/nginx_server.h"
#include "fixtures/process.h"
#include "fixtures/repository_tree.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tls_fixture.h"
#include "support/launcher_process.h"
#include "support/log_capture.h"
#include "support/wait_for.h"
#include "support/world_environment.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;

// The same modification time is given to every served tool (plan.modification_time) and to each
// installed record's unix_ts in start(), so a served build and the installed record carry equal
// times.
constexpr std::int64_t TOOL_MTIME = 1709644029;
// One mebibyte, 2^20 bytes, so 2 * MIB + MIB / 2 is 2621440 bytes and MIB + 99 is 1048675.
constexpr std::int64_t MIB = 1048576;
// Later than any signature minisign makes today: the installed build of a replay.
constexpr std::int64_t FUTURE_TIMESTAMP = 3000000000;

// Creates any missing parent folders first, then replaces whatever the file held; a bare file name
// is written in the current directory.
void write_file(const fs::path& path, const std::string& content) {
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Starts from the sample executable's bytes and appends pseudo-random bytes until `size` is
// reached; the same seed always gives the same bytes, and a sample already longer than `size`
// comes back unchanged.
std::string bytes_of(std::int64_t size, unsigned seed) {
    std::string bytes = read_file(SAMPLE_QUICK_PATH);
    std::mt19937 random(seed);
    while (static_cast<std::int64_t>(bytes.size()) < size) {
        // Each mt19937 draw is 32 bits wide, and the cast to char keeps only its low byte.
        bytes.push_back(static_cast<char>(random()));
    }
    return bytes;
}

fixtures::command_result run(const std::vector<std::string>& argv) {
    return fixtures::run_command(argv);
}

// minisign's signature of `bytes` written as a file named `tool`, as a text.
std::string sign(const fs::path& folder, const std::string& key, const std::string& tool, const std::string& bytes,
                 const std::vector<std::string>& options = {}) {
    // Each tool gets its own scratch folder, removed first so that an out.minisig from an earlier
    // call is never read back; the message file carries the tool's name because minisign's default
    // trusted comment records that name as file:.
    const fs::path work = folder / "signing" / tool;
    fs::remove_all(work);
    write_file(work / tool, bytes);
    std::vector<std::string> argv{
        "minisign", "-S", "-s", key, "-m", (work / tool).string(), "-x", (work / "out.minisig").string()};
    // Extra options go after the fixed ones, e.g. -l for the legacy form or -t for a chosen
    // trusted comment.
    argv.insert(argv.end(), options.begin(), options.end());
    const auto signed_it = run(argv);
    if (signed_it.exit_status != 0) {
        throw std::runtime_error("minisign -S failed: " + signed_it.errors);
    }
    return read_file(work / "out.minisig");
}

// Built once for the whole run and shared by every test: a throwaway CA and server certificate,
// two minisign key pairs, a repository tree of four tools, and nginx serving it over TLS.
struct signed_world {
    fixtures::temp_dir dir{"signed update", DEVTOOLS_TEST_WORK_DIR};
    fixtures::repository_layout layout;
    std::unique_ptr<fixtures::nginx_server> server;
    std::map<std::string, std::string> published;  // tool -> bytes served
    std::string trusted_public, other_public;      // the "RW..." lines
    std::string trusted_secret, other_secret;      // key files
    std::string ca_cert;                           // what curl trusts

    signed_world() {
        const auto ca = fixtures::make_ca(dir.path(), "ca", "DigiCert Inc", "Throwaway Root CA");
        const auto cert =
            fixtures::make_server_cert(ca, dir.path(), "server", {"Org", "Name", {"localhost"}, {"127.0.0.1"}});
        fixtures::write_trust_bundle(dir / "trust.pem", {ca.cert_path});
        ca_cert = ca.cert_path;
        // Overwrites any SSL_CERT_FILE already set, so TLS clients that honour it (curl among
        // them) trust only the throwaway CA's bundle.
        setenv("SSL_CERT_FILE", (dir / "trust.pem").c_str(), 1);
        // Only the first key is ever trusted; the second signs the "unknown key" case and becomes
        // the only key in the launcher's second self-update pass.
        trusted_public = make_key("trusted", trusted_secret);
        other_public = make_key("other", other_secret);

        // 2621440 bytes, shared by signed_tool and altered_tool before one of the copies is
        // altered.
        const std::string tool = bytes_of(2 * MIB + MIB / 2, 7);
        published = {{"signed_tool", tool},
                     {"altered_tool", tool},
                     {"impostor_tool", bytes_of(MIB + 99, 8)},
                     {"autorun", bytes_of(MIB + 5, 9)}};
        // Flips bits in byte 1048593 of altered_tool's served copy only; its signature below is
        // made over the untouched local `tool`, so the two no longer match.
        published["altered_tool"][MIB + 17] ^= 0x21;  // one byte changed after signing
        fixtures::repository_options plan;
        plan.master_tools = {"autorun"};
        plan.develop_tools = {"signed_tool", "altered_tool", "impostor_tool"};
        plan.pull_requests.clear();
        plan.modification_time = TOOL_MTIME;
        // Each tool's bytes are written under src and the tree builder is pointed at that file, so
        // the repository serves exactly what `published` records.
        for (const auto& [name, bytes] : published) {
            write_file(fs::path(dir.path()) / "src" / name, bytes);
            plan.executables[name] = (fs::path(dir.path()) / "src" / name).string();
        }
        layout = fixtures::make_repository_tree(dir / "www", plan);
        // Signatures that stay as they are for every case.
        place("develop", "altered_tool", sign(dir.path(), trusted_secret, "altered_tool", tool));
        // impostor_tool's bytes are signed under the name other_tool: the signature is genuine,
        // but its trusted comment names another file.
        place("develop", "impostor_tool", sign(dir.path(), trusted_secret, "other_tool", published["impostor_tool"]));
        place("master", "autorun", sign(dir.path(), trusted_secret, "autorun", published["autorun"]));

        fixtures::nginx_server::options how;
        how.root = dir / "www";
        how.cert = cert;
        // A raw repository takes uploads as HTTP PUT.
        how.extra_server_config = "dav_methods PUT; create_full_put_path on; client_max_body_size 16m;";
        server = std::make_unique<fixtures::nginx_server>(how);
    }

    // Generates a key pair without a password (-W) and returns the public key file's second line,
    // the key itself; the first line is minisign's untrusted comment.
    std::string make_key(const std::string& name, std::string& secret) {
        const fs::path pub = fs::path(dir.path()) / (name + ".pub");
        secret = (fs::path(dir.path()) / (name + ".key")).string();
        const auto made = run({"minisign", "-G", "-W", "-p", pub.string(), "-s", secret});
        if (made.exit_status != 0) {
            throw std::runtime_error("minisign -G failed: " + made.errors);
        }
        std::istringstream lines(read_file(pub));
        std::string line;
        std::getline(lines, line);
        std::getline(lines, line);
        return line;
    }

    [[nodiscard]] fs::path signature_on_server(const std::string& branch, const std::string& tool) const {
        return fs::path(layout.branch_dir(branch)) / "signatures" / (tool + ".minisig");
    }

    // Serves `text` as the tool's signature; none at all when `text` is empty.
    void place(const std::string& branch, const std::string& tool, const std::string& text) const {
        const fs::path file = signature_on_server(branch, tool);
        fs::remove(file);
        if (!text.empty()) {
            write_file(file, text);
        }
    }

    // minisign's own verdict on the served bytes and signature, with the trusted key.
    [[nodiscard]] bool minisign_accepts(const std::string& branch, const std::string& tool) const {
        const fs::path file = signature_on_server(branch, tool);
        if (!fs::exists(file)) {
            return false;
        }
        const fs::path copy = fs::path(dir.path()) / "check" / tool;
        write_file(copy, published.at(tool));
        return run({"minisign", "-V", "-P", trusted_public, "-m", copy.string(), "-x", file.string()}).exit_status == 0;
    }

    [[nodiscard]] std::string url() const { return layout.base_url(server->host()); }
};

// Set by the global test environment registered in main; SetUp asserts it before any test uses it.
signed_world* world = nullptr;

class SignedUpdate : public ::testing::Test {
protected:
    autorun::controller state_;

    // Remembers the working directory, because start() changes into a per-case folder, and points
    // server selection at this run's nginx. Parsing the trusted key is expected to succeed here.
    void SetUp() override {
        ASSERT_NE(world, nullptr);
        old_dir_ = fs::current_path();
        autorun::gate().reset();
        autorun::nexus_selection.nexus_server_url = world->url();
        trusted_ = *autorun::parse_signing_key(world->trusted_public);
    }
    // Clears the keys and the tool list so that no setting leaks into the next test, then returns
    // to the directory SetUp saw.
    void TearDown() override {
        autorun::use_signing_keys({});
        autorun::launcher().tools.clear();
        fs::current_path(old_dir_);
    }

    // A fresh working directory on `branch`, with an older `tool` installed (its record "update").
    std::shared_ptr<autorun::devtool> start(const std::string& name, const std::string& branch = "develop") {
        // One folder per test and case: the tests run as processes side by side.
        const fs::path work = fs::path(DEVTOOLS_TEST_WORK_DIR) / "cases" /
                              testing::UnitTest::GetInstance()->current_test_info()->name() /
                              (name + "-" + std::to_string(++cases_));
        // A folder kept from an earlier run is removed, so leftovers() and the journal only see
        // what this case made.
        fs::remove_all(work);
        fs::create_directories(work);
        // What follows works on paths relative to this folder; the self-update test reads
        // "autorun" and "dist/master/signatures/autorun.minisig" directly.
        fs::current_path(work);
        autorun::update_global_branch(branch);
        autorun::setup_folders();
        auto tool = std::make_shared<autorun::devtool>(name);
        // The record says an update is waiting, so download_callback has something to install.
        tool->status = autorun::STATUS_UPDATE;
        tool->unix_ts = TOOL_MTIME;
        tool->device_visible = true;
        autorun::launcher().tools = {tool};
        old_ = "old build of " + name;
        write_file(tool->path(), old_);
        // Keeps the owner's read, write and execute bits on the old build.
        fs::permissions(tool->path(), fs::perms::owner_all);
        return tool;
    }

    // Whether the update installed the served file; false when it failed with an update_error.
    static bool update(const autorun::devtool& tool) {
        try {
            test_support::wait_for(autorun::download_callback(tool.fullname));
            return true;
        } catch (const autorun::update_error&) {
            return false;
        }
    }

    // Lists staging, backup and version files left beside the tool, plus staged signatures in the
    // sibling signatures folder; a finished or refused update should leave none.
    static std::vector<std::string> leftovers(const std::string& path) {
        std::vector<std::string> found;
        for (const char* suffix : {"-update-version", "-backup", "-update-staging"}) {
            if (fs::exists(path + suffix)) {
                found.push_back(path + suffix);
            }
        }
        if (fs::is_directory(fs::path(path).parent_path() / "signatures")) {
            for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path() / "signatures")) {
                if (entry.path().string().ends_with("-update-staging")) {
                    found.push_back(entry.path().string());
                }
            }
        }
        return found;
    }

    autorun::signing_key trusted_{};
    std::string old_;
    fs::path old_dir_;
    // Counts start() calls within one test, so the folders of successive cases are name-1, name-2
    // and so on.
    int cases_ = 0;
};

// One row: the signature served for signed_tool (or the tool's fixed one), the signature kept
// beside the installed build, the keys in force, and what must follow.
struct signature_case {
    const char* name;
    const char* tool;
    // When null, the signature placed in the world's constructor stays; when it returns an empty
    // string, nothing is served.
    std::function<std::string()> served;  // for signed_tool; the others keep theirs
    // Written beside the installed build before the update, for the replay and same-build cases.
    std::optional<std::string> installed_signature;
    bool keys_set;
    bool installs;
    // Empty matches any text, as in the garbled case.
    const char* reason;  // the ERROR's text after "signature "; a prefix is enough
    // The expected verdict of `minisign -V` on what is served; true here with installs false marks
    // where the launcher is stricter.
    bool minisign_accepts;
};

TEST_F(SignedUpdate, OnlyASignatureOfAConfiguredKeyForThisToolNoOlderThanTheInstalledOneInstalls) {
    const std::string& tool_bytes = world->published["signed_tool"];
    // Defers signing until a case runs; key and options are copied into the lambda, while
    // tool_bytes is read through the reference.
    auto signed_with = [&](const std::string& key, std::vector<std::string> options = {}) {
        return [&, key, options] { return sign(world->dir.path(), key, "signed_tool", tool_bytes, options); };
    };
    const std::string valid = sign(world->dir.path(), world->trusted_secret, "signed_tool", tool_bytes);
    // The trusted comment names the right file but carries FUTURE_TIMESTAMP, so once kept as the
    // installed signature, the valid served one is older.
    const std::string newer_installed =
        sign(world->dir.path(), world->trusted_secret, "signed_tool", tool_bytes,
             {"-t", "timestamp:" + std::to_string(FUTURE_TIMESTAMP) + "\tfile:signed_tool\thashed"});
    std::string garbled = valid;
    // Flips the lowest bit of the 20th character after the first newline, inside the signature
    // line.
    garbled[garbled.find('\n') + 20] ^= 0x01;  // a letter of the signature's Base64

    // Oversized appends 71680 '#' characters, past the 65536-byte limit that its reason names, yet
    // minisign still accepts it.
    const std::vector<signature_case> cases = {
        {"valid", "signed_tool", [&] { return valid; }, std::nullopt, true, true, "", true},
        {"a byte changed after signing", "altered_tool", nullptr, std::nullopt, true, false, "does not match the file",
         false},
        {"another tool's executable and signature", "impostor_tool", nullptr, std::nullopt, true, false,
         "made for another file other_tool", true},
        {"none on the server", "signed_tool", [] { return std::string(); }, std::nullopt, true, false,
         "none on the server (404)", false},
        {"an unknown key", "signed_tool", signed_with(world->other_secret), std::nullopt, true, false, "unknown key ",
         false},
        {"the legacy form", "signed_tool", signed_with(world->trusted_secret, {"-l"}), std::nullopt, true, false,
         "in the legacy form", true},
        {"a trusted comment without file:", "signed_tool",
         signed_with(world->trusted_secret, {"-t", "timestamp:1797525503"}), std::nullopt, true, false,
         "made for another file", true},
        {"truncated", "signed_tool", [&] { return valid.substr(0, valid.size() / 2); }, std::nullopt, true, false,
         "unreadable", false},
        {"oversized", "signed_tool", [&] { return valid + std::string(70 * 1024, '#'); }, std::nullopt, true, false,
         "unreadable (over 64 KiB)", true},
        {"garbled", "signed_tool", [&] { return garbled; }, std::nullopt, true, false, "", false},
        {"a replay older than the installed build", "signed_tool", [&] { return valid; }, newer_installed, true, false,
         "older than the installed build", true},
        {"the same build again", "signed_tool", [&] { return valid; }, valid, true, true, "", true},
        {"no keys set", "signed_tool", [] { return std::string(); }, std::nullopt, false, true, "", false},
    };
    // Cases run in order against the shared world; only signed_tool's served signature is
    // rewritten, and the fixed signatures of the other tools stay.
    for (const signature_case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.served) {
            world->place("develop", "signed_tool", c.served());
        }
        // Checked before the launcher runs, against the same served file the launcher will fetch.
        EXPECT_EQ(world->minisign_accepts("develop", c.tool), c.minisign_accepts) << "minisign -V";
        const auto tool = start(c.tool);
        const std::string kept = autorun::installed_signature_path(c.tool);
        if (c.installed_signature) {
            write_file(kept, *c.installed_signature);
        }
        autorun::use_signing_keys(c.keys_set ? std::vector<autorun::signing_key>{trusted_}
                                             : std::vector<autorun::signing_key>{});
        // The capture starts after setup, so the messages it reads come from this update only.
        test_support::log_capture log(autorun::log());

        EXPECT_EQ(update(*tool), c.installs);

        const auto errors = log.messages(spdlog::level::err);
        // A successful install must leave the served bytes, OK status and no ERROR; with keys set,
        // the kept signature is the served one, and without keys none is kept.
        if (c.installs) {
            EXPECT_EQ(read_file(tool->path()), world->published[c.tool]);
            EXPECT_EQ(tool->status, autorun::STATUS_OK);
            // The streamed message is evaluated only when the check fails, so front() is only
            // reached on a non-empty list.
            EXPECT_TRUE(errors.empty()) << errors.front();
            if (c.keys_set) {
                EXPECT_EQ(read_file(kept), read_file(world->signature_on_server("develop", c.tool)))
                    << "the verified signature is kept beside the tool";
            } else {
                EXPECT_FALSE(fs::exists(kept));
            }
        } else {
            EXPECT_EQ(read_file(tool->path()), old_) << "the old tool stays";
            EXPECT_EQ(tool->status, autorun::STATUS_UPDATE);
            ASSERT_EQ(errors.size(), 1U);
            const std::string expected = std::string("Download of ") + c.tool + " failed: signature " + c.reason;
            // rfind at position 0 is a prefix test: the ERROR must begin with "Download of <tool>
            // failed: signature <reason>".
            EXPECT_EQ(errors[0].rfind(expected, 0), 0U) << errors[0];
            EXPECT_EQ(c.installed_signature ? read_file(kept) : std::string(), c.installed_signature.value_or(""))
                << "the kept signature stays as it was";
        }
        // Whether it installs or not, every case must leave no staging files and no journal entry.
        EXPECT_TRUE(leftovers(tool->path()).empty());
        EXPECT_FALSE(autorun::read_journal_entry(tool->path()).has_value());
    }
}

// A download that broke off and goes on from its kept bytes: the hash covers the kept bytes too.
TEST_F(SignedUpdate, ResumedDownload_TheSignatureCoversTheKeptBytes) {
    world->place("develop", "signed_tool",
                 sign(world->dir.path(), world->trusted_secret, "signed_tool", world->published["signed_tool"]));
    autorun::use_signing_keys({trusted_});
    // The relay sits between the launcher and nginx and breaks the transfer after 1398101 bytes
    // (MIB + MIB / 3).
    fixtures::delay_proxy relay("127.0.0.1", world->server->port());
    relay.set_cut_after(MIB + MIB / 3);
    autorun::nexus_selection.nexus_server_url = world->layout.base_url(relay.host());
    const auto tool = start("signed_tool");

    {
        test_support::log_capture cut_log(autorun::log());
        // The first attempt fails on the cut, and its single ERROR must not be about the
        // signature.
        EXPECT_FALSE(update(*tool));
        const auto errors = cut_log.messages(spdlog::level::err);
        ASSERT_EQ(errors.size(), 1U);
        EXPECT_EQ(errors[0].find("signature"), std::string::npos) << errors[0];
    }
    // The journal records how many bytes arrived; the resumed attempt must report exactly that
    // count.
    const auto entry = autorun::read_journal_entry(tool->path());
    ASSERT_TRUE(entry.has_value()) << "the bytes that arrived are kept";
    ASSERT_GT(entry->held, 0);

    // With the cut lifted, the second attempt is expected to finish from the kept bytes, and the
    // signature must still verify over the whole file.
    relay.set_cut_after(-1);
    test_support::log_capture log(autorun::log());
    EXPECT_TRUE(update(*tool));
    EXPECT_EQ(read_file(tool->path()), world->published["signed_tool"]);
    const auto infos = log.messages(spdlog::level::info);
    EXPECT_NE(std::find(infos.begin(), infos.end(),
                        "Download of signed_tool goes on after " + std::to_string(entry->held) + " bytes"),
              infos.end());
    EXPECT_TRUE(fs::exists(autorun::installed_signature_path("signed_tool")));
}

// The launcher's own record on master: its self-update is checked like any tool's.
TEST_F(SignedUpdate, TheLaunchersOwnUpdateIsCheckedToo) {
    autorun::use_signing_keys({trusted_});
    {
        const auto tool = start("autorun", autorun::MASTER_BRANCH);
        // The launcher's own record installs to the bare path "autorun" in the working directory.
        ASSERT_EQ(tool->path(), "autorun");
        EXPECT_TRUE(update(*tool));
        EXPECT_EQ(read_file("autorun"), world->published["autorun"]);
        EXPECT_TRUE(fs::exists("dist/master/signatures/autorun.minisig"));
    }
    // Only the other key is trusted in this pass, so the genuine signature comes from a key the
    // launcher does not know.
    autorun::use_signing_keys({*autorun::parse_signing_key(world->other_public)});
    {
        const auto tool = start("autorun", autorun::MASTER_BRANCH);
        test_support::log_capture log(autorun::log());
        EXPECT_FALSE(update(*tool));
        EXPECT_EQ(read_file("autorun"), old_);
        const auto errors = log.messages(spdlog::level::err);
        ASSERT_EQ(errors.size(), 1U);
        EXPECT_EQ(errors[0].rfind("Download of autorun failed: signature unknown key ", 0), 0U) << errors[0];
    }
}

// The README's publishing commands (sign where the file carries the tool's name, upload the
// executable and its signature with curl -T), then a tap: the launcher installs what was published.
TEST_F(SignedUpdate, PublishedWithTheReadmesCommands_IsInstalledWithItsSignature) {
    const fs::path build = fs::path(world->dir.path()) / "release";
    const std::string bytes = bytes_of(MIB + 321, 11);
    write_file(build / "published_tool", bytes);
    fs::create_directories(build / "signatures");
    // Signed inside the release folder where the file is named published_tool, so the trusted
    // comment names the same file the launcher downloads.
    ASSERT_EQ(run({"minisign", "-S", "-s", world->trusted_secret, "-m", (build / "published_tool").string(), "-x",
                   (build / "signatures/published_tool.minisig").string()})
                  .exit_status,
              0);
    // Percent-encodes '&' and spaces in the repository path, e.g. "a b&c/" becomes "a%20b%26c/";
    // the search resumes after each inserted code, and '%' itself is left as it is.
    std::string path = world->layout.repository_path + "develop/";
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"&", "%26"}, {" ", "%20"}}) {
        for (auto at = path.find(from); at != std::string::npos; at = path.find(from, at + to.size())) {
            path.replace(at, from.size(), to);
        }
    }
    const std::string base = "https://" + world->server->host() + path;
    for (const auto& [file, target] : {std::pair<std::string, std::string>{"published_tool", "published_tool"},
                                       {"signatures/published_tool.minisig", "signatures/published_tool.minisig"}}) {
        // --fail turns an HTTP error into a non-zero exit, --noproxy "*" bypasses any proxy in the
        // environment, and -T uploads the file with PUT.
        const auto put = run({"curl", "--fail", "--silent", "--show-error", "--noproxy", "*", "--cacert",
                              world->ca_cert, "-T", (build / file).string(), base + target});
        ASSERT_EQ(put.exit_status, 0) << put.errors;
    }

    autorun::use_signing_keys({trusted_});
    const auto tool = start("published_tool");
    EXPECT_TRUE(update(*tool));
    EXPECT_EQ(read_file(tool->path()), bytes);
    // The kept signature must be byte for byte the one uploaded.
    EXPECT_EQ(read_file(autorun::installed_signature_path("published_tool")),
              read_file(build / "signatures/published_tool.minisig"));
}

// A power cut after the executable's rename and before its signature's: recovery puts the staged
// signature beside the build it belongs to, and drops it beside any other.
TEST_F(SignedUpdate, RecoveryPlacesTheStagedSignatureOnlyBesideItsBuild) {
    const std::string& fresh = world->published["signed_tool"];
    // The journal entry names the new build by its size and SHA-1; in the pass where the old build
    // stays in place, the bytes there match neither.
    const std::string sha1 =
        QCryptographicHash::hash(QByteArray::fromStdString(fresh), QCryptographicHash::Sha1).toHex().toStdString();
    for (const bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "the new build is in place" : "the old build is in place");
        const auto tool = start("signed_tool");
        if (installed) {
            write_file(tool->path(), fresh);
        }
        const std::string kept = autorun::installed_signature_path("signed_tool");
        // A staged signature as left between the executable's rename and the signature's.
        write_file(kept + "-update-staging", "the verified signature");
        autorun::journal_entry entry{tool->path(),
                                     "signed_tool",
                                     autorun::update_phase::install,
                                     0,
                                     {},
                                     static_cast<std::int64_t>(fresh.size()),
                                     sha1,
                                     {}};
        // Tells recovery where the staged signature belongs; the "-update-staging" file beside it
        // is the one to move or drop.
        entry.signature = kept;
        autorun::write_journal_entry(entry);

        // Only the side effects matter; the result of recovery is dropped.
        static_cast<void>(test_support::wait_for(autorun::recover_before_local_scan()));

        EXPECT_FALSE(fs::exists(kept + "-update-staging"));
        // The signature ends up in place only when the build in place is the one the entry names.
        EXPECT_EQ(fs::exists(kept), installed);
        EXPECT_FALSE(autorun::read_journal_entry(tool->path()).has_value());
    }
}

}  // namespace

// InitGoogleTest runs first so that it removes the flags it recognises before QApplication sees
// argv; the application object lives until RUN_ALL_TESTS returns, and gtest owns the registered
// environment, which builds the shared world.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    testing::AddGlobalTestEnvironment(new test_support::world_environment<signed_world>(world));
    return RUN_ALL_TESTS();
}
