/*
 * Protects mail passwords with Fernet tokens. Each token holds a version byte, an 8-byte
 * big-endian time stamp in seconds, a random IV, the AES-128-CBC ciphertext of UTF-8 text, and an
 * HMAC-SHA256 over all of these, encoded as base64url. password_key::configure takes the key from
 * the environment variable, or from the key file in the data folder, which it creates when asked.
 * password_key::use installs the key in a process-wide holder. encrypt and decrypt read that
 * holder on every call and return no value while it is empty, so configure or use must run before
 * passwords can be handled.
 */
#include "encryption.h"

#include "base64url.h"
#include "logger.h"
#include "utf8.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

namespace nodeward {

namespace {

// Every token starts with this byte, and open_token checks it before the MAC.
constexpr unsigned char VERSION = 0x80;
constexpr std::size_t HEADER_SIZE = 1 + 8 + 16;  // version, time stamp, IV
constexpr std::size_t MAC_SIZE = 32;
constexpr std::size_t BLOCK_SIZE = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// key is a reference to a 16-byte array, so sizeof(key) is 16, not the size of a pointer.
std::string hmac_sha256(const unsigned char (&key)[16], std::string_view data) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key, sizeof(key), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), mac, &length);
    return std::string(reinterpret_cast<const char*>(mac), length);
}

// AES-128-CBC with PKCS7 padding; no value when the padding does not check out.
std::optional<std::string> aes_cbc(bool encrypting, const unsigned char (&key)[16],
                                   const unsigned char* iv, std::string_view input) {
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context || EVP_CipherInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key, iv,
                                      encrypting ? 1 : 0) != 1) {
        return std::nullopt;
    }
    // Padding adds at most one block, so input size plus 16 is enough space when encrypting. The
    // string is then cut to the bytes actually written.
    std::string output(input.size() + BLOCK_SIZE, '\0');
    int written = 0;
    int final_written = 0;
    auto* out = reinterpret_cast<unsigned char*>(output.data());
    if (EVP_CipherUpdate(context.get(), out, &written,
                         reinterpret_cast<const unsigned char*>(input.data()),
                         static_cast<int>(input.size())) != 1 ||
        EVP_CipherFinal_ex(context.get(), out + written, &final_written) != 1) {
        return std::nullopt;
    }
    output.resize(static_cast<std::size_t>(written + final_written));
    return output;
}

// The key in use. Loaded once at start-up and read-only afterwards; the mutex only makes the
// swap safe when a program (or a test) replaces it.
class KeyHolder {
public:
    // Hands out a copy of the shared pointer, so a Fernet in use stays alive even if set replaces
    // it meanwhile.
    std::shared_ptr<const Fernet> get() const {
        std::scoped_lock lock(mutex_);
        return fernet_;
    }
    void set(std::shared_ptr<const Fernet> fernet) {
        std::scoped_lock lock(mutex_);
        fernet_ = std::move(fernet);
    }

private:
    mutable std::mutex mutex_;  // guards fernet_
    std::shared_ptr<const Fernet> fernet_;
};

// A function-local static, created on first use and holding no Fernet until set is called.
KeyHolder& key_holder() {
    static KeyHolder holder;
    return holder;
}

std::optional<std::string> read_key_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    std::string key = content.str();
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r' || key.back() == ' ')) key.pop_back();
    return key;
}

// Writes to file + ".new" and renames that over the key file, so the key file is replaced only
// once the new key is fully written.
bool write_key_file(const std::filesystem::path& file, const std::string& key) {
    // Created owner-only before the key goes in, so it is never readable by others.
    std::filesystem::path partial = file;
    partial += ".new";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        std::error_code error;
        std::filesystem::permissions(partial, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace, error);
        if (error) return false;
        out << key << '\n';
        out.flush();
        if (!out) return false;
    }
    std::error_code error;
    std::filesystem::rename(partial, file, error);
    return !error;
}

}  // namespace

std::optional<Fernet> Fernet::from_key(std::string_view key) {
    const auto bytes = base64url_decode(key);
    // Bad base64url, or any length other than 32 bytes, gives no value. Otherwise the first 16
    // bytes sign and the last 16 encrypt.
    if (!bytes || bytes->size() != 32) return std::nullopt;
    Fernet fernet;
    std::memcpy(fernet.signing_key_, bytes->data(), 16);
    std::memcpy(fernet.encryption_key_, bytes->data() + 16, 16);
    return fernet;
}

std::string Fernet::make_token(std::string_view plain, std::uint64_t timestamp,
                               const unsigned char (&iv)[16]) const {
    std::string token;
    token.push_back(static_cast<char>(VERSION));
    // The time stamp goes in as 8 bytes, most significant first, with shifts from 56 down to 0.
    for (int shift = 56; shift >= 0; shift -= 8) token.push_back(static_cast<char>((timestamp >> shift) & 0xff));
    token.append(reinterpret_cast<const char*>(iv), sizeof(iv));
    // value() throws if encryption fails, and encrypt turns that into no value.
    token += aes_cbc(true, encryption_key_, iv, plain).value();
    // The MAC covers everything appended so far and goes last; only then is the whole token
    // encoded.
    token += hmac_sha256(signing_key_, token);
    return base64url_encode(token);
}

std::optional<std::string> Fernet::open_token(std::string_view token) const {
    const auto bytes = base64url_decode(token);
    // The smallest valid token decodes to 25 header bytes, one 16-byte block and the 32-byte MAC,
    // which is 73 bytes.
    if (!bytes || bytes->size() < HEADER_SIZE + BLOCK_SIZE + MAC_SIZE) return std::nullopt;
    const std::string_view data(*bytes);
    if (static_cast<unsigned char>(data[0]) != VERSION) return std::nullopt;
    const std::string_view signed_part = data.substr(0, data.size() - MAC_SIZE);
    const std::string expected = hmac_sha256(signing_key_, signed_part);
    // CRYPTO_memcmp takes the same time wherever the bytes differ. Decryption happens only after
    // the MAC matches.
    if (CRYPTO_memcmp(expected.data(), data.data() + signed_part.size(), MAC_SIZE) != 0) {
        return std::nullopt;
    }
    const std::string_view ciphertext = signed_part.substr(HEADER_SIZE);
    if (ciphertext.size() % BLOCK_SIZE != 0) return std::nullopt;
    // The IV follows the version byte and the 8-byte time stamp, so it starts at offset 9.
    const auto* iv = reinterpret_cast<const unsigned char*>(data.data() + 9);
    return aes_cbc(false, encryption_key_, iv, ciphertext);
}

std::optional<std::string> encrypt(std::optional<std::string_view> text) {
    // Requires valid UTF-8, the same check decrypt applies to opened text.
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    const auto fernet = key_holder().get();
    if (!fernet) return std::nullopt;
    unsigned char iv[16];
    // A fresh IV on each call makes the same password give a different token every time.
    if (RAND_bytes(iv, sizeof(iv)) != 1) return std::nullopt;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    try {
        return fernet->make_token(*text, static_cast<std::uint64_t>(seconds), iv);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> decrypt(std::optional<std::string_view> token) {
    if (!token) return std::nullopt;
    const auto fernet = key_holder().get();
    if (!fernet) return std::nullopt;
    auto plain = fernet->open_token(*token);
    if (!plain || !is_valid_utf8(*plain)) return std::nullopt;
    return plain;
}

namespace password_key {

std::string generate() {
    unsigned char bytes[32];
    // Throws instead of returning a key made from bytes that are not random.
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) throw std::runtime_error("random number generator failed");
    // Encodes the 32 bytes in the text form that from_key decodes.
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof(bytes)));
}

bool use(std::string_view key) {
    auto fernet = Fernet::from_key(key);
    if (!fernet) {
        // A malformed key also removes any key installed earlier, so encrypt and decrypt stop
        // working instead of keeping an old key.
        key_holder().set(nullptr);
        return false;
    }
    key_holder().set(std::make_shared<const Fernet>(*fernet));
    return true;
}

bool configure(const std::filesystem::path& data_folder, bool create_if_missing) {
    std::optional<std::string> key;
    std::string source;
    // A non-empty environment variable wins; the key file is then neither read nor created.
    if (const char* value = std::getenv(ENVIRONMENT_VARIABLE); value != nullptr && *value != '\0') {
        key = value;
        source = std::string("the environment variable ") + ENVIRONMENT_VARIABLE;
    } else {
        const auto file = data_folder / FILE_NAME;
        source = "the file " + file.string();
        key = read_key_file(file);
        std::error_code error;
        // A key is generated only when the file cannot be read and exists reports it missing.
        // exists also reports false when it cannot check the file.
        if (!key && create_if_missing && !std::filesystem::exists(file, error)) {
            key = generate();
            if (!write_key_file(file, *key)) {
                logger::error("Password key cannot be stored in " + file.string() +
                              "; mail passwords cannot be used");
                key_holder().set(nullptr);
                return false;
            }
        }
    }
    if (!key) {
        logger::error("Password key missing (" + source + "); mail passwords cannot be used");
        key_holder().set(nullptr);
        return false;
    }
    // use empties the holder itself on failure.
    if (!use(*key)) {
        logger::error("Password key in " + source +
                      " is malformed (expected 44 characters of URL-safe base64); mail passwords cannot be used");
        return false;
    }
    return true;
}

}  // namespace password_key

}  // namespace nodeward
