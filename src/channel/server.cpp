/*
 * Runs the listening side of the control channel. serve_forever() drives an asio io_context on its
 * caller's thread and accepts connections asynchronously. Each accepted socket gets a Session with
 * its own LineStream and a thread running serve_connection(), which reads one line at a time and
 * queues the reply built by answer(). answer() checks the JSON-RPC envelope, looks up the
 * registered Operation and turns its result or exception into a response. CallerHandle reaches the
 * stream only through a weak pointer, so notifications never keep a connection alive. close() and
 * the destructor stop accepting, then shut down and join every session.
 */
#include "channel/server.h"

#include "channel/line_stream.h"
#include "channel/protocol.h"
#include "logger.h"

#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

namespace nodeward::channel {
namespace {

// Answers and notifications waiting for a client that stopped reading; past this the client
// counts as gone.
constexpr std::size_t SERVER_QUEUE_CAP = 4 * 1024 * 1024;
// After a fatal protocol error: bytes still read (and dropped) so the error answer reaches the
// client instead of being lost to a reset.
constexpr std::size_t DRAIN_LIMIT = 16 * 1024 * 1024;
// Unknown method names are cut to this many characters, so a huge name is not echoed back in full.
constexpr std::size_t MAX_NAME_IN_MESSAGE = 100;

}  // namespace

const Json& Params::member(const std::string& name) const {
    const auto found = params_.find(name);
    if (found == params_.end()) throw InvalidArgument(name + ": missing");
    return *found;
}

std::string Params::text(const std::string& name) const {
    const Json& value = member(name);
    if (!value.is_string()) throw InvalidArgument(name + ": expected text");
    return value.get<std::string>();
}

int Params::integer(const std::string& name) const {
    const Json& value = member(name);
    // Unlike int_member, this checks is_number_integer first, so 5.0 is rejected as not a whole
    // number.
    if (!value.is_number_integer()) throw InvalidArgument(name + ": expected a whole number");
    const bool fits = value.is_number_unsigned()
                          ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                          : value.get<std::int64_t>() >= std::numeric_limits<int>::min() && value.get<std::int64_t>() <= std::numeric_limits<int>::max();
    if (!fits) throw InvalidArgument(name + ": number out of range");
    // The value is known to fit in int here, so reading it as int64 and narrowing loses nothing.
    return static_cast<int>(value.get<std::int64_t>());
}

DicomNode Params::node(const std::string& name) const {
    const Json& value = member(name);
    // within() adds the parameter name, so a node missing its port is reported by answer() as
    // "Invalid params: node.port: missing".
    return within(name, [&] { return dicom_node_from_json(value); });
}

SmtpConnection Params::smtp(const std::string& name) const {
    const Json& value = member(name);
    return within(name, [&] { return smtp_connection_from_json(value); });
}

NodeStatus Params::status(const std::string& name) const {
    const Json& value = member(name);
    return within(name, [&] { return node_status_from_json(value); });
}

void CallerHandle::notify(std::string_view method) const {
    const auto stream = stream_.lock();
    // lock() fails once the session's stream is destroyed; send() fails once the stream has ended
    // or its queue overflowed. Both cases surface as EndOfStream.
    if (!stream || !stream->send(to_line(make_notification(method)))) {
        throw EndOfStream("the client's connection has ended");
    }
}

bool CallerHandle::is_open() const {
    const auto stream = stream_.lock();
    return stream && stream->is_open();
}

bool CallerHandle::same_connection(const CallerHandle& other) const {
    // Owner-based comparison holds even after the stream has been destroyed: two handles are equal
    // when neither orders before the other, i.e. they share one control block. Two empty handles
    // also compare equal.
    return !stream_.owner_before(other.stream_) && !other.stream_.owner_before(stream_);
}

// done is set by the session's own thread as its last step; start_session() reads it to find
// threads that are ready to join.
struct Server::Session {
    std::shared_ptr<LineStream> stream;
    std::atomic<bool> done{false};
    std::thread thread;
};

Server::Server(std::uint16_t port, const std::string& host) : acceptor_(io_), retry_timer_(io_) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(host), port);
    const std::string where = host + ":" + std::to_string(port);
    asio::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) throw std::system_error(ec, "cannot listen on " + where);
#if !defined(_WIN32)
    // Lets a restarted service listen while its old connections linger in TIME_WAIT. On
    // Windows the same option would let another program take over the port.
    acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
#endif
    acceptor_.bind(endpoint, ec);
    if (ec) throw std::system_error(ec, "cannot listen on " + where);
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw std::system_error(ec, "cannot listen on " + where);
    // With port 0 the system picks a free port, and port_ holds the one actually bound.
    port_ = acceptor_.local_endpoint().port();
}

Server::~Server() {
    close();
    {
        std::unique_lock lock(state_mutex_);
        // Waiting for serve_forever() to return first means no accept handler can add a session
        // while the list is taken.
        serving_ended_.wait(lock, [this] { return !serving_; });
    }
    std::list<std::unique_ptr<Session>> sessions;
    {
        std::scoped_lock lock(sessions_mutex_);
        // The list is swapped out, so the shutdowns and joins below run without holding
        // sessions_mutex_.
        sessions.swap(sessions_);
    }
    // All streams are shut down before any join, so the session threads wind down together, not
    // one after another.
    for (auto& session : sessions) session->stream->shut_down();
    for (auto& session : sessions) session->thread.join();
}

void Server::add_operation(std::string name, Operation operation) {
    // Stored as a shared pointer, so answer() keeps a running operation alive even if the name is
    // registered again meanwhile; the last registration wins.
    auto shared = std::make_shared<const Operation>(std::move(operation));
    std::scoped_lock lock(operations_mutex_);
    operations_[std::move(name)] = std::move(shared);
}

std::shared_ptr<const Server::Operation> Server::find_operation(const std::string& name) {
    std::scoped_lock lock(operations_mutex_);
    const auto found = operations_.find(name);
    return found == operations_.end() ? nullptr : found->second;
}

void Server::serve_forever() {
    {
        std::scoped_lock lock(state_mutex_);
        // A second or post-close call returns at once; otherwise this blocks until close() leaves
        // io_ without work.
        if (closed_ || serving_) return;
        serving_ = true;
    }
    accept_next();
    io_.run();
    {
        std::scoped_lock lock(state_mutex_);
        serving_ = false;
    }
    // Wakes the destructor and any close() that is waiting on serving_.
    serving_ended_.notify_all();
}

void Server::close() {
    std::unique_lock lock(state_mutex_);
    if (closed_) return;
    closed_ = true;
    // A close() from a handler on the serving thread would deadlock if it posted and waited, so it
    // closes directly; with no serving thread, nothing else touches the acceptor.
    if (serving_ && !io_.get_executor().running_in_this_thread()) {
        // The acceptor belongs to the serving thread now; the pending accept ends, and with it
        // the run of the context. Wait for it, so no connection is accepted after close().
        asio::post(io_, [this] {
            asio::error_code ignored;
            retry_timer_.cancel();
            acceptor_.close(ignored);
            {
                std::scoped_lock closed_lock(state_mutex_);
                acceptor_closed_ = true;
            }
            serving_ended_.notify_all();
        });
        // The wait also ends when serve_forever() has already returned, in which case the posted
        // handler may never run.
        serving_ended_.wait(lock, [this] { return acceptor_closed_ || !serving_; });
    } else {
        asio::error_code ignored;
        retry_timer_.cancel();
        acceptor_.close(ignored);
        acceptor_closed_ = true;
    }
}

void Server::accept_next() {
    acceptor_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
        // Closing the acceptor aborts the pending accept; the is_open check also covers a
        // completion that races with close().
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (ec) {
            // Out of descriptors and the like: try again shortly instead of spinning.
            logger::error("Control channel cannot accept a connection: " + ec.message());
            retry_timer_.expires_after(std::chrono::milliseconds(100));
            retry_timer_.async_wait([this](const asio::error_code& wait_ec) {
                if (!wait_ec && acceptor_.is_open()) accept_next();
            });
            return;
        }
        // Re-arming only after this handler keeps exactly one accept pending at a time.
        start_session(std::move(socket));
        accept_next();
    });
}

void Server::start_session(asio::ip::tcp::socket socket) {
    asio::error_code ignored;
    // Disables Nagle's delay, so short answer lines go out at once.
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    auto session = std::make_unique<Session>();
    session->stream = std::make_shared<LineStream>(std::move(socket), MAX_REQUEST_BYTES, SERVER_QUEUE_CAP);

    // finished is declared before lock, so the reaped sessions are destroyed after the lock is
    // released. Their joins still run under it but return promptly, since done is the last thing
    // each thread sets.
    std::list<std::unique_ptr<Session>> finished;
    std::scoped_lock lock(sessions_mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if ((*it)->done) {
            finished.splice(finished.end(), sessions_, it++);
        } else {
            ++it;
        }
    }
    Session& started = *session;
    sessions_.push_back(std::move(session));
    // The captured reference stays valid: the Session sits behind a unique_ptr in the list and
    // leaves it only after done is set, or in the destructor before the join.
    started.thread = std::thread([this, &started] {
        serve_connection(started.stream);
        started.done = true;
    });
    for (auto& old : finished) old->thread.join();
}

void Server::serve_connection(const std::shared_ptr<LineStream>& stream) {
    const Caller caller(stream);
    while (true) {
        auto [status, line] = stream->read_line();
        if (status == LineStream::ReadStatus::closed) break;

        Json fatal;
        Json request;
        // Framing and JSON errors end the connection, since the stream can no longer be trusted.
        // Their errors carry a null id because no request id is known.
        if (status == LineStream::ReadStatus::too_long) {
            fatal = make_error(nullptr, INVALID_REQUEST,
                               "Invalid Request: message longer than " + std::to_string(MAX_REQUEST_BYTES) + " bytes");
        } else if (request = parse_line(line); request.is_discarded()) {
            fatal = make_error(nullptr, PARSE_ERROR, "Parse error: the message is not JSON");
        } else if (!request.is_object()) {
            fatal = make_error(nullptr, INVALID_REQUEST, "Invalid Request: the message is not a JSON object");
        }
        if (!fatal.is_null()) {
            stream->send(to_line(fatal));
            stream->finish_sending();
            stream->drain(DRAIN_LIMIT);
            break;
        }
        // False means the stream ended or its queue passed SERVER_QUEUE_CAP; either way the
        // connection is over.
        if (!stream->send(to_line(answer(request, caller)))) break;
    }
    stream->shut_down();
}

Json Server::answer(const Json& request, const Caller& caller) {
    const auto id_member = request.find("id");
    const bool id_usable = id_member != request.end() &&
                           (id_member->is_number_integer() || id_member->is_string());
    const Json id = id_usable ? *id_member : Json(nullptr);
    // The id is checked before anything else, so {"jsonrpc":"2.0","method":"x"} without an id gets
    // "id must be a whole number or text" with a null id. A float id is rejected too.
    if (!id_usable) return make_error(nullptr, INVALID_REQUEST, "Invalid Request: id must be a whole number or text");

    const auto version = request.find("jsonrpc");
    if (version == request.end() || *version != "2.0") {
        return make_error(id, INVALID_REQUEST, "Invalid Request: jsonrpc must be \"2.0\"");
    }
    const auto method = request.find("method");
    if (method == request.end() || !method->is_string()) {
        return make_error(id, INVALID_REQUEST, "Invalid Request: method must be text");
    }
    const std::string& name = method->get_ref<const std::string&>();
    const auto operation = find_operation(name);
    if (!operation) {
        return make_error(id, METHOD_NOT_FOUND, "Method not found: " + name.substr(0, MAX_NAME_IN_MESSAGE));
    }

    // Absent or null params reach the operation as this empty object.
    static const Json no_params = Json::object();
    const auto params = request.find("params");
    const bool has_params = params != request.end() && !params->is_null();
    if (has_params && !params->is_object()) {
        return make_error(id, INVALID_PARAMS, "Invalid params: params must be an object");
    }
    try {
        return make_result(id, (*operation)(Params(has_params ? *params : no_params), caller));
    } catch (const InvalidArgument& failure) {
        return make_error(id, INVALID_PARAMS, std::string("Invalid params: ") + failure.what());
    } catch (const std::exception& failure) {
        return make_error(id, OPERATION_FAILED, failure.what());
    } catch (...) {
        return make_error(id, OPERATION_FAILED, "the operation failed");
    }
}

}  // namespace nodeward::channel
