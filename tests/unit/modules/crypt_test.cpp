/*
 * These tests cover saving text as a nonce, ciphertext and tag, and reading it back. Every failed
 * read gives nullopt and exactly one error with a fixed prefix, and no secret appears in the file
 * or in error messages. The fixture gives each test a fresh folder named after the test and
 * captures the "modules.crypt" logger, so tests can count the error messages each call adds.
 * Failures that need a file-size limit or dropped capabilities run in a forked child, so the limit
 * does not reach the test process. The parent then checks that the earlier file still decrypts and
 * that no extra file was left behind.
 */
#include "modules/crypt.h"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/log_capture.h"

namespace fs = std::filesystem;
using namespace modules::crypt;

namespace {

// Two keys of 32 bytes, as Base64.
const std::string KEY_A = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
// This second key decrypts nothing written with KEY_A, which drives the "another key" case.
const std::string KEY_B = "ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA=";
// Decryption needs both the key and the associated data to match the ones used to save.
const cipher_settings SETTINGS{KEY_A, "associated data of the test installation"};
// Contains multi-byte UTF-8 sequences and is 35 bytes long, so the round-trip file is NONCE_SIZE +
// 35 + TAG_SIZE bytes.
const std::string TEXT = "username:op\xc3\xa9rator,password:s3cr\xc3\xa9t";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& content) {
    // Truncates and writes the bytes unchanged, so a case's content replaces the whole earlier
    // file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class Crypt : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own folder under the work directory. Leftovers from an earlier run
        // are removed first.
        dir_ = fs::path(DEVTOOLS_TEST_WORK_DIR) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // Owner rights are added back before removal, because a test may leave the folder
        // read-only, and remove_all could not delete its entries otherwise.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
        fs::remove_all(dir_);
    }

    // Returns every error-level message captured so far. Tests compare its size before and after a
    // call, so only the new messages count.
    [[nodiscard]] std::vector<std::string> errors() const { return log_.messages(spdlog::level::err); }

    fs::path dir_;
    test_support::log_capture log_{modules::setup_logging::attach_to_default_logger("modules.crypt")};
};

// Runs `save` in a child process, so that a limit or a dropped right stays in the child; gives its
// result.
bool in_child(const std::function<bool()>& save) {
    // The child runs save and leaves through _exit with 0 for true or 1 for false, so it does not
    // continue into the rest of the test program.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(save() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal, for example by SIGXFSZ, fails this check and counts as not
    // saved.
    EXPECT_TRUE(WIFEXITED(status));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Root writes into read-only folders; without its capabilities it is held to the mode bits.
void drop_capabilities() {
    // Calls capset with every capability set empty, which strips all capabilities from the calling
    // thread. It is only ever called inside a forked child.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    ::syscall(SYS_capset, &header, data);
}

}  // namespace

TEST_F(Crypt, RoundTrip_FileIsNonceCiphertextAndTag) {
    const fs::path file = dir_ / ".auth";
    ASSERT_TRUE(encrypt_text_to_file(TEXT, file, SETTINGS));
    EXPECT_EQ(fs::file_size(file), NONCE_SIZE + TEXT.size() + TAG_SIZE);
    // The plaintext fragment must not appear anywhere in the stored bytes.
    EXPECT_EQ(read_file(file).find("s3cr"), std::string::npos);
    EXPECT_EQ(decrypt_file(file, SETTINGS), TEXT);
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(log_.messages(spdlog::level::debug).back(), "Text encrypted and written to file: " + file.string());
}

TEST_F(Crypt, TwoSavesOfOneText_DifferButBothReadBack) {
    ASSERT_TRUE(encrypt_text_to_file(TEXT, dir_ / "one", SETTINGS));
    ASSERT_TRUE(encrypt_text_to_file(TEXT, dir_ / "two", SETTINGS));
    EXPECT_NE(read_file(dir_ / "one"), read_file(dir_ / "two"));
    // Each save draws a new nonce, so the same text under the same settings gives different files
    // that both decrypt.
    EXPECT_NE(read_file(dir_ / "one").substr(0, NONCE_SIZE), read_file(dir_ / "two").substr(0, NONCE_SIZE));
    EXPECT_EQ(decrypt_file(dir_ / "one", SETTINGS), TEXT);
    EXPECT_EQ(decrypt_file(dir_ / "two", SETTINGS), TEXT);
}

TEST_F(Crypt, FileThatDoesNotAuthenticate_GivesNoneAndTheDecryptionError) {
    const fs::path file = dir_ / ".auth";
    ASSERT_TRUE(encrypt_text_to_file(TEXT, file, SETTINGS));
    const std::string good = read_file(file);
    // Flips the lowest bit of one byte of the good file, leaving the length unchanged.
    auto altered_at = [&](std::size_t at) {
        std::string bytes = good;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        return bytes;
    };
    // Every case must give nullopt and log exactly one new error with the decryption prefix. That
    // includes a key that is not Base64, too short or empty, and a file cut inside the nonce,
    // which is reported as a decryption failure and not as an opening error.
    struct {
        const char* name;
        std::string content;
        cipher_settings settings;
    } cases[] = {
        {"another key", good, {KEY_B, SETTINGS.aad}},
        {"other associated data", good, {KEY_A, "other associated data"}},
        {"no associated data", good, {KEY_A, ""}},
        {"altered nonce", altered_at(0), SETTINGS},
        {"altered ciphertext", altered_at(NONCE_SIZE + 3), SETTINGS},
        {"altered tag", altered_at(good.size() - 1), SETTINGS},
        {"cut by one byte", good.substr(0, good.size() - 1), SETTINGS},
        {"cut inside the nonce", good.substr(0, 5), SETTINGS},
        {"empty", "", SETTINGS},
        {"key not Base64", good, {"not a key!", SETTINGS.aad}},
        {"key of 16 bytes", good, {"MDEyMzQ1Njc4OWFiY2RlZg==", SETTINGS.aad}},
        {"key unset", good, {"", SETTINGS.aad}},
    };
    for (const auto& c : cases) {
        write_file(file, c.content);
        // The count is taken before each case, so the one-new-error check ignores errors logged by
        // earlier cases.
        const std::size_t before = errors().size();
        EXPECT_EQ(decrypt_file(file, c.settings), std::nullopt) << c.name;
        const auto logged = errors();
        ASSERT_EQ(logged.size(), before + 1) << c.name;
        EXPECT_TRUE(logged.back().starts_with("Decryption process failed due to invalid key or other issue: "))
            << c.name << ": " << logged.back();
    }
}

TEST_F(Crypt, DecryptedBytesThatAreNotUtf8_AreADecryptionError) {
    // The 0xff byte encrypts without trouble. Reading it back fails because the decrypted bytes
    // must be valid UTF-8, and the failure is logged as a decryption error.
    ASSERT_TRUE(encrypt_text_to_file("user\xff", dir_ / ".auth", SETTINGS));
    EXPECT_EQ(decrypt_file(dir_ / ".auth", SETTINGS), std::nullopt);
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_TRUE(errors()[0].starts_with("Decryption process failed due to invalid key or other issue: "));
}

TEST_F(Crypt, FileThatCannotBeRead_GivesTheOpeningError) {
    fs::create_directory(dir_ / "a directory");
    // A directory and a path that does not exist both fail when opening or reading the nonce, and
    // give the opening-error prefix.
    for (const fs::path& path : {dir_ / "a directory", dir_ / "missing"}) {
        EXPECT_EQ(decrypt_file(path, SETTINGS), std::nullopt);
        ASSERT_FALSE(errors().empty());
        EXPECT_TRUE(errors().back().starts_with("Error opening file or reading nonce: ")) << errors().back();
    }
}

TEST_F(Crypt, SavedFileHasMode0600_UnderUmask000_AlsoWhenItReplacesAWorldWritableFile) {
    const fs::path file = dir_ / ".auth";
    write_file(file, "earlier");
    // The earlier file gets all permission bits, so the test shows that replacing a file does not
    // keep its mode.
    fs::permissions(file, fs::perms::all);
    // Under umask 0 a newly created file could keep looser bits. The old mask is restored right
    // after the call, so later tests see the usual one.
    const mode_t old_mask = ::umask(0);
    const bool saved = encrypt_text_to_file(TEXT, file, SETTINGS);
    ::umask(old_mask);
    ASSERT_TRUE(saved);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // The folder holds only the saved file, so no temporary or side file survives a successful
    // save.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no side file is left";
}

TEST_F(Crypt, FailedSave_KeepsTheEarlierFileReadable) {
    const fs::path file = dir_ / ".auth";
    ASSERT_TRUE(encrypt_text_to_file(TEXT, file, SETTINGS));
    const std::string newer = "username:someone,password:else";
    struct {
        const char* name;
        std::function<void()> prepare_child;
        cipher_settings settings;
        std::string message;
    } cases[] = {
        {"read-only folder",
         [&] {
             // Without capabilities even root is held to the mode bits, so the
             // owner-read-and-execute folder below refuses new files. The permission change is
             // made on the shared filesystem, which is why the parent adds owner rights back after
             // the child exits.
             drop_capabilities();
             fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
         },
         SETTINGS, "Error opening file or generating nonce: "},
        // The write stops part-way: a file written in place would be left cut.
        {"write cut by the file size limit",
         [] {
             // With SIGXFSZ ignored, writing past the 10-byte limit makes the write fail instead
             // of killing the child. The new text alone is 30 bytes, so any save must cross the
             // limit.
             std::signal(SIGXFSZ, SIG_IGN);
             const rlimit limit{10, 10};
             ::setrlimit(RLIMIT_FSIZE, &limit);
         },
         SETTINGS, "Error opening file or generating nonce: "},
        {"unusable key", [] {}, {"%%%%", ""}, "Encryption process failed due to invalid key or other issue: "},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(in_child([&] {
            c.prepare_child();
            test_support::log_capture child_log(modules::setup_logging::attach_to_default_logger("modules.crypt"));
            const bool saved = encrypt_text_to_file(newer, file, c.settings);
            const auto logged = child_log.messages(spdlog::level::err);
            // The child's verdict: saved, or failed with anything but the one expected message.
            return saved || logged.size() != 1 || !logged[0].starts_with(c.message);
        })) << c.name;
        // Restores write access taken away inside the child, so the check and the next case can
        // use the folder again.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
        EXPECT_EQ(decrypt_file(file, SETTINGS), TEXT) << c.name;
        // Exactly one entry after a failed save shows that the original file is still in place and
        // nothing half-written sits beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << c.name;
    }
}

TEST_F(Crypt, GeneratedKey_IsMadeOnceWithMode0600_AndKept) {
    const fs::path folder = dir_ / "config" / "devtools";
    // Creates the missing config/devtools folders and a key file. The key decodes to KEY_SIZE
    // bytes, and the file's mode is checked to be 0600.
    const std::string key = generated_key(folder);
    EXPECT_EQ(decrypt_key(key).size(), KEY_SIZE);
    struct stat info {};
    ASSERT_EQ(::stat((folder / KEY_FILE_NAME).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // A second call in the same folder returns the stored key. A different folder gets a new key.
    EXPECT_EQ(generated_key(folder), key);
    EXPECT_NE(generated_key(dir_ / "another"), key);

    // A key file that is unusable is an error when used, never silently replaced.
    write_file(folder / KEY_FILE_NAME, "damaged");
    // generated_key returns the file's text as it is, even when it is not a usable key. Encrypting
    // with it then fails, and the key file is left untouched.
    EXPECT_EQ(generated_key(folder), "damaged");
    EXPECT_FALSE(encrypt_text_to_file(TEXT, dir_ / ".auth", {generated_key(folder), ""}));
    EXPECT_EQ(read_file(folder / KEY_FILE_NAME), "damaged");
}

TEST(CryptKey, Base64DecodingAndNothingElse) {
    EXPECT_EQ(decrypt_key("AAEC/w=="), std::string("\x00\x01\x02\xff", 4));
    EXPECT_EQ(decrypt_key("YWJj"), "abc");
    EXPECT_EQ(decrypt_key("YWI="), "ab");
    // Each of these is rejected: empty input, missing padding, misplaced padding, a trailing
    // newline, leading space, the URL-safe alphabet and padding alone.
    for (const char* bad : {"", "YWJ", "YW=j", "YWJj\n", " YWJj", "YW-_", "===="}) {
        EXPECT_THROW(static_cast<void>(decrypt_key(bad)), crypt_error) << bad;
    }
    try {
        static_cast<void>(decrypt_key("secret-key-text!"));
        ADD_FAILURE() << "not Base64";
    } catch (const crypt_error& error) {
        // The thrown message must not contain any part of the key text it failed to decode.
        EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos) << "the key is never quoted";
    }
}
