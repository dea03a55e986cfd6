#pragma once
// Password tokens: the mail password is kept and sent only as a Fernet token made with the
// password key that both programs share. Safe from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nodeward {

// Fernet token of the UTF-8 text, or no value (no key configured, invalid UTF-8, no argument).
std::optional<std::string> encrypt(std::optional<std::string_view> text);

// The text inside a token made under the password key, or no value (not a token, other key,
// altered, not UTF-8, no argument). A token's age is never checked.
std::optional<std::string> decrypt(std::optional<std::string_view> token);

namespace password_key {

inline constexpr const char* ENVIRONMENT_VARIABLE = "NODEWARD_PASSWORD_KEY";
inline constexpr const char* FILE_NAME = "password.key";

// Loads the key from NODEWARD_PASSWORD_KEY, else from <data_folder>/password.key. When
// create_if_missing is set and neither exists, writes a fresh key to the file, readable by its
// owner only. A missing or malformed key is logged once at error level and leaves encrypt and
// decrypt without a key. Returns whether a usable key is now in place. The key is never logged.
bool configure(const std::filesystem::path& data_folder, bool create_if_missing);

// Uses the given key (tests, tools). Returns false, and leaves no key in place, when malformed.
bool use(std::string_view key);

// A fresh random key in Fernet form (44 characters of URL-safe base64).
std::string generate();

}  // namespace password_key

// The Fernet primitive itself, with the time and IV given from outside so that published test
// vectors can be checked.
class Fernet {
public:
    static std::optional<Fernet> from_key(std::string_view key);

    std::string make_token(std::string_view plain, std::uint64_t timestamp,
                           const unsigned char (&iv)[16]) const;
    std::optional<std::string> open_token(std::string_view token) const;

private:
    Fernet() = default;
    unsigned char signing_key_[16]{};
    unsigned char encryption_key_[16]{};
};

}  // namespace nodeward
