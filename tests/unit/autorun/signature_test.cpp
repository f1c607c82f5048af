/*
 * Tests the launcher's minisign signature check, its signing-key reader, the timestamp it reads
 * from a trusted comment, and its BLAKE2b-512 hasher, all against the real command-line tools. A
 * minisign_bench makes two key pairs with minisign in a temporary folder and signs files on
 * request. Each signature case goes both to check_signature and to minisign's own verifier, so the
 * launcher's verdict can be set beside minisign's. The hasher is held to a known answer for "abc"
 * and to b2sum on a random file fed in pieces of several sizes.
 */
#include "autorun/signature.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/process.h"
#include "fixtures/temp_dir.h"

namespace {

// Reads the whole file as raw bytes, with no line-end translation.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file's contents in binary mode, so the bytes land exactly as given.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Lowercase hex, two digits per byte with the high nibble first, which is the form b2sum prints.
std::string hex(const autorun::blake2b_digest& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char byte : digest) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return text;
}

// A fixed seed gives the same bytes on every run; each char keeps only the low byte of the
// generator's 32-bit output.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) {
        byte = static_cast<char>(generator());
    }
    return bytes;
}

// A file's digest as the writer computes it: block after block.
autorun::blake2b_digest digest_of(const std::string& bytes, std::size_t piece = 65536) {
    autorun::blake2b_512 hasher;
    // Feeds the bytes in slices of `piece`, with whatever remains as the last slice. For example,
    // 300000 bytes at 65536 make four full slices and one of 37856. Empty input feeds nothing.
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        hasher.add(bytes.data() + at, std::min(piece, bytes.size() - at));
    }
    return hasher.digest();
}

fixtures::command_result run(const std::vector<std::string>& argv) {
    return fixtures::run_command(argv);
}

// Key pairs and signatures made by minisign itself, in a folder of the test.
class minisign_bench final {
public:
    // Both key pairs are made at construction. folder_ is declared before key_a_ and key_b_, so it
    // already exists when make_key writes into it.
    minisign_bench() : key_a_(make_key("a")), key_b_(make_key("b")) {}

    [[nodiscard]] const std::string& key_line(char which) const { return which == 'a' ? key_a_ : key_b_; }
    [[nodiscard]] std::string path(const std::string& name) const { return folder_ / name; }

    // Signs the file `name` with key `which`; returns the signature file's text.
    std::string sign(const std::string& name, char which, const std::vector<std::string>& options = {}) {
        // The signature goes next to the file under its name plus .minisig. Extra options such as
        // -l or -t follow the fixed ones.
        std::vector<std::string> argv = {"minisign", "-S",       "-s", path(std::string("key_") + which + ".sec"),
                                         "-m",       path(name), "-x", path(name + ".minisig")};
        argv.insert(argv.end(), options.begin(), options.end());
        const auto signed_ = run(argv);
        // A failed signing counts as a test failure, but the function still returns whatever the
        // signature file holds.
        EXPECT_EQ(signed_.exit_status, 0) << signed_.errors;
        return read_file(path(name + ".minisig"));
    }

    // Whether minisign, given one of the key lines, accepts `signature` for the file `name`.
    [[nodiscard]] bool minisign_accepts(const std::string& name, const std::string& signature,
                                        const std::vector<std::string>& key_lines) const {
        // Every check overwrites the same check.minisig, so the signature under test never has to
        // sit next to the signed file under its own name.
        write_file(path("check.minisig"), signature);
        for (const auto& line : key_lines) {
            // Tries each key line in turn and stops at the first one that makes minisign -V exit
            // with 0; an empty key list gives false.
            if (run({"minisign", "-V", "-P", line, "-m", path(name), "-x", path("check.minisig")}).exit_status == 0) {
                return true;
            }
        }
        return false;
    }

private:
    std::string make_key(const std::string& name) {
        // -W makes the secret key without a password, so later signing needs no typed input.
        const auto made =
            run({"minisign", "-G", "-W", "-p", path("key_" + name + ".pub"), "-s", path("key_" + name + ".sec")});
        EXPECT_EQ(made.exit_status, 0) << made.errors;
        std::string text = read_file(path("key_" + name + ".pub"));
        // The first line of the public key file is its untrusted comment; this keeps only the
        // second line, the key, without its line break.
        text = text.substr(text.find('\n') + 1);
        return text.substr(0, text.find('\n'));
    }

    fixtures::temp_dir folder_{"devtools-signature"};
    std::string key_a_;
    std::string key_b_;
};

// Replaces only the first occurrence of `from`; if `from` is missing, it records a failure and
// returns the text unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Line `index` (from 0) of a text, without its line break.
std::string line_of(const std::string& text, int index) {
    // Skips `index` line breaks. On a signature file, index 1 gives the signature line that
    // follows the untrusted comment.
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) {
        start = text.find('\n', start) + 1;
    }
    return text.substr(start, text.find('\n', start) - start);
}

// Puts a carriage return before every line feed, so "a\nb\n" becomes "a\r\nb\r\n".
std::string with_crlf(const std::string& text) {
    std::string result;
    for (const char c : text) {
        if (c == '\n') {
            result += '\r';
        }
        result += c;
    }
    return result;
}

// Every way a download of "quick" and its signature can be offered, each also put to minisign itself:
// the launcher refuses more than minisign (the legacy form, another file's name, an older date), never
// less.
TEST(SignatureCheck, HoldsOnlyForACurrentSignatureByAConfiguredKeyForThatTool) {
    minisign_bench bench;
    const std::string tool_bytes = random_bytes(300000, 1);
    write_file(bench.path("quick"), tool_bytes);
    write_file(bench.path("sleeper"), random_bytes(2000, 2));
    const std::string valid = bench.sign("quick", 'a');
    const std::string by_b = bench.sign("quick", 'b');
    // These differ only in minisign options: -l writes the legacy form, and -t sets the trusted
    // comment to one without a file name, one without a timestamp, or one with an older or later
    // timestamp.
    const std::string legacy = bench.sign("quick", 'a', {"-l"});
    const std::string nameless = bench.sign("quick", 'a', {"-t", "timestamp:1800000000"});
    const std::string dateless = bench.sign("quick", 'a', {"-t", "file:quick\thashed"});
    const std::string old = bench.sign("quick", 'a', {"-t", "timestamp:1700000000\tfile:quick\thashed"});
    const std::string newer = bench.sign("quick", 'a', {"-t", "timestamp:1800000000\tfile:quick\thashed"});
    const std::string other_tool = bench.sign("sleeper", 'a');
    const std::string signature_line = line_of(valid, 1);
    std::string changed_bytes = tool_bytes;
    // Flips the lowest bit of one byte inside the 300000, so the digest changes while the
    // signature stays the same.
    changed_bytes[123456] ^= 0x01;
    const auto& a = bench.key_line('a');
    const auto& b = bench.key_line('b');
    // The unknown-key reason names b's id as key_id_text prints it, so the expected text is built
    // the same way.
    const std::string b_id = autorun::key_id_text(autorun::parse_signing_key(b)->id);

    struct signing_case {
        const char* name;
        std::string file;  // where minisign finds the bytes offered as "quick"
        std::string file_bytes;
        std::string signature;
        std::vector<std::string> keys;
        std::optional<std::int64_t> installed;
        std::string reason;  // empty: the signature holds
        // False only where minisign itself rejects the signature; the other refusals (wrong file
        // name, legacy form, older date) belong to the launcher alone.
        bool minisign_accepts = true;
    };
    // Timestamp trace: 1700000000 against an installed 1800000000 is refused, while equal seconds
    // pass. A signature without a timestamp counts as 0, so an installed time of 1 is already
    // newer. Editing the trusted comment's date breaks the signature that covers it, which both
    // checks catch. The 70000 added characters push the text past 64 KiB.
    const signing_case cases[] = {
        {"valid", "quick", tool_bytes, valid, {a}, std::nullopt, ""},
        {"valid, an installed build signed at the same second", "quick", tool_bytes, newer, {a}, 1800000000, ""},
        {"second of two configured keys", "quick", tool_bytes, valid, {b, a}, 1700000000, ""},
        {"CRLF line ends", "quick", tool_bytes, with_crlf(valid), {a}, std::nullopt, ""},
        {"no final line break", "quick", tool_bytes, valid.substr(0, valid.size() - 1), {a}, std::nullopt, ""},
        {"one byte changed after signing",
         "quick",
         changed_bytes,
         valid,
         {a},
         std::nullopt,
         "does not match the file",
         false},
        {"another tool's file and signature",
         "sleeper",
         read_file(bench.path("sleeper")),
         other_tool,
         {a},
         std::nullopt,
         "made for another file sleeper"},
        {"unknown key", "quick", tool_bytes, by_b, {a}, std::nullopt, "unknown key " + b_id, false},
        {"legacy form",
         "quick",
         tool_bytes,
         legacy,
         {a},
         std::nullopt,
         "in the legacy form; sign the build again with minisign 0.10 or later"},
        {"trusted comment without a file",
         "quick",
         tool_bytes,
         nameless,
         {a},
         std::nullopt,
         "made for another file (none named)"},
        {"older than the installed build",
         "quick",
         tool_bytes,
         old,
         {a},
         1800000000,
         "older than the installed build (14.11.2023 22:13:20 before 15.01.2027 08:00:00)"},
        {"without a timestamp, any installed build is newer",
         "quick",
         tool_bytes,
         dateless,
         {a},
         1,
         "older than the installed build (01.01.1970 00:00:00 before 01.01.1970 00:00:01)"},
        {"trusted comment altered to a later date",
         "quick",
         tool_bytes,
         replaced(old, "timestamp:1700000000", "timestamp:1800000000"),
         {a},
         1800000000,
         "does not match its trusted comment",
         false},
        {"truncated", "quick", tool_bytes, valid.substr(0, valid.size() - 30), {a}, std::nullopt, "unreadable", false},
        {"garbled",
         "quick",
         tool_bytes,
         replaced(valid, signature_line.substr(10, 4), "*#!?"),
         {a},
         std::nullopt,
         "unreadable",
         false},
        {"larger than 64 KiB",
         "quick",
         tool_bytes,
         replaced(valid, "untrusted comment: ", "untrusted comment: " + std::string(70000, 'x')),
         {a},
         std::nullopt,
         "unreadable",
         false},
        {"nothing", "quick", tool_bytes, "", {a}, std::nullopt, "unreadable", false},
    };
    for (const auto& c : cases) {
        std::vector<autorun::signing_key> keys;
        for (const auto& line : c.keys) {
            keys.push_back(*autorun::parse_signing_key(line));
        }
        // Each case rewrites its own file, so the changed byte of one case does not carry into the
        // next.
        write_file(bench.path(c.file), c.file_bytes);
        // The expected name is always "quick". The sleeper case has a matching digest and
        // signature, so only its file name refuses it.
        const auto verdict = autorun::check_signature(c.signature, keys, digest_of(c.file_bytes), "quick", c.installed);
        EXPECT_EQ(verdict.reason, c.reason) << c.name;
        EXPECT_EQ(verdict.ok, c.reason.empty()) << c.name;
        if (verdict.ok) {
            // On success, the verdict carries the same timestamp that signature_timestamp reads
            // from the text.
            EXPECT_EQ(verdict.timestamp, autorun::signature_timestamp(c.signature)) << c.name;
        }
        EXPECT_EQ(bench.minisign_accepts(c.file, c.signature, c.keys), c.minisign_accepts) << c.name;
    }
}

TEST(SignatureCheck, KeepsTheSignaturesTimestamp) {
    minisign_bench bench;
    write_file(bench.path("quick"), "build 2");
    const auto key = *autorun::parse_signing_key(bench.key_line('a'));
    const std::string dated = bench.sign("quick", 'a', {"-t", "timestamp:1800000000\tfile:quick\thashed"});
    const auto verdict = autorun::check_signature(dated, {key}, digest_of("build 2"), "quick", std::nullopt);
    EXPECT_TRUE(verdict.ok) << verdict.reason;
    EXPECT_EQ(verdict.timestamp, 1800000000);
    EXPECT_EQ(autorun::signature_timestamp(dated), 1800000000);
    // A trusted comment without a timestamp reads as 0, while text with no trusted comment gives
    // no value at all.
    EXPECT_EQ(autorun::signature_timestamp(bench.sign("quick", 'a', {"-t", "file:quick"})), 0);
    EXPECT_EQ(autorun::signature_timestamp("untrusted comment: x\n"), std::nullopt);

    // minisign's own comment carries the time of signing.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto stamped = autorun::signature_timestamp(bench.sign("quick", 'a'));
    ASSERT_TRUE(stamped.has_value());
    EXPECT_LE(std::abs(*stamped - now), 600);
}

TEST(SigningKey, ReadsTheKeyLineAndNamesItsIdAsMinisignDoes) {
    minisign_bench bench;
    const std::string public_file = read_file(bench.path("key_a.pub"));
    const std::string comment = "untrusted comment: minisign public key ";
    // The public file's first line ends with the key id as minisign prints it; this takes what
    // follows the fixed prefix, up to the line break.
    const std::string printed_id = public_file.substr(comment.size(), public_file.find('\n') - comment.size());
    const std::string& line = bench.key_line('a');
    const auto key = autorun::parse_signing_key(line);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(autorun::key_id_text(key->id), printed_id);

    write_file(bench.path("quick"), "build 1");
    const std::string signature_line = line_of(bench.sign("quick", 'a'), 1);
    // Surrounding blanks and a CRLF are trimmed, but only a single unbroken key line of the right
    // length is read. A whole file, a signature line, a line one character short and one split by
    // a blank are all refused.
    struct {
        const char* name;
        std::string text;
        bool read;
    } cases[] = {
        {"blanks and a line end around it", " \t" + line + "\r\n", true},
        {"the whole public key file", public_file, false},
        {"a signature line", signature_line, false},
        {"one character short", line.substr(1), false},
        {"a blank inside", line.substr(0, 20) + " " + line.substr(20), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        const auto parsed = autorun::parse_signing_key(c.text);
        EXPECT_EQ(parsed.has_value(), c.read) << c.name;
        if (parsed) {
            EXPECT_EQ(*parsed, *key) << c.name;
        }
    }
    // The id is printed as uppercase hex with the bytes in reverse order, so the last byte, 0xb3,
    // comes first as B3. The next check shows that a leading zero is dropped.
    EXPECT_EQ(autorun::key_id_text({0xd7, 0x43, 0xe1, 0x85, 0xb4, 0x7e, 0x7a, 0xb3}), "B37A7EB485E143D7");
    // One key in sixteen has a leading zero, which minisign does not print.
    EXPECT_EQ(autorun::key_id_text({0xfc, 0xa4, 0x5a, 0x0d, 0xe4, 0xb2, 0xe7, 0x01}), "1E7B2E40D5AA4FC");
}

TEST(Blake2b512, AgreesWithTheKnownAnswerAndWithB2sumInAnyPieces) {
    autorun::blake2b_512 abc;
    // The known answer for "abc" checks the hasher without relying on any outside tool.
    abc.add("abc", 3);
    EXPECT_EQ(hex(abc.digest()),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");

    fixtures::temp_dir folder("devtools-blake2b");
    // Three MiB plus 17 bytes: pieces of 1 MiB and of 4096 both end on a 17-byte slice, 127 leaves
    // a different remainder, and the whole size feeds everything at once.
    const std::string bytes = random_bytes(3 * 1048576 + 17, 3);
    write_file(folder / "tool", bytes);
    const auto b2sum = fixtures::run_command({"b2sum", "-l", "512", folder / "tool"});
    ASSERT_EQ(b2sum.exit_status, 0) << b2sum.errors;
    // b2sum starts its line with the 128 hex digits of the 512-bit digest, before the file name.
    const std::string expected = b2sum.output.substr(0, 128);
    for (const std::size_t piece : {std::size_t{1048576}, std::size_t{4096}, std::size_t{127}, bytes.size()}) {
        EXPECT_EQ(hex(digest_of(bytes, piece)), expected) << piece;
    }

    // The digest so far leaves the hasher going on.
    autorun::blake2b_512 growing;
    // After 1000 bytes, the digest equals that of those bytes alone; the rest then goes into the
    // same hasher, which must still reach b2sum's answer.
    growing.add(bytes.data(), 1000);
    EXPECT_EQ(growing.digest(), digest_of(bytes.substr(0, 1000)));
    growing.add(bytes.data() + 1000, bytes.size() - 1000);
    EXPECT_EQ(hex(growing.digest()), expected);
}

}  // namespace
