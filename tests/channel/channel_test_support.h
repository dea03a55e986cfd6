#pragma once
// Helpers for the channel tests: a server serving on its own thread, a raw socket peer that
// sends exact bytes, and waiting on a condition with a time limit.

#include "channel/server.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace nodeward::testing {

// A channel::Server on a free loopback port, serving until the end of the scope.
class ServingServer {
public:
    ServingServer() : server(0), serving_([this] { server.serve_forever(); }) {}
    ~ServingServer() {
        server.close();
        serving_.join();
    }
    ServingServer(const ServingServer&) = delete;
    ServingServer& operator=(const ServingServer&) = delete;

    std::uint16_t port() const { return server.port(); }

    channel::Server server;

private:
    std::thread serving_;
};

// A plain TCP connection to 127.0.0.1 for sending bytes no well-behaved client would send.
class RawSocket {
public:
    explicit RawSocket(std::uint16_t port);
    ~RawSocket();
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    // False when the peer refused the bytes (connection reset or closed).
    bool send_all(const std::string& bytes);
    // The next line without its "\n"; no value on end of stream or after `limit`.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // True when the peer ends the stream within `limit` (bytes before the end are dropped).
    bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void shut_down_sending();

private:
    int fd_ = -1;
    std::string buffer_;
};

// Polls `condition` until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace nodeward::testing
