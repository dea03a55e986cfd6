/*
 * Gives the shared records their constructors and their diagnostic text forms. It also provides
 * new_uid, the random id generator DicomNode uses whenever it needs a fresh uid. new_uid draws 16
 * bytes from OpenSSL, stamps the version and variant bits and writes the bytes as hex. The text
 * forms single-quote strings and hide a non-empty password.
 */
#include "config/data_classes.h"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <sstream>
#include <stdexcept>

namespace nodeward {

namespace {

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Uses the stream's default formatting of six significant digits: 0.5 gives "0.5", 2.0 gives "2",
// and 1234567.0 gives "1.23457e+06".
std::string number_text(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

}  // namespace

std::string new_uid() {
    std::array<unsigned char, 16> bytes{};
    // OpenSSL's generator is thread safe; it fails only without an entropy source.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("random number generator failed");
    }
    // The mask keeps the low nibble and forces the high one to 4, so the 13th hex digit of every
    // uid is '4'.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    // The top two bits become binary 10, so the 17th hex digit is always one of 8, 9, a or b.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string uid;
    uid.reserve(32);
    // Each byte gives two digits, high nibble first: 0x4f becomes "4f". So 16 bytes make the 32
    // characters reserved above.
    for (unsigned char byte : bytes) {
        uid.push_back(DIGITS[byte >> 4]);
        uid.push_back(DIGITS[byte & 0x0f]);
    }
    return uid;
}

DicomNode::DicomNode(std::string ae_title, std::string host, int port, std::string description,
                     double interval, double timeout, std::string calling_aet, bool enabled,
                     std::optional<std::string> uid)
    : ae_title(std::move(ae_title)),
      host(std::move(host)),
      port(port),
      description(std::move(description)),
      interval(interval),
      timeout(timeout),
      calling_aet(std::move(calling_aet)),
      enabled(enabled) {
    // An empty string counts as missing and also gets a fresh uid. A given non-empty uid is kept
    // as is, without any check of its form.
    if (uid && !uid->empty()) {
        this->uid = std::move(*uid);
    } else {
        regenerate_uid();
    }
}

void DicomNode::regenerate_uid() { uid = new_uid(); }

std::string DicomNode::to_string() const {
    return "{ae_title: " + quoted(ae_title) + ", host: " + quoted(host) +
           ", port: " + std::to_string(port) + ", description: " + quoted(description) +
           ", interval: " + number_text(interval) + ", timeout: " + number_text(timeout) +
           ", calling_aet: " + quoted(calling_aet) + ", enabled: " + (enabled ? "true" : "false") +
           ", uid: " + quoted(uid) + "}";
}

SmtpConnection::SmtpConnection(bool enabled, std::string server, int port, std::string authEmail,
                               std::string user, std::string authPassword,
                               std::vector<std::string> receiverList, int encryption)
    : enabled(enabled),
      server(std::move(server)),
      port(port),
      email(std::move(authEmail)),
      user(std::move(user)),
      password(std::move(authPassword)),
      receiver(std::move(receiverList)),
      encryption(encryption) {}

std::string SmtpConnection::to_string() const {
    std::string receivers;
    for (const auto& address : receiver) {
        // The separator is skipped only while nothing has been added yet. So {"a","b"} gives 'a',
        // 'b', and an empty list gives [].
        receivers += (receivers.empty() ? "" : ", ") + quoted(address);
    }
    // The password token is not shown: text forms end up in diagnostics.
    return std::string("{enabled: ") + (enabled ? "true" : "false") + ", server: " + quoted(server) +
           ", port: " + std::to_string(port) + ", email: " + quoted(email) +
           ", user: " + quoted(user) + ", password: " + (password.empty() ? "''" : "'***'") +
           ", receiver: [" + receivers + "], encryption: " + std::to_string(encryption) + "}";
}

}  // namespace nodeward
