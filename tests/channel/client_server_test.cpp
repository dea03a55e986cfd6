// Client and server together: failures as the caller sees them, concurrency, call-backs, time
// limits and the ends of connections.

#include "channel/client.h"
#include "channel/records_json.h"
#include "channel_test_support.h"
#include "child_process.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace nodeward::channel {
namespace {

using namespace std::chrono_literals;
using testing::RawSocket;
using testing::ServingServer;
using testing::wait_until;

// A blocked operation that a test releases when it wants.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;

    // Marks entry and wakes wait_entered(), then holds the calling handler until release() or 30
    // s, so a test that never releases cannot hold it forever.
    void pass() {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, 30s, [this] { return open; });
    }
    // Because of the predicate, an entry that happened before this call still counts; false after
    // 10 s without one.
    bool wait_entered() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [this] { return entered; });
    }
    // Can be called more than once; because open stays true, a pass() that starts after this
    // returns at once.
    void release() {
        std::scoped_lock lock(mutex);
        open = true;
        changed.notify_all();
    }
};

class ChannelTest : public ::testing::Test {
protected:
    ChannelTest() {
        Server& server = serving.server;
        // Returns the params unchanged, so a caller can tell its own answer from any other by
        // comparing it with what it sent.
        server.add_operation("echo", [](const Params& p, const Caller&) { return p.raw(); });
        // The thrown message is expected to reach the caller unchanged as an OPERATION_FAILED
        // error.
        server.add_operation("fail", [](const Params&, const Caller&) -> Json { throw std::runtime_error("disk full"); });
        // Decodes two typed parameters and answers them as a two-element array; any decoding
        // failure reaches the caller as INVALID_PARAMS naming the parameter.
        server.add_operation("status", [](const Params& p, const Caller&) {
            return Json{p.text("node_id"), p.status("new_status")};
        });
        // Decodes the nested record and encodes it again, so a failure inside it is reported with
        // a path such as "node.port".
        server.add_operation("node", [](const Params& p, const Caller&) { return to_json(p.node("node")); });
        // Holds the call in the gate until the test releases it, which lets the time-limit and
        // closing tests keep a call unanswered.
        server.add_operation("wait", [this](const Params&, const Caller&) {
            gate.pass();
            return Json("late");
        });
        // Keeps the caller's handle so the test can later send notifications to that connection;
        // the mutex is needed because handlers run on server threads while the test reads the
        // list.
        server.add_operation("register", [this](const Params&, const Caller& caller) {
            std::scoped_lock lock(mutex);
            handles.push_back(caller.handle());
            return Json(nullptr);
        });
    }

    // The body runs before any member is destroyed, so a handler still held in the wait operation
    // is let go rather than sitting out its 30 s limit while the server shuts down.
    ~ChannelTest() override { gate.release(); }

    std::unique_ptr<Client> connect() { return Client::connect(CONTROL_HOST, serving.port()); }

    // at() throws std::out_of_range when fewer callers have registered than index + 1.
    CallerHandle handle(std::size_t index) {
        std::scoped_lock lock(mutex);
        return handles.at(index);
    }
    std::size_t handle_count() {
        std::scoped_lock lock(mutex);
        return handles.size();
    }

    Gate gate;
    std::mutex mutex;
    std::vector<CallerHandle> handles;
    ServingServer serving;  // last: stops before the state its operations use
};

// Each case must end in a RemoteError carrying the exact code and message; messages name the
// parameter path and what was wrong with it.
TEST_F(ChannelTest, FailuresReachTheCallerWithTheirCode) {
    struct Case {
        const char* method;
        Json params;
        int code;
        std::string message;
    };
    // A valid node encoding with only "port" removed, so the expected message is "node.port:
    // missing" and nothing else.
    Json node_without_port = to_json(DicomNode("A", "h", 1, "", 1, 1));
    node_without_port.erase("port");
    const Case cases[] = {
        {"fail", Json::object(), OPERATION_FAILED, "disk full"},
        {"not_published", Json::object(), METHOD_NOT_FOUND, "Method not found: not_published"},
        {"status", Json::object(), INVALID_PARAMS, "Invalid params: node_id: missing"},
        {"status", Json{{"node_id", 5}, {"new_status", 1}}, INVALID_PARAMS, "Invalid params: node_id: expected text"},
        {"status", Json{{"node_id", "a"}, {"new_status", 9}}, INVALID_PARAMS, "Invalid params: new_status: 9 is no node status"},
        {"node", Json{{"node", node_without_port}}, INVALID_PARAMS, "Invalid params: node.port: missing"},
        {"node", Json{{"node", "x"}}, INVALID_PARAMS, "Invalid params: node: expected an object"},
    };
    // One connection serves every case, so each failed call must leave it usable for the next case
    // and for the final call.
    auto client = connect();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
        try {
            client->call(c.method, c.params);
            ADD_FAILURE() << "the call succeeded";
        } catch (const RemoteError& failure) {
            EXPECT_EQ(failure.code, c.code);
            EXPECT_EQ(failure.what(), c.message);
        }
    }
    // After all the failures the same connection still answers, and non-ASCII text comes back
    // unchanged.
    EXPECT_EQ(client->call("status", Json{{"node_id", "ä"}, {"new_status", 2}}), (Json{"ä", 2}));
}

// 8 threads × 300 calls = 2400 calls sharing one Client; every params pair (t, i) is unique, so an
// answer delivered to the wrong caller differs from what it sent.
TEST_F(ChannelTest, ConcurrentCallersOnOneConnectionGetTheirOwnAnswers) {
    auto client = connect();
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 8; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                const Json params{{"caller", t}, {"call", i}};
                try {
                    // A wrong answer and an exception both count, so the test also fails if any
                    // call errors out.
                    if (client->call("echo", params) != params) ++wrong;
                } catch (const std::exception&) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(wrong, 0);
}

// 24 connections × 40 calls = 960 calls, each thread with its own Client; connecting inside the
// try makes a refused connection count as wrong too.
TEST_F(ChannelTest, ManyConnectionsAreServedAtOnce) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 24; ++t) {
        callers.emplace_back([&, t] {
            try {
                auto client = connect();
                for (int i = 0; i < 40; ++i) {
                    const Json params{{"connection", t}, {"call", i}};
                    if (client->call("echo", params) != params) ++wrong;
                }
            } catch (const std::exception&) {
                ++wrong;
            }
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(ChannelTest, ACallerIsCalledBackUntilItGoesAway) {
    auto client = connect();
    std::mutex received_mutex;
    std::condition_variable received_changed;
    std::vector<std::pair<std::string, Json>> received;
    std::optional<bool> call_from_handler_refused;
    client->set_notification_handler([&](const std::string& method, const Json& params) {
        bool refused = false;
        try {
            client->call("echo");
        } catch (const ChannelError&) {
            refused = true;
        }
        std::scoped_lock lock(received_mutex);
        received.emplace_back(method, params);
        call_from_handler_refused = refused;
        received_changed.notify_all();
    });
    // The call returns only after the register handler ran, so handle(0) already exists.
    client->call("register");
    const CallerHandle callback = handle(0);
    // A copied handle is expected to refer to the same connection as the one it came from.
    const CallerHandle copy = callback;
    EXPECT_TRUE(copy.same_connection(callback));

    // A notification without params is expected to arrive with null params.
    callback.notify("on_status_changed");
    {
        std::unique_lock lock(received_mutex);
        ASSERT_TRUE(received_changed.wait_for(lock, 10s, [&] { return !received.empty(); }));
        EXPECT_EQ(received[0], (std::pair<std::string, Json>{"on_status_changed", nullptr}));
        EXPECT_EQ(call_from_handler_refused, true);  // it would wait for itself forever
    }
    // The call the handler attempted and was refused leaves the connection working.
    EXPECT_EQ(client->call("echo", Json{{"still", "works"}}), (Json{{"still", "works"}}));

    // Destroying the client ends the connection; the server notices this on its own time, hence
    // wait_until.
    client.reset();
    ASSERT_TRUE(wait_until([&] { return !copy.is_open(); }));
    const auto started = std::chrono::steady_clock::now();
    // Notifying a closed connection must fail with EndOfStream within 1 s instead of waiting; a
    // default-constructed handle behaves as closed.
    EXPECT_THROW(copy.notify("on_status_changed"), EndOfStream);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_THROW(CallerHandle().notify("on_status_changed"), EndOfStream);
}

// The peer sends a register request as a raw JSON-RPC line, reads its answer, then never reads
// again.
TEST_F(ChannelTest, AClientThatStopsReadingNeverBlocksTheNotifier) {
    RawSocket lazy(serving.port());
    ASSERT_TRUE(lazy.send_all(R"({"jsonrpc":"2.0","id":1,"method":"register"})" "\n"));
    // Waiting for the answer ensures the register handler ran before handle(0) is read.
    ASSERT_TRUE(lazy.read_line().has_value());
    const CallerHandle callback = handle(0);

    // The client reads nothing more: first its socket buffers fill, then the server's queue.
    auto slowest = std::chrono::steady_clock::duration::zero();
    bool gone = false;
    const auto started = std::chrono::steady_clock::now();
    // Up to 5 million notifications until EndOfStream; the server is expected to drop the stalled
    // connection once its queue is full, with no single notify over 500 ms and all of it under 30
    // s.
    for (int i = 0; i < 5'000'000 && !gone; ++i) {
        const auto before = std::chrono::steady_clock::now();
        try {
            callback.notify("on_status_changed");
        } catch (const EndOfStream&) {
            gone = true;
        }
        slowest = std::max(slowest, std::chrono::steady_clock::now() - before);
    }
    EXPECT_TRUE(gone);
    EXPECT_LT(slowest, 500ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_FALSE(callback.is_open());

    // A new connection is still answered after the stalled one was dropped.
    auto client = connect();  // the server itself is untouched
    EXPECT_EQ(client->call("echo", Json{{"a", 1}}), (Json{{"a", 1}}));
}

// The wait operation never answers in time, so a call with a 150 ms limit must throw TimeoutError
// well within 5 s.
TEST_F(ChannelTest, ACallWithoutAnswerTimesOutAndTheConnectionGoesOn) {
    auto client = connect();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(client->call("wait", Json::object(), 150ms), TimeoutError);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // Lets the held handler answer now, so its late "late" answer is in flight when the next call
    // is sent.
    gate.release();
    // The late answer to the abandoned call must not be taken for this one.
    EXPECT_EQ(client->call("echo", Json{{"n", 2}}), (Json{{"n", 2}}));
}

TEST_F(ChannelTest, ClosingFailsAPendingCallAtOnceAndTellsTheDisconnectHandlerOnce) {
    auto client = connect();
    std::atomic<int> disconnects{0};
    client->set_disconnect_handler([&] { ++disconnects; });
    std::optional<std::string> outcome;
    // outcome is read only after join(), which orders the write before the read without a lock.
    std::thread caller([&] {
        try {
            client->call("wait");
            outcome = "answered";
        } catch (const EndOfStream&) {
            outcome = "end of stream";
        } catch (const std::exception& failure) {
            outcome = failure.what();
        }
    });
    // Waiting for entry ensures the call is really pending when close() runs.
    ASSERT_TRUE(gate.wait_entered());
    const auto started = std::chrono::steady_clock::now();
    // The gate stays shut, so only close() can end the pending call; it must fail with EndOfStream
    // within 5 s.
    client->close();
    caller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(outcome, "end of stream");
    // Calls after close fail at once with EndOfStream.
    EXPECT_THROW(client->call("echo"), EndOfStream);
    EXPECT_FALSE(client->is_open());
    // The disconnect handler may run on another thread, hence wait_until; the second close() must
    // leave the count at 1.
    ASSERT_TRUE(wait_until([&] { return disconnects > 0; }));
    client->close();
    EXPECT_EQ(disconnects, 1);

    int late = 0;
    client->set_disconnect_handler([&] { ++late; });  // already reported: no second call
    EXPECT_EQ(late, 0);
}

// A bare asio peer accepts one connection, reads one request line and closes without answering.
TEST(ChannelClient, APeerThatHangsUpMidCallEndsTheStream) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::thread peer([&] {
        asio::ip::tcp::socket socket(io);
        acceptor.accept(socket);
        asio::streambuf request;
        asio::error_code ec;
        // The error_code overload keeps a read failure from throwing inside the peer thread.
        asio::read_until(socket, request, '\n', ec);
        socket.close();  // hangs up without answering
    });
    auto client = Client::connect(CONTROL_HOST, acceptor.local_endpoint().port());
    std::atomic<int> disconnects{0};
    client->set_disconnect_handler([&] { ++disconnects; });
    const auto started = std::chrono::steady_clock::now();
    // The unanswered call must end with EndOfStream within 5 s, and the disconnect handler must
    // run exactly once.
    EXPECT_THROW(client->call("get_calling_aet"), EndOfStream);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    peer.join();
    ASSERT_TRUE(wait_until([&] { return disconnects > 0; }));
    EXPECT_EQ(disconnects, 1);
}

TEST(ChannelClient, ConnectFailuresCarryTheSystemsDescription) {
    // A port where nothing listens, so connecting must fail with the system's own "Connection
    // refused" text.
    const auto port = testing::free_tcp_port();
    try {
        Client::connect(CONTROL_HOST, port);
        ADD_FAILURE() << "connected to a port where nothing listens";
    } catch (const ConnectError& failure) {
        EXPECT_NE(std::string(failure.what()).find("Connection refused"), std::string::npos) << failure.what();
    }
}

TEST(ChannelClient, AConnectThatIsNotAnsweredTimesOut) {
    // A listener that never accepts, with the smallest backlog: once its queue is full the
    // kernel drops further connection requests without an answer.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io);
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen(0);
    const auto port = acceptor.local_endpoint().port();

    std::vector<std::unique_ptr<Client>> queued;
    std::optional<std::string> failure;
    // Each attempt has a 200 ms limit; connections that succeed are kept in queued so they keep
    // taking backlog slots, until one attempt times out or 16 have been tried.
    for (int attempt = 0; attempt < 16 && !failure; ++attempt) {
        const auto started = std::chrono::steady_clock::now();
        try {
            queued.push_back(Client::connect(CONTROL_HOST, port, 200ms));
        } catch (const ConnectError& error) {
            failure = error.what();
            // A connect that gets no answer must give up within 3 s, and its message must say
            // "timed out".
            EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        }
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find("timed out"), std::string::npos) << *failure;
}

TEST(ChannelServer, ClosingStopsAcceptingAndEndsServing) {
    Server server(0);
    std::atomic<bool> returned{false};
    std::thread serving([&] {
        server.serve_forever();
        returned = true;
    });
    // The operation is added after serving has started, and the call that follows expects it to be
    // found.
    server.add_operation("echo", [](const Params& p, const Caller&) { return p.raw(); });
    auto client = Client::connect(CONTROL_HOST, server.port());
    EXPECT_EQ(client->call("echo", Json{{"x", 1}}), (Json{{"x", 1}}));

    // Closing makes serve_forever() return and refuses new connections, while a connection
    // accepted earlier is still answered.
    server.close();
    ASSERT_TRUE(wait_until([&] { return returned.load(); }));
    serving.join();
    EXPECT_THROW(Client::connect(CONTROL_HOST, server.port()), ConnectError);
    // The open connection is still served.
    EXPECT_EQ(client->call("echo", Json{{"x", 2}}), (Json{{"x", 2}}));
    // A second close() is expected not to throw.
    server.close();
}

// A second server on a port in use must throw std::system_error with the system's readable text.
TEST(ChannelServer, APortInUseIsReportedReadably) {
    Server first(0);
    try {
        Server second(first.port());
        ADD_FAILURE() << "two servers on one port";
    } catch (const std::system_error& failure) {
        EXPECT_NE(std::string(failure.what()).find("Address already in use"), std::string::npos) << failure.what();
    }
}

// Only 1 to 65535 written as plain digits is taken; unset, empty, zero, too large, trailing
// letters, a sign or a leading space all fall back to 55028.
TEST(ChannelClient, ControlPortComesFromTheEnvironment) {
    // The value is copied into a string because setenv may invalidate the pointer getenv returned;
    // it is restored at the end so later tests see the same environment.
    const char* saved = std::getenv("NODEWARD_CONTROL_PORT");
    const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
    struct Case {
        std::optional<std::string> value;
        std::uint16_t port;
    };
    const Case cases[] = {{std::nullopt, 55028}, {"1234", 1234}, {"65535", 65535}, {"", 55028}, {"0", 55028},
                          {"65536", 55028},      {"12x", 55028}, {"-5", 55028},    {" 80", 55028}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)"));
        if (c.value) {
            ::setenv("NODEWARD_CONTROL_PORT", c.value->c_str(), 1);
        } else {
            ::unsetenv("NODEWARD_CONTROL_PORT");
        }
        EXPECT_EQ(control_port(), c.port);
    }
    if (restore) {
        ::setenv("NODEWARD_CONTROL_PORT", restore->c_str(), 1);
    } else {
        ::unsetenv("NODEWARD_CONTROL_PORT");
    }
}

}  // namespace
}  // namespace nodeward::channel
