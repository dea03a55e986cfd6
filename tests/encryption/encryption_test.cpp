/*
 * Checks the Fernet-based password encryption. The key set by password_key::use drives encrypt and
 * decrypt, which turn optional strings into optional tokens and back. The published vectors fix
 * the exact token bytes and which tokens must be refused. The remaining tests cover round trips,
 * token length, tampering, UTF-8 checks, concurrent use and interoperation with Python's
 * cryptography package. password_key::configure picks the key from an environment variable or a
 * key file in the data folder, and its tests reset the variable and open a log file around each
 * case.
 */
#include "encryption.h"

#include "logger.h"
#include "temp_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <set>
#include <sstream>
#include <thread>

namespace nodeward {
namespace {

using testing::TempFolder;
using testing::read_text;
using testing::write_text;

// A fixed key in the 44-character form password_key::use accepts; tests that switch keys restore
// it afterwards.
const std::string KEY = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";

// The published Fernet test vectors.
nlohmann::json load_vectors(const std::string& name) {
    // The files are read from the source tree, and nlohmann::json::parse throws if the file is
    // missing or unreadable, failing the test.
    std::ifstream in(testing::source_dir() / "tests/data/fernet" / name);
    return nlohmann::json::parse(in);
}

// "1985-10-26T01:20:00-07:00" as seconds since the epoch.
std::uint64_t parse_moment(const std::string& text) {
    std::tm tm{};
    std::istringstream in(text.substr(0, 19));
    in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
    // Only the first 19 characters are the local time; the offset sits at fixed positions. For
    // "-07:00" sign is -1 and offset is -25200, so subtracting it adds 7 hours to the timegm
    // result, giving UTC.
    const int sign = text[19] == '-' ? -1 : 1;
    const int offset = sign * (std::stoi(text.substr(20, 2)) * 3600 + std::stoi(text.substr(23, 2)) * 60);
    return static_cast<std::uint64_t>(timegm(&tm) - offset);
}

class EncryptionTest : public ::testing::Test {
protected:
    // Each fixture test starts with KEY in place, even if an earlier test switched keys.
    void SetUp() override { ASSERT_TRUE(password_key::use(KEY)); }
};

TEST_F(EncryptionTest, GenerateVectorsAreReproducedExactly) {
    for (const auto& vector : load_vectors("generate.json")) {
        const auto fernet = Fernet::from_key(vector["secret"].get<std::string>());
        ASSERT_TRUE(fernet);
        unsigned char iv[16];
        // The vector fixes the IV, so the token is deterministic and can be compared byte for
        // byte.
        for (int i = 0; i < 16; ++i) iv[i] = vector["iv"][i].get<unsigned char>();
        EXPECT_EQ(vector["token"].get<std::string>(),
                  fernet->make_token(vector["src"].get<std::string>(), parse_moment(vector["now"]), iv));
    }
}

TEST_F(EncryptionTest, VerifyVectorsDecrypt) {
    for (const auto& vector : load_vectors("verify.json")) {
        // Each vector brings its own secret, which replaces KEY for the rest of this test.
        ASSERT_TRUE(password_key::use(vector["secret"].get<std::string>()));
        EXPECT_EQ(vector["src"].get<std::string>(), decrypt(vector["token"].get<std::string>()));
    }
}

// Our tokens never expire: vectors that are invalid only because of their age must decrypt.
TEST_F(EncryptionTest, InvalidVectorsFailUnlessOnlyTheirAgeIsWrong) {
    // Rows are matched by their exact desc text, so a reworded description in the data file would
    // move it to the must-fail side.
    const std::set<std::string> age_only = {"far-future TS (unacceptable clock skew)", "expired TTL"};
    for (const auto& vector : load_vectors("invalid.json")) {
        const std::string description = vector["desc"];
        SCOPED_TRACE(description);
        ASSERT_TRUE(password_key::use(vector["secret"].get<std::string>()));
        const auto plain = decrypt(vector["token"].get<std::string>());
        if (age_only.contains(description)) {
            EXPECT_TRUE(plain.has_value());
        } else {
            EXPECT_FALSE(plain.has_value());
        }
    }
}

TEST_F(EncryptionTest, RoundTrips) {
    // Covers empty input, multi-byte UTF-8 and a long text spanning many cipher blocks.
    for (const std::string& text : std::vector<std::string>{"", "secret", "pässwörd ✓ 😀", std::string(1000, 'x')}) {
        SCOPED_TRACE(text);
        const auto token = encrypt(text);
        ASSERT_TRUE(token);
        EXPECT_EQ(text, decrypt(*token));
    }
}

// Both inputs pad to one 16-byte block. One version byte, 8 timestamp, 16 IV, 16 ciphertext and 32
// HMAC bytes make 73, and base64 turns 73 bytes into 25 groups of 4, which is 100 characters.
TEST_F(EncryptionTest, ShortPasswordsGiveHundredCharacterTokens) {
    EXPECT_EQ(100u, encrypt("")->size());
    EXPECT_EQ(100u, encrypt("fifteen bytes!!")->size());
}

// Fernet draws a fresh random IV per token, so equal plaintexts give different tokens that both
// decrypt.
TEST_F(EncryptionTest, SameTextGivesDifferentTokens) {
    const auto first = encrypt("same");
    const auto second = encrypt("same");
    EXPECT_NE(first, second);
    EXPECT_EQ("same", decrypt(*first));
    EXPECT_EQ("same", decrypt(*second));
}

TEST_F(EncryptionTest, BadTokensGiveNoValue) {
    const std::string token = *encrypt("secret");
    std::string altered = token;
    // Changing one character inside the token must fail the HMAC check.
    altered[50] = altered[50] == 'A' ? 'B' : 'A';
    // The lambda switches to a fresh key to make a token that KEY cannot verify; KEY is restored
    // right after.
    const std::string other_key_token = [] {
        password_key::use(password_key::generate());
        return *encrypt("secret");
    }();
    password_key::use(KEY);

    // Every row must give no value, including the token with a trailing blank, which is not
    // stripped.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"no value", std::nullopt},
        {"empty text", std::string()},
        {"plain password", std::string("secret")},
        {"one character changed", altered},
        {"made with another key", other_key_token},
        {"truncated", token.substr(0, 60)},
        {"trailing blank", token + " "},
    };
    for (const auto& [name, input] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(decrypt(input).has_value());
    }
}

TEST_F(EncryptionTest, InvalidUtf8AndNoValueCannotBeEncrypted) {
    // Encryption refuses no value and bytes that are not valid UTF-8, including an encoded
    // surrogate code point.
    EXPECT_FALSE(encrypt(std::nullopt));
    EXPECT_FALSE(encrypt(std::string("\xff\xfe")));
    EXPECT_FALSE(encrypt(std::string("\xed\xa0\x80")));  // a lone surrogate
}

TEST_F(EncryptionTest, DecryptedBytesMustBeUtf8) {
    const auto fernet = Fernet::from_key(KEY);
    unsigned char iv[16] = {};
    // make_token skips encrypt's UTF-8 check, so a token with an invalid plaintext can be built;
    // decrypt must still refuse it.
    EXPECT_FALSE(decrypt(fernet->make_token("\xc3\x28", 0, iv)));
}

TEST_F(EncryptionTest, TokenFromYearsAgoStillDecrypts) {
    const auto fernet = Fernet::from_key(KEY);
    unsigned char iv[16] = {1, 2, 3};
    EXPECT_EQ("old", decrypt(fernet->make_token("old", 946684800, iv)));  // 2000-01-01
}

TEST_F(EncryptionTest, SafeOnManyThreads) {
    // Four threads each run 500 round trips on the shared key, and any mismatch is counted
    // atomically.
    std::atomic<int> failures = 0;
    {
        // The jthreads join when the vector leaves this block, so failures is read only after
        // every thread has finished.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&failures, t] {
                for (int i = 0; i < 500; ++i) {
                    const std::string text = "password " + std::to_string(t) + "/" + std::to_string(i);
                    if (decrypt(encrypt(text)) != text) ++failures;
                }
            });
        }
    }
    EXPECT_EQ(0, failures.load());
}

TEST(PasswordKeyTest, MalformedKeysAreRefused) {
    // Refused: empty, too short, one character short, one too long, non-base64, and / and + in
    // place of the URL-safe _ and -.
    for (const std::string& key : std::vector<std::string>{"", "short", KEY.substr(0, 43), KEY + "A", std::string(44, '*'),
                                  "cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4="}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(password_key::use(key));
        // After a refused key, encryption fails as well.
        EXPECT_FALSE(encrypt("x"));
    }
}

TEST(PasswordKeyTest, GeneratedKeysAreUsable) {
    const std::string key = password_key::generate();
    // 44 characters is the base64 form of a 32-byte Fernet key.
    EXPECT_EQ(44u, key.size());
    EXPECT_TRUE(password_key::use(key));
    EXPECT_EQ("x", decrypt(encrypt("x")));
}

class PasswordKeyConfigureTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::unsetenv(password_key::ENVIRONMENT_VARIABLE);
        // The log file is opened so the tests can check what configure writes there.
        ASSERT_TRUE(logger::open_log_file(folder / "NODEWARD.log"));
    }
    void TearDown() override {
        ::unsetenv(password_key::ENVIRONMENT_VARIABLE);
        logger::close_log_file();
    }
    std::string log() const { return read_text(folder / "NODEWARD.log"); }
    TempFolder folder;
};

TEST_F(PasswordKeyConfigureTest, ServiceCreatesAnOwnerOnlyKeyFile) {
    // Passing true lets configure create the key file, which the last test shows false does not.
    ASSERT_TRUE(password_key::configure(folder.path(), true));
    const auto file = folder / password_key::FILE_NAME;
    struct stat info {};
    ASSERT_EQ(0, ::stat(file.c_str(), &info));
    // Only the owner may read or write the key file.
    EXPECT_EQ(0600u, info.st_mode & 0777u);
    // The file may hold more than the key, so only its first 44 characters are taken.
    const std::string key = read_text(file).substr(0, 44);
    const auto token = encrypt("kept");

    // A restart reads the same key back, so stored tokens stay readable.
    password_key::use(password_key::generate());
    // Another key is loaded first, so success proves configure read the file again.
    ASSERT_TRUE(password_key::configure(folder.path(), true));
    EXPECT_EQ("kept", decrypt(*token));
    // The key must never appear in the log.
    EXPECT_EQ(std::string::npos, log().find(key));
}

TEST_F(PasswordKeyConfigureTest, EnvironmentVariableWins) {
    write_text(folder / password_key::FILE_NAME, password_key::generate());
    ::setenv(password_key::ENVIRONMENT_VARIABLE, KEY.c_str(), 1);
    // The file holds a different generated key, so decrypting a token made with KEY proves the
    // variable took precedence.
    ASSERT_TRUE(password_key::configure(folder.path(), true));
    const auto fernet = Fernet::from_key(KEY);
    unsigned char iv[16] = {};
    EXPECT_EQ("env", decrypt(fernet->make_token("env", 1, iv)));
}

TEST_F(PasswordKeyConfigureTest, MissingOrMalformedKeyIsLoggedWithoutTheKey) {
    // With no variable, no file and creation forbidden, configure fails and logs the missing key.
    EXPECT_FALSE(password_key::configure(folder.path(), false));
    EXPECT_FALSE(std::filesystem::exists(folder / password_key::FILE_NAME));
    EXPECT_FALSE(encrypt("x"));
    EXPECT_NE(std::string::npos, log().find("  ERROR Password key missing"));

    const std::string bad = "this-is-not-a-fernet-key-but-a-secret-value";
    ::setenv(password_key::ENVIRONMENT_VARIABLE, bad.c_str(), 1);
    EXPECT_FALSE(password_key::configure(folder.path(), true));
    EXPECT_FALSE(encrypt("x"));
    EXPECT_NE(std::string::npos, log().find("is malformed"));
    // The malformed value itself must not reach the log.
    EXPECT_EQ(std::string::npos, log().find(bad));
}

// python3-cryptography's Fernet is an independent implementation: each side reads the other's tokens.
std::string run_python(const std::string& script) {
    // The script sits inside single quotes, so it must contain none; stderr is merged so Python's
    // errors come back in the output.
    const std::string command = "/usr/bin/python3 -c '" + script + "' 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
    ::pclose(pipe);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

TEST_F(EncryptionTest, InteroperatesWithPythonCryptography) {
    const std::string python_token = run_python(
        "from cryptography.fernet import Fernet; "
        "print(Fernet(b\"" + KEY + "\").encrypt(\"grüße\".encode()).decode())");
    // The streamed output shows Python's error text when the import or the call fails.
    ASSERT_EQ(100u, python_token.size()) << python_token;
    EXPECT_EQ("grüße", decrypt(python_token));

    const std::string our_token = *encrypt("s3cret ✓");
    // Our token goes back to Python, which must decrypt it to the same text.
    EXPECT_EQ("s3cret ✓", run_python("from cryptography.fernet import Fernet; "
                                      "print(Fernet(b\"" + KEY + "\").decrypt(b\"" + our_token + "\").decode())"));
}

}  // namespace
}  // namespace nodeward
