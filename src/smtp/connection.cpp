/*
 * Drives one SMTP connection on its own io_context, one operation at a time. Every resolve,
 * connect, handshake, write and read goes through await, which runs the context until that
 * operation completes or the single deadline passes. Incoming bytes collect in input_, read_line
 * cuts them into lines, and read_reply groups the lines into one reply. open and start_tls wrap
 * the same socket in a TLS stream, which later reads and writes use.
 */
#include "smtp/connection.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <utility>

namespace nodeward::smtp {

namespace {

// This caps input_ while waiting for a newline; reaching the cap gives not_found, which is
// reported as a line that is too long.
constexpr std::size_t MAX_LINE_BYTES = 64 * 1024;
constexpr std::size_t MAX_REPLY_LINES = 1000;

// Control bytes and DEL become '?', and anything past 200 bytes is cut with "..." appended, so
// server text fits on one log line.
std::string printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text) out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
    if (out.size() > 200) out = out.substr(0, 200) + "...";
    return out;
}

bool means_closed(const std::error_code& error) {
    // These errors all map to FailureKind::closed, so callers can tell a dropped connection from
    // other failures.
    return error == asio::error::eof || error == asio::error::connection_reset ||
           error == asio::error::connection_aborted || error == asio::error::broken_pipe ||
           error == asio::error::not_connected || error == asio::error::shut_down ||
           error == asio::ssl::error::stream_truncated;
}

[[noreturn]] void throw_closed() {
    throw Failure(FailureKind::closed, "the server closed the connection");
}

}  // namespace

std::string Reply::summary() const {
    std::string text = std::to_string(code);
    if (!lines.empty() && !lines.front().empty()) text += " " + lines.front();
    return printable(text);
}

Connection::Connection(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}

Connection::~Connection() { close(); }

// Starts one asynchronous operation and runs the I/O context until it completes or the
// deadline passes; on the deadline everything is cancelled and the attempt fails.
template <typename Start>
std::error_code Connection::await(Start start, const std::string& what) {
    std::optional<std::error_code> result;
    // Extra completion arguments such as the byte count are ignored; only the error is kept.
    start([&result](const std::error_code& error, auto&&...) { result = error; });
    // The context must be restarted because one that ran out of work stays stopped and would
    // return from run at once.
    io_.restart();
    while (!result) {
        io_.run_one_until(deadline_);
        if (result) break;
        if (std::chrono::steady_clock::now() >= deadline_) {
            resolver_.cancel();
            std::error_code ignored;
            // Closing the socket also aborts a pending TLS operation, which wraps the socket by
            // reference. The drain loop then runs the aborted handler now, while result still
            // exists, instead of during a later await.
            socket_.close(ignored);
            io_.restart();
            while (!result && io_.run_one() > 0) {
            }
            throw Failure(FailureKind::other, what + " timed out");
        }
        if (io_.stopped()) io_.restart();
    }
    return *result;
}

void Connection::open(const std::string& host, std::uint16_t port, bool tls) {
    const std::string where = host + " port " + std::to_string(port);
    asio::ip::tcp::resolver::results_type endpoints;
    std::error_code error = await(
        [&](auto done) {
            resolver_.async_resolve(
                host, std::to_string(port),
                [&endpoints, done](const std::error_code& e,
                                   asio::ip::tcp::resolver::results_type found) mutable {
                    endpoints = std::move(found);
                    done(e);
                });
        },
        "resolving " + host);
    if (error) {
        throw Failure(FailureKind::other, "cannot resolve " + host + ": " + error.message());
    }
    // async_connect tries the resolved addresses in order; the time spent resolving has already
    // used part of the same deadline.
    error = await([&](auto done) { asio::async_connect(socket_, endpoints, done); },
                  "connecting to " + where);
    if (error) {
        throw Failure(FailureKind::other, "cannot connect to " + where + ": " + error.message());
    }
    if (tls) handshake(host);
}

void Connection::start_tls(const std::string& host) {
    // Bytes that arrived in plain text before the upgrade are dropped rather than read as replies
    // over TLS.
    input_.clear();
    handshake(host);
}

void Connection::handshake(const std::string& host) {
    // A fresh context is made for each handshake; with verify_peer the handshake fails unless the
    // chain reaches a trusted authority.
    tls_context_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    tls_context_->set_options(asio::ssl::context::default_workarounds |
                              asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3);
    // The system's trusted authorities (OpenSSL honours SSL_CERT_FILE / SSL_CERT_DIR).
    tls_context_->set_default_verify_paths();
    tls_context_->set_verify_mode(asio::ssl::verify_peer);
    tls_.emplace(socket_, *tls_context_);

    SSL* ssl = tls_->native_handle();
    std::error_code not_an_address;
    // A host that parses as an IP address is checked against the certificate's address entries;
    // any other host is a name, sent as SNI and matched without partial wildcards.
    asio::ip::make_address(host, not_an_address);
    if (not_an_address) {
        // SNI, and the certificate must name this host (OpenSSL checks it during the handshake).
        SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(host.c_str()));
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl, host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    }

    const std::error_code error = await(
        [&](auto done) { tls_->async_handshake(asio::ssl::stream_base::client, done); },
        "TLS handshake with " + host);
    if (error) {
        std::string detail = error.message();
        // The verification result names a certificate problem when that is why the handshake
        // failed.
        const long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK) detail += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
        throw Failure(FailureKind::other, "TLS handshake with " + host + " failed: " + detail);
    }
}

void Connection::send(std::string_view data) {
    if (!socket_.is_open()) throw_closed();
    const std::error_code error = await(
        [&](auto done) {
            // async_write completes only once all of data is written or an error occurs.
            if (tls_) asio::async_write(*tls_, asio::buffer(data.data(), data.size()), done);
            else asio::async_write(socket_, asio::buffer(data.data(), data.size()), done);
        },
        "sending to the server");
    if (means_closed(error)) throw_closed();
    if (error) throw Failure(FailureKind::other, "sending to the server failed: " + error.message());
}

std::string Connection::read_line() {
    if (!socket_.is_open()) throw_closed();
    std::size_t end = input_.find('\n');
    // A line already buffered from an earlier read is served without I/O; async_read_until may
    // read past the newline, and the rest waits in input_.
    if (end == std::string::npos) {
        const std::error_code error = await(
            [&](auto done) {
                auto buffer = asio::dynamic_buffer(input_, MAX_LINE_BYTES);
                if (tls_) asio::async_read_until(*tls_, buffer, '\n', done);
                else asio::async_read_until(socket_, buffer, '\n', done);
            },
            "waiting for the server's reply");
        if (means_closed(error)) throw_closed();
        if (error == asio::error::not_found) {
            throw Failure(FailureKind::other, "the server's reply line is too long");
        }
        if (error) {
            throw Failure(FailureKind::other, "reading the server's reply failed: " + error.message());
        }
        end = input_.find('\n');
    }
    std::string line = input_.substr(0, end);
    input_.erase(0, end + 1);
    // Stripping a trailing CR means "250 OK" followed by CRLF and "250 OK" followed by a bare LF
    // both give "250 OK".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

Reply Connection::read_reply() {
    Reply reply;
    for (;;) {
        const std::string line = read_line();
        // A reply line is three digits followed by a space, a hyphen or nothing: "250-SIZE"
        // continues the reply, while "250 OK" or "250" ends it.
        const bool well_formed = line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                                 std::isdigit(static_cast<unsigned char>(line[1])) &&
                                 std::isdigit(static_cast<unsigned char>(line[2])) &&
                                 (line.size() == 3 || line[3] == ' ' || line[3] == '-');
        if (!well_formed) {
            throw Failure(FailureKind::other, "the server sent a malformed reply: " + printable(line));
        }
        // Each line sets the code, so the reply's code is that of its last line.
        reply.code = std::stoi(line.substr(0, 3));
        reply.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
        if (line.size() == 3 || line[3] == ' ') return reply;
        if (reply.lines.size() >= MAX_REPLY_LINES) {
            throw Failure(FailureKind::other, "the server's reply has too many lines");
        }
    }
}

std::string Connection::local_address_literal() const {
    std::error_code error;
    const auto endpoint = socket_.local_endpoint(error);
    // Without a local endpoint, the loopback literal is used.
    if (error) return "[127.0.0.1]";
    const auto address = endpoint.address();
    // IPv6 addresses carry the "IPv6:" tag inside the brackets.
    if (address.is_v6()) return "[IPv6:" + address.to_string() + "]";
    return "[" + address.to_string() + "]";
}

void Connection::close() noexcept {
    std::error_code ignored;
    resolver_.cancel();
    // close is noexcept and ignores errors because the destructor calls it.
    if (socket_.is_open()) {
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }
}

}  // namespace nodeward::smtp
