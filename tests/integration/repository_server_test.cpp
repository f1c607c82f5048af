// The repository server of the tests and the demo answers the requests the launcher makes of it:
// a laid-out tree served by nginx over TLS on loopback, an internal instance without and a public
// one with basic authentication, below a repository path with blanks and "&".
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "fixtures/nginx_server.h"
#include "fixtures/process.h"
#include "fixtures/repository_tree.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tls_fixture.h"

namespace {

// The organization and common name go into the server certificate here and are searched for again
// in curl's trace by the certificate test, so both uses read these same constants.
constexpr const char* organization = "Example Devices GmbH";
constexpr const char* common_name = "repository.example.com";
constexpr const char* user = "operator";
constexpr const char* password = "s3cret: &x";     // a colon and a blank: the first colon splits the pair
constexpr std::int64_t published_at = 1709647629;  // 2024-03-05T14:07:09Z
// The HTTP-date form of published_at, which HEAD answers must carry as Last-Modified; this holds
// only while the tree keeps the modification time set from published_at.
constexpr const char* published_at_http = "Tue, 05 Mar 2024 14:07:09 GMT";

// Reads the whole file in binary mode, so bodies compare byte for byte; a file that cannot be
// opened yields an empty string, not an error, so a missing reply file shows up as an empty body
// or empty headers.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Percent-encodes what a URL path cannot carry as is (the blanks); "/" and "&" stay.
std::string url_path(const std::string& path) {
    std::string out;
    // Iterating as unsigned char keeps bytes above 0x7F non-negative for isalnum, and each such
    // byte becomes exactly two hex digits, e.g. "Design & Engineering" becomes
    // "Design%20&%20Engineering".
    for (const unsigned char c : path) {
        if (std::isalnum(c) || std::string_view("/-._~&").find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            // Four bytes hold "%", two hex digits and the terminating null that snprintf always
            // writes.
            char buffer[4];
            std::snprintf(buffer, sizeof buffer, "%%%02X", c);
            out += buffer;
        }
    }
    return out;
}

// One curl run's outcome: the status comes from the write-out on standard output, and the headers
// and body are read back from the files curl dumped.
struct reply {
    int status = 0;
    std::string headers;
    std::string body;
    std::string trace;  // curl's verbose output: the TLS peer's subject and issuer

    // Finds the first line "name: value" at the start of the dump or after a newline, ignoring
    // case, and returns the value without the trailing CR; name goes into the regex as is, so it
    // must hold no regex metacharacters.
    [[nodiscard]] std::optional<std::string> header(const std::string& name) const {
        std::smatch m;
        const std::regex line("(^|\n)" + name + ": ([^\r\n]*)", std::regex::icase);
        if (std::regex_search(headers, m, line))
            return m[2].str();
        return std::nullopt;
    }
};

// wrong keeps the right user and changes only the password, so the 401 rows tell a missing login
// apart from a bad password.
enum class credentials { none, right, wrong };

class RepositoryServer : public ::testing::Test {
protected:
    // Builds everything once for all tests: a throwaway CA that is the only entry of the trust
    // bundle, and a server certificate valid for localhost and 127.0.0.1. It then lays out the
    // tree with a fixed modification time and starts two nginx instances on the same root and
    // certificate. The work directory's own name carries a blank and "&" as well.
    static void SetUpTestSuite() {
        work = std::make_unique<fixtures::temp_dir>("repository server & test");
        const auto ca = fixtures::make_ca(*work / "tls", "ca", "DigiCert Inc", "Throwaway Root CA");
        bundle = *work / "tls/bundle.pem";
        fixtures::write_trust_bundle(bundle, {ca.cert_path});
        const auto cert = fixtures::make_server_cert(ca, *work / "tls", "server",
                                                     {organization, common_name, {"localhost"}, {"127.0.0.1"}});

        fixtures::repository_options options;
        options.master_tools = {"sample_quick", "sample_sleeper", "no_icon_tool"};
        // no_icon_tool gets no .ico file, which the 404 rows and the last layout check rely on.
        options.without_icon = {"no_icon_tool"};
        options.modification_time = published_at;
        layout = fixtures::make_repository_tree(*work / "document root & co", options);

        internal = std::make_unique<fixtures::nginx_server>(fixtures::nginx_server::options{
            layout.root, cert, std::nullopt, "127.0.0.1", "location = /redirect { return 302 /elsewhere; }"});
        public_server = std::make_unique<fixtures::nginx_server>(fixtures::nginx_server::options{
            layout.root, cert, std::pair<std::string, std::string>{user, password}, "127.0.0.1", ""});
    }

    // The servers are released before the work directory that holds their document root and
    // certificates.
    static void TearDownTestSuite() {
        public_server.reset();
        internal.reset();
        work.reset();
    }

    // One request with a plain HTTPS client that trusts only the throwaway CA, follows no
    // redirect and never goes through a proxy.
    static reply request(const fixtures::nginx_server& server, const std::string& method, const std::string& path,
                         credentials auth) {
        // Numbers each call, so every request writes its own pair of reply files and never reads
        // an earlier reply's headers or body.
        static int counter = 0;
        const std::string stem = *work / ("reply" + std::to_string(++counter));
        // With --write-out, curl prints only the status code on standard output, and "--config -"
        // makes it read more options from standard input, where the user line goes; --verbose
        // writes the TLS details to standard error.
        std::vector<std::string> argv = {CURL_PATH,       "--silent",
                                         "--show-error",  "--verbose",
                                         "--noproxy",     "*",
                                         "--max-time",    "10",
                                         "--cacert",      bundle,
                                         "--output",      stem + ".body",
                                         "--dump-header", stem + ".headers",
                                         "--write-out",   "%{http_code}",
                                         "--config",      "-"};
        // With --head curl sends a real HEAD, so the body file stays empty and only the headers
        // count.
        if (method == "HEAD")
            argv.push_back("--head");
        // The path must already be percent-encoded and begin with "/"; below_base gives that for
        // the repository tree.
        argv.push_back("https://" + server.host() + path);
        // The credentials go in on standard input, not on a command line others can read.
        std::string config;
        // The quotes keep the blank in the password inside one config value, and curl splits user
        // from password at the first colon, so a colon inside the password survives.
        if (auth == credentials::right)
            config = std::string("user = \"") + user + ":" + password + "\"\n";
        if (auth == credentials::wrong)
            config = std::string("user = \"") + user + ":wrong\"\n";
        const auto run = fixtures::run_command(argv, config);
        reply r;
        // atoi turns output such as "401" into 401; when no response arrives, curl prints "000",
        // so status is 0.
        r.status = std::atoi(run.output.c_str());
        r.headers = read_file(stem + ".headers");
        r.body = read_file(stem + ".body");
        // The verbose trace goes into failure messages and into the certificate test's subject and
        // issuer search.
        r.trace = run.errors;
        return r;
    }

    // Appends a relative path to the encoded repository path. Because that path already ends in
    // "/", a leading "/" in the argument gives a doubled slash, which the credential-test rows
    // use.
    static std::string below_base(const std::string& path) { return url_path(layout.repository_path) + path; }

    static inline std::unique_ptr<fixtures::temp_dir> work;
    static inline std::string bundle;
    static inline fixtures::repository_layout layout;
    static inline std::unique_ptr<fixtures::nginx_server> internal, public_server;
};

// One case of the table: on_public picks the server and status is the code expected back.
struct row {
    const char* what;
    bool on_public;
    const char* method;
    std::string path;  // below the base URL
    credentials auth;
    int status;
};

TEST_F(RepositoryServer, AnswersEveryRequestOfTheInterfaceWithTheExpectedStatus) {
    using enum credentials;
    const row rows[] = {
        {"metadata", false, "GET", "metadata.json", none, 200},
        {"metadata, doubled slash", false, "GET", "/metadata.json", none, 200},
        {"branch description", false, "GET", "develop/desc/description.json", none, 200},
        {"pull request description", false, "GET", "pull-requests/42/desc/description.json", none, 200},
        {"icon", false, "GET", "master/desktop_icons/sample_quick.ico", none, 200},
        {"missing icon", false, "GET", "master/desktop_icons/no_icon_tool.ico", none, 404},
        {"executable", false, "GET", "master/sample_quick", none, 200},
        {"executable date", false, "HEAD", "master/sample_sleeper", none, 200},
        {"missing tool", false, "HEAD", "master/not_published", none, 404},
        {"public without credentials", true, "GET", "metadata.json", none, 401},
        {"public with wrong credentials", true, "GET", "metadata.json", wrong, 401},
        {"public with credentials", true, "GET", "metadata.json", right, 200},
        {"public credential test", true, "GET", "/metadata.json", right, 200},
        {"public date without credentials", true, "HEAD", "master/sample_quick", none, 401},
        {"public date", true, "HEAD", "master/sample_quick", right, 200},
        {"public missing icon", true, "GET", "develop/desktop_icons/no_such_tool.ico", right, 404},
    };
    for (const auto& r : rows) {
        const auto& server = r.on_public ? *public_server : *internal;
        // "/metadata.json" gives the launcher's credential test: the base URL ends in "/" already.
        const auto answer = request(server, r.method, below_base(r.path), r.auth);
        EXPECT_EQ(answer.status, r.status) << r.what << "\n" << answer.trace;
        // Each case must also come back without a Location header, so no status here can come from
        // a redirect.
        EXPECT_FALSE(answer.header("location")) << r.what;
    }
}

TEST_F(RepositoryServer, ServesTheLaidOutDocumentsAndFilesByteForByte) {
    const auto metadata = request(*internal, "GET", below_base("metadata.json"), credentials::none);
    ASSERT_EQ(metadata.status, 200) << metadata.trace;
    // The served metadata must equal the file the layout wrote, byte for byte.
    EXPECT_EQ(metadata.body, read_file(layout.metadata_path()));
    const auto document = nlohmann::json::parse(metadata.body);
    EXPECT_TRUE(document["master"]["sample_quick"]["has_artifacts"].get<bool>());
    EXPECT_TRUE(document["develop"]["has_artifacts"].get<bool>());
    // Exactly two pull requests, matching the folders 12 and 42 that the layout test checks.
    ASSERT_EQ(document["pull_requests"].size(), 2u);
    EXPECT_TRUE(document["pull_requests"][1]["number"].is_number_integer());
    EXPECT_TRUE(std::regex_match(document["pull_requests"][1]["update_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

    const auto description = request(*internal, "GET", below_base("master/desc/description.json"), credentials::none);
    ASSERT_EQ(description.status, 200);
    const auto entries = nlohmann::json::parse(description.body);
    // Every master tool, no_icon_tool included, needs an entry with all four members.
    for (const auto& tool : layout.master_tools) {
        ASSERT_TRUE(entries.contains(tool)) << tool;
        for (const char* member : {"description", "name", "device_visible", "on_master"})
            EXPECT_TRUE(entries[tool].contains(member)) << tool << " " << member;
    }

    const auto icon = request(*internal, "GET", below_base("master/desktop_icons/sample_quick.ico"), credentials::none);
    ASSERT_EQ(icon.status, 200);
    // An ICO file starts with a zero reserved word and then type 1, both little-endian.
    EXPECT_EQ(icon.body.substr(0, 4), std::string("\0\0\1\0", 4));  // ICO signature

    // The public server with credentials must return the built sample binary unchanged, and its
    // Content-Length must match the body received.
    const auto executable = request(*public_server, "GET", below_base("master/sample_quick"), credentials::right);
    ASSERT_EQ(executable.status, 200);
    EXPECT_EQ(executable.body, read_file(SAMPLE_QUICK_PATH));
    EXPECT_EQ(executable.header("content-length"), std::to_string(executable.body.size()));
}

TEST_F(RepositoryServer, HeadGivesTheExecutablesModificationTimeWithoutRedirect) {
    // The same credentials go to the internal server too, and that server must still answer 200.
    for (const auto* server : {internal.get(), public_server.get()}) {
        const auto answer = request(*server, "HEAD", below_base("master/sample_sleeper"), credentials::right);
        ASSERT_EQ(answer.status, 200) << answer.trace;
        EXPECT_EQ(answer.header("last-modified"), std::optional<std::string>(published_at_http));
        EXPECT_EQ(answer.header("content-length"), std::to_string(std::filesystem::file_size(SAMPLE_SLEEPER_PATH)));
    }
    // The extra configuration reaches the server block: the one redirect there is, is seen as one.
    const auto redirect = request(*internal, "HEAD", "/redirect", credentials::none);
    EXPECT_EQ(redirect.status, 302);
    EXPECT_TRUE(redirect.header("location"));
}

TEST_F(RepositoryServer, PresentsTheConfiguredSubjectIssuedByTheThrowawayCa) {
    const auto answer = request(*public_server, "GET", below_base("metadata.json"), credentials::right);
    ASSERT_EQ(answer.status, 200) << answer.trace;  // the chain verified against the bundle alone
    // Assumes curl's trace lists O before CN in the subject line.
    EXPECT_NE(answer.trace.find(std::string("subject: O=") + organization + "; CN=" + common_name), std::string::npos)
        << answer.trace;
    EXPECT_NE(answer.trace.find("issuer: O=DigiCert Inc"), std::string::npos) << answer.trace;
}

TEST_F(RepositoryServer, LayoutPutsTheTreeBelowARepositoryPathWithBlanksAndAmpersand) {
    EXPECT_NE(layout.repository_path.find("Design & Engineering"), std::string::npos);
    for (const std::string branch : {"master", "develop", "pull-requests/12", "pull-requests/42"}) {
        const auto dir = layout.branch_dir(branch);
        EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/desc/description.json")) << branch;
        EXPECT_TRUE(std::filesystem::is_regular_file(dir + "/desktop_icons/sample_quick.ico")) << branch;
        // stat gives both the owner-execute bit and the modification time in whole seconds, which
        // compares directly with published_at.
        struct stat st {};
        ASSERT_EQ(::stat((dir + "/sample_quick").c_str(), &st), 0) << branch;
        EXPECT_TRUE(st.st_mode & S_IXUSR) << branch;
        EXPECT_EQ(st.st_mtime, published_at) << branch;
    }
    EXPECT_FALSE(std::filesystem::exists(layout.branch_dir("master") + "/desktop_icons/no_icon_tool.ico"));
}

TEST(RepositoryLayoutTool, RefusesToolNamesThatLeaveTheBranchFolder) {
    fixtures::temp_dir work("layout");
    // Two names climb out of the branch folder, one nests a folder and one reuses the branch's
    // desc folder name; each must make the layout tool throw.
    for (const std::string name : {"../escape", "a/b", "desc", ".."}) {
        fixtures::repository_options options;
        options.master_tools = {name};
        // Develop and pull requests are emptied, so the only tool left is the name being tested.
        options.develop_tools = {};
        options.pull_requests = {};
        EXPECT_THROW(fixtures::make_repository_tree(work.path(), options), std::runtime_error) << name;
    }
    // This is where "../escape" would land from the master folder, so the refusal must happen
    // before anything is written there.
    EXPECT_FALSE(
        std::filesystem::exists(work.path() + "/repository/brelmor-dne-dev-tools/Design & Engineering/escape"));
}

}  // namespace
