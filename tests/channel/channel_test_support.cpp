/*
 * Test helpers that talk to a server over plain IPv4 loopback TCP. RawSocket connects in its
 * constructor and closes in its destructor. send_all writes bytes exactly as given, and read_line
 * returns newline-ended lines while keeping extra bytes in buffer_ for the next call.
 * closed_by_peer waits for end of stream, and wait_until polls any condition until a deadline.
 */
#include "channel_test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace nodeward::testing {

RawSocket::RawSocket(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket() failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        throw std::runtime_error("connect() failed");
    }
}

RawSocket::~RawSocket() { ::close(fd_); }

bool RawSocket::send_all(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE, so the caller gets false.
        const auto count = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) return false;
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

std::optional<std::string> RawSocket::read_line(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto end = buffer_.find('\n');
        if (end != std::string::npos) {
            // The newline is dropped and the bytes after it stay buffered, so two lines that
            // arrive in one recv are still returned one per call.
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd waiting{fd_, POLLIN, 0};
        // A poll timeout or error goes back to the deadline check instead of failing at once.
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[65536];
        const auto count = ::recv(fd_, chunk, sizeof chunk, 0);
        // End of stream or a receive error before a full line gives no value; any partial line
        // stays in buffer_.
        if (count <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(count));
    }
}

bool RawSocket::closed_by_peer(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[65536];
        // Data that arrives is discarded until recv reports end of stream or an error, and both
        // count as closed; data alone never ends the wait.
        if (::recv(fd_, chunk, sizeof chunk, 0) <= 0) return true;
    }
}

void RawSocket::shut_down_sending() { ::shutdown(fd_, SHUT_WR); }

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested first, so one that is already true returns true even with a zero
    // limit; otherwise it is checked again every 2 milliseconds.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace nodeward::testing
