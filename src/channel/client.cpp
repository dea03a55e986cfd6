/*
 * Connects to the control channel over TCP and makes calls on it, matching answers to calls by
 * number. Client::connect resolves the host, connects within a timeout and hands the socket to
 * TcpClient, which owns a ClientState shared with a reader thread. A call registers a PendingCall
 * under a fresh id, sends one line and waits on that entry's condition variable. The reader thread
 * reads lines and either wakes the caller whose id matches or passes id-less messages to the
 * notification handler. When the stream ends, every waiting call is woken as ended and the
 * disconnect handler runs at most once.
 */
#include "channel/client.h"

#include "channel/line_stream.h"
#include "channel/protocol.h"
#include "logger.h"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace nodeward::channel {
namespace {

// Requests of one client are small; this only stops a stuck server from growing the queue.
constexpr std::size_t CLIENT_QUEUE_CAP = 16 * 1024 * 1024;

// State of one waiting call, shared by the caller and the pending_ map. done is set by the reader
// when an answer arrives or when the connection ends, and ended tells those two cases apart; all
// fields are guarded by ClientState's mutex_.
struct PendingCall {
    std::condition_variable answered;
    bool done = false;
    bool ended = false;
    Json result;
    std::optional<RemoteError> error;
};

// Everything the reader thread uses; shared with it, so a client destroyed from one of its own
// handlers leaves the thread a valid object to finish on.
class ClientState {
public:
    // MAX_ANSWER_BYTES and CLIENT_QUEUE_CAP are passed as the stream's limits.
    ClientState(std::unique_ptr<asio::io_context> io, asio::ip::tcp::socket socket)
        : io_(std::move(io)),
          stream_(std::make_unique<LineStream>(std::move(socket), MAX_ANSWER_BYTES, CLIENT_QUEUE_CAP)) {}

    // The entry is registered before the request is sent, so an answer that arrives at once still
    // finds its id in pending_.
    Json call(std::string_view method, const Json& params, std::chrono::milliseconds timeout) {
        auto pending = std::make_shared<PendingCall>();
        std::int64_t id = 0;
        {
            std::scoped_lock lock(mutex_);
            if (ended_) throw EndOfStream("the connection to the service has ended");
            id = next_id_++;
            pending_.emplace(id, pending);
        }
        // When sending fails, the entry is removed again so the map holds only calls that are
        // still waiting.
        if (!stream_->send(to_line(make_request(id, method, params)))) {
            std::scoped_lock lock(mutex_);
            pending_.erase(id);
            throw EndOfStream("the connection to the service has ended");
        }

        std::unique_lock lock(mutex_);
        // The wait releases mutex_ while it blocks. On timeout the entry is erased, so a late
        // answer finds no id and handle drops it.
        if (!pending->answered.wait_for(lock, timeout, [&] { return pending->done; })) {
            pending_.erase(id);
            throw TimeoutError("no answer to " + std::string(method) + " within " +
                               std::to_string(timeout.count()) + " ms");
        }
        // ended is checked before error; end_connection sets only done and ended, never an error.
        if (pending->ended) throw EndOfStream("the connection to the service has ended");
        if (pending->error) throw *pending->error;
        return std::move(pending->result);
    }

    void set_notification_handler(Client::NotificationHandler handler) {
        std::scoped_lock lock(mutex_);
        notification_handler_ = std::move(handler);
    }

    // If the connection has already ended and no handler was told yet, this handler runs
    // immediately instead of being stored, and outside the lock.
    void set_disconnect_handler(Client::DisconnectHandler handler) {
        Client::DisconnectHandler call_now;
        {
            std::scoped_lock lock(mutex_);
            if (ended_ && !disconnect_reported_) {
                // The connection ended before anyone listened; tell the new listener.
                disconnect_reported_ = true;
                call_now = std::move(handler);
            } else {
                disconnect_handler_ = std::move(handler);
            }
        }
        if (call_now) call_now();
    }

    // The owner is going away: its handlers may refer to what it has already destroyed.
    void forget_handlers() {
        std::scoped_lock lock(mutex_);
        notification_handler_ = nullptr;
        disconnect_handler_ = nullptr;
        disconnect_reported_ = true;
    }

    bool is_open() const {
        std::scoped_lock lock(mutex_);
        return !ended_;
    }

    // This only shuts the stream down; ended_ and the waiting calls are handled by the reader
    // thread in end_connection.
    void close() { stream_->shut_down(); }

    void read_loop() {
        while (true) {
            auto [status, line] = stream_->read_line();
            // Any read status other than a full line ends the loop.
            if (status != LineStream::ReadStatus::line) break;
            const Json message = parse_line(line);
            if (!message.is_object()) break;  // the service never sends this: stop trusting it
            handle(message);
        }
        // The stream is shut down here as well, for ends the reader detects itself, such as a
        // message that is not a JSON object.
        stream_->shut_down();
        end_connection();
    }

private:
    void handle(const Json& message) {
        const auto id = message.find("id");
        // A missing or null id marks a notification; one whose method is not a string is ignored.
        if (id == message.end() || id->is_null()) {
            const auto method = message.find("method");
            if (method != message.end() && method->is_string()) notify_handler(*method, message);
            return;
        }
        // Non-integer ids are dropped without waking anyone.
        if (!id->is_number_integer()) return;

        std::scoped_lock lock(mutex_);
        const auto found = pending_.find(id->get<std::int64_t>());
        if (found == pending_.end()) return;  // its caller gave up waiting
        PendingCall& pending = *found->second;
        const auto error = message.find("error");
        if (error != message.end() && error->is_object()) {
            // The code falls back to OPERATION_FAILED when it is missing or not an integer; a
            // message that is not a string is kept as its JSON text.
            const auto code = error->value("code", Json(OPERATION_FAILED));
            const auto text = error->value("message", Json("the service reported a failure"));
            pending.error.emplace(code.is_number_integer() ? code.get<int>() : OPERATION_FAILED,
                                  text.is_string() ? text.get<std::string>() : text.dump());
        } else {
            // An answer without "result" yields null.
            pending.result = message.value("result", Json(nullptr));
        }
        // done is set under the lock before notify, and the entry is erased, so each id is
        // answered at most once.
        pending.done = true;
        pending.answered.notify_one();
        pending_.erase(found);
    }

    void notify_handler(const Json& method, const Json& message) {
        Client::NotificationHandler handler;
        {
            std::scoped_lock lock(mutex_);
            // The handler is copied under the lock and called outside it, so the handler may
            // itself set handlers or destroy the client without deadlocking. Its exceptions are
            // logged and never reach the reader loop.
            handler = notification_handler_;
        }
        if (!handler) return;
        try {
            handler(method.get<std::string>(), message.value("params", Json(nullptr)));
        } catch (const std::exception& failure) {
            logger::error("Notification handler failed: " + std::string(failure.what()));
        } catch (...) {
            logger::error("Notification handler failed");
        }
    }

    void end_connection() {
        Client::DisconnectHandler handler;
        {
            std::scoped_lock lock(mutex_);
            ended_ = true;
            // Each waiting caller wakes with ended set and throws EndOfStream; later calls see
            // ended_ and throw before sending.
            for (auto& [id, pending] : pending_) {
                pending->done = true;
                pending->ended = true;
                pending->answered.notify_one();
            }
            pending_.clear();
            // disconnect_reported_ is shared with set_disconnect_handler, so the disconnect
            // handler runs once across both paths.
            if (!disconnect_reported_ && disconnect_handler_) {
                disconnect_reported_ = true;
                handler = std::move(disconnect_handler_);
            }
        }
        if (!handler) return;
        try {
            handler();
        } catch (const std::exception& failure) {
            logger::error("Disconnect handler failed: " + std::string(failure.what()));
        } catch (...) {
            logger::error("Disconnect handler failed");
        }
    }

    // Declared before stream_, so it is destroyed after the socket that uses it.
    std::unique_ptr<asio::io_context> io_;  // owns the socket's services
    std::unique_ptr<LineStream> stream_;

    mutable std::mutex mutex_;  // guards the fields below
    std::map<std::int64_t, std::shared_ptr<PendingCall>> pending_;
    // Ids start at 1 and grow with every call, including calls that failed or timed out.
    std::int64_t next_id_ = 1;
    bool ended_ = false;
    bool disconnect_reported_ = false;
    Client::NotificationHandler notification_handler_;
    Client::DisconnectHandler disconnect_handler_;
};

class TcpClient final : public Client {
public:
    // The reader lambda holds its own copy of the shared_ptr, so the state outlives this object if
    // it is destroyed first.
    TcpClient(std::unique_ptr<asio::io_context> io, asio::ip::tcp::socket socket)
        : state_(std::make_shared<ClientState>(std::move(io), std::move(socket))),
          reader_([state = state_] { state->read_loop(); }) {}

    // Handlers are dropped before closing, so the disconnect this close triggers cannot reach an
    // owner that is being destroyed.
    ~TcpClient() override {
        state_->forget_handlers();
        state_->close();
        if (reader_.get_id() == std::this_thread::get_id()) {
            reader_.detach();  // destroyed from a handler; the thread ends on its own copy
        } else {
            reader_.join();
        }
    }

    Json call(std::string_view method, Json params, std::chrono::milliseconds timeout) override {
        // The reader thread is the only one that delivers answers, so a call made on it would wait
        // until its timeout.
        if (std::this_thread::get_id() == reader_.get_id()) {
            throw ChannelError("a call from the channel's reader thread would wait for itself");
        }
        return state_->call(method, params, timeout);
    }

    void set_notification_handler(NotificationHandler handler) override {
        state_->set_notification_handler(std::move(handler));
    }
    void set_disconnect_handler(DisconnectHandler handler) override {
        state_->set_disconnect_handler(std::move(handler));
    }
    bool is_open() const override { return state_->is_open(); }
    void close() override { state_->close(); }

private:
    std::shared_ptr<ClientState> state_;
    std::thread reader_;  // last: started once the state exists
};

std::string endpoint_text(const std::string& host, std::uint16_t port) {
    return host + ":" + std::to_string(port);
}

}  // namespace

// The variable must be wholly decimal and between 1 and 65535; for example, "8080x", "0" or
// "70000" all fall back to DEFAULT_CONTROL_PORT.
std::uint16_t control_port() {
    const char* value = std::getenv("NODEWARD_CONTROL_PORT");
    if (value == nullptr) return DEFAULT_CONTROL_PORT;
    const std::string_view text(value);
    unsigned port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) {
        return DEFAULT_CONTROL_PORT;
    }
    return static_cast<std::uint16_t>(port);
}

std::unique_ptr<Client> Client::connect(const std::string& host, std::uint16_t port,
                                        std::chrono::milliseconds connect_timeout) {
    // Each client gets its own io_context, which is moved into the TcpClient together with the
    // socket.
    auto io = std::make_unique<asio::io_context>();
    asio::ip::tcp::socket socket(*io);
    asio::error_code ec;

    std::vector<asio::ip::tcp::endpoint> endpoints;
    // A literal IP address is used as-is; anything else goes through the resolver, and a resolver
    // error becomes ConnectError.
    const auto address = asio::ip::make_address(host, ec);
    if (!ec) {
        endpoints.emplace_back(address, port);
    } else {
        asio::ip::tcp::resolver resolver(*io);
        const auto results = resolver.resolve(host, std::to_string(port), ec);
        if (ec) throw ConnectError("cannot connect to " + endpoint_text(host, port) + ": " + ec.message());
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }

    std::optional<asio::error_code> outcome;
    // Endpoints are tried in order, and run_for bounds the whole attempt by connect_timeout.
    asio::async_connect(socket, endpoints,
                        [&](const asio::error_code& result, const asio::ip::tcp::endpoint&) { outcome = result; });
    io->run_for(connect_timeout);
    // No outcome means the timeout ran out. The handler captures outcome and socket by reference,
    // so it must run before they go out of scope.
    if (!outcome) {
        socket.close(ec);
        io->restart();
        io->run();  // lets the cancelled connect finish before the socket goes away
        throw ConnectError("cannot connect to " + endpoint_text(host, port) + ": " +
                           asio::error_code(asio::error::timed_out).message());
    }
    // A connect that completed with an error code is reported with that error's message.
    if (*outcome) throw ConnectError("cannot connect to " + endpoint_text(host, port) + ": " + outcome->message());

    socket.set_option(asio::ip::tcp::no_delay(true), ec);  // small messages; no Nagle wait
    return std::make_unique<TcpClient>(std::move(io), std::move(socket));
}

// Uses CONTROL_HOST, control_port() and the default connect timeout.
std::unique_ptr<Client> get_service_connection() {
    return Client::connect(CONTROL_HOST, control_port());
}

}  // namespace nodeward::channel
