#pragma once
// Server end of the control channel: listens on loopback, serves each connection on a thread
// of its own and runs the operations registered by name. Only registered operations are
// reachable. Bad input gets a JSON-RPC error and never touches other connections.

#include "channel/errors.h"
#include "channel/records_json.h"

#include <nlohmann/json.hpp>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace nodeward::channel {

using Json = nlohmann::ordered_json;

class LineStream;

// The arguments of one call. Each getter throws InvalidArgument naming the field when it is
// missing or of the wrong type; the caller then gets "invalid params".
class Params {
public:
    explicit Params(const Json& params) : params_(params) {}

    const Json& raw() const { return params_; }
    std::string text(const std::string& name) const;
    int integer(const std::string& name) const;
    DicomNode node(const std::string& name) const;
    SmtpConnection smtp(const std::string& name) const;
    NodeStatus status(const std::string& name) const;

private:
    const Json& member(const std::string& name) const;

    const Json& params_;
};

// A copyable handle on one client connection, kept to call that client back later.
class CallerHandle {
public:
    CallerHandle() = default;

    // Queues the notification {"jsonrpc":"2.0","method":method} without waiting for the client.
    // Throws EndOfStream when the connection has ended (or its client stopped reading).
    void notify(std::string_view method) const;
    bool is_open() const;
    bool same_connection(const CallerHandle& other) const;

private:
    friend class Caller;
    explicit CallerHandle(std::weak_ptr<LineStream> stream) : stream_(std::move(stream)) {}

    std::weak_ptr<LineStream> stream_;
};

// The connection on which the current call arrived.
class Caller {
public:
    explicit Caller(std::shared_ptr<LineStream> stream) : stream_(std::move(stream)) {}
    CallerHandle handle() const { return CallerHandle(stream_); }

private:
    std::shared_ptr<LineStream> stream_;
};

class Server {
public:
    // Runs on the calling connection's thread. Returns the result (null for "nothing"); an
    // exception fails the call with its what() as the message.
    using Operation = std::function<Json(const Params&, const Caller&)>;

    // Binds host:port (port 0: any free port). Throws std::system_error, e.g. "Address already
    // in use", when it cannot listen.
    explicit Server(std::uint16_t port, const std::string& host = "127.0.0.1");
    // Stops accepting, waits for serve_forever to return, ends the open connections and joins
    // their threads.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Safe at any time; a later registration under the same name replaces the earlier one.
    void add_operation(std::string name, Operation operation);

    // Accepts connections until close(); meant for a background thread. Returns at once after
    // close().
    void serve_forever();
    // Stops accepting before it returns; open connections go on. Safe from any thread, more
    // than once.
    void close();

    std::uint16_t port() const { return port_; }

private:
    struct Session;

    void accept_next();
    void start_session(asio::ip::tcp::socket socket);
    void serve_connection(const std::shared_ptr<LineStream>& stream);
    Json answer(const Json& request, const Caller& caller);
    std::shared_ptr<const Operation> find_operation(const std::string& name);

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    asio::steady_timer retry_timer_;
    std::uint16_t port_ = 0;

    std::mutex operations_mutex_;  // guards operations_
    std::map<std::string, std::shared_ptr<const Operation>, std::less<>> operations_;

    std::mutex state_mutex_;  // guards closed_, serving_, acceptor_closed_ and the acceptor while not serving
    std::condition_variable serving_ended_;
    bool closed_ = false;
    bool serving_ = false;
    bool acceptor_closed_ = false;

    std::mutex sessions_mutex_;  // guards sessions_
    std::list<std::unique_ptr<Session>> sessions_;
};

}  // namespace nodeward::channel
