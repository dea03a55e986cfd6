#pragma once
// One SMTP connection over Asio, plain or TLS (from the first byte or after STARTTLS), with
// every wait bounded by one deadline. Owned and used by a single thread; failures are thrown
// as smtp::Failure.

#include "smtp/failure.h"

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nodeward::smtp {

// A complete (possibly multi-line) server reply.
struct Reply {
    int code = 0;
    std::vector<std::string> lines;  // texts after the code and its separator

    bool positive() const { return code >= 200 && code < 400; }
    // Code and first line, printable only, for failure descriptions.
    std::string summary() const;
};

class Connection {
public:
    explicit Connection(std::chrono::steady_clock::time_point deadline);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Resolves `host`, connects to the first address that answers and, when `tls` is set,
    // runs the TLS handshake with certificate and host-name verification.
    void open(const std::string& host, std::uint16_t port, bool tls);
    // Turns the open plain connection into a TLS one (after the server's 220 to STARTTLS).
    void start_tls(const std::string& host);

    void send(std::string_view data);
    Reply read_reply();
    // True when the server sent bytes that no command asked for yet.
    bool has_unread_input() const { return !input_.empty(); }

    // "[address]" of our end, the host literal we introduce ourselves with.
    std::string local_address_literal() const;
    void close() noexcept;

private:
    template <typename Start>
    std::error_code await(Start start, const std::string& what);
    void handshake(const std::string& host);
    std::string read_line();

    std::chrono::steady_clock::time_point deadline_;
    asio::io_context io_;
    asio::ip::tcp::resolver resolver_{io_};
    asio::ip::tcp::socket socket_{io_};
    std::unique_ptr<asio::ssl::context> tls_context_;
    std::optional<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
    std::string input_;
};

}  // namespace nodeward::smtp
