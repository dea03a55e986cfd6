// What the server does with bytes no well-behaved client sends: it answers with a JSON-RPC
// error, closes the connection where the stream cannot be trusted any more, and goes on serving
// everyone else.

#include "channel/client.h"
#include "channel/errors.h"
#include "channel/protocol.h"
#include "channel_test_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace nodeward::channel {
namespace {

using namespace std::chrono_literals;
using testing::RawSocket;
using testing::ServingServer;

// A valid request sent after a bad one that does not close; echo returns its params, so the result
// must be {"ok":true}.
constexpr const char* GOOD_REQUEST = R"({"jsonrpc":"2.0","id":99,"method":"echo","params":{"ok":true}})" "\n";

class BadInputTest : public ::testing::Test {
protected:
    // slow signals that it has started and then blocks until release_slow is called or 10 seconds
    // pass, so a test can drop its client while the call is still running.
    BadInputTest() {
        serving.server.add_operation("echo", [](const Params& p, const Caller&) { return p.raw(); });
        serving.server.add_operation("status", [](const Params& p, const Caller&) {
            return Json(static_cast<int>(p.status("new_status")));
        });
        serving.server.add_operation("slow", [this](const Params&, const Caller&) {
            std::unique_lock lock(mutex);
            slow_started = true;
            changed.notify_all();
            changed.wait_for(lock, 10s, [this] { return slow_released; });
            return Json("done");
        });
    }
    // The destructor body runs before members are destroyed, so a blocked slow call is released
    // before serving stops.
    ~BadInputTest() override { release_slow(); }

    void release_slow() {
        std::scoped_lock lock(mutex);
        slow_released = true;
        changed.notify_all();
    }

    // A fresh client must still get an answer, which shows that the earlier connection did not
    // stop the server.
    void expect_server_still_serves() {
        auto client = Client::connect(CONTROL_HOST, serving.port());
        EXPECT_EQ(client->call("echo", Json{{"fine", 1}}), (Json{{"fine", 1}}));
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool slow_started = false;
    bool slow_released = false;
    ServingServer serving;  // last: stops before the state its operations use
};

TEST_F(BadInputTest, EachBadMessageGetsItsErrorAndOnlyBrokenStreamsAreClosed) {
    // bytes are written unchanged; code and id describe the expected error reply, with id null
    // where the request's id cannot be used, and closes says whether the server must then end the
    // connection.
    struct Case {
        const char* name;
        std::string bytes;
        int code;
        Json id;
        bool closes;
    };
    // Holds exactly MAX_REQUEST_BYTES, so wrapping it in a request or sending it twice goes past
    // the limit.
    const std::string long_text(MAX_REQUEST_BYTES, 'x');
    const Case cases[] = {
        {"not JSON", "hello\n", PARSE_ERROR, nullptr, true},
        {"half an object", "{\"jsonrpc\":\"2.0\",\n", PARSE_ERROR, nullptr, true},
        {"invalid UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"echo\",\"params\":{\"a\":\"\xff\xfe\"}}\n",
         PARSE_ERROR, nullptr, true},
        {"an array", "[1,2,3]\n", INVALID_REQUEST, nullptr, true},
        {"a number", "42\n", INVALID_REQUEST, nullptr, true},
        {"deep nesting", std::string(100000, '[') + std::string(100000, ']') + "\n", INVALID_REQUEST, nullptr, true},
        {"a line over 1 MiB", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"echo\",\"params\":{\"a\":\"" + long_text + "\"}}\n",
         INVALID_REQUEST, nullptr, true},
        {"1 MiB without a line end", long_text + long_text, INVALID_REQUEST, nullptr, true},
        {"no method", R"({"jsonrpc":"2.0","id":1})" "\n", INVALID_REQUEST, 1, false},
        {"method not text", R"({"jsonrpc":"2.0","id":2,"method":7})" "\n", INVALID_REQUEST, 2, false},
        {"no id", R"({"jsonrpc":"2.0","method":"echo"})" "\n", INVALID_REQUEST, nullptr, false},
        {"id an object", R"({"jsonrpc":"2.0","id":{},"method":"echo"})" "\n", INVALID_REQUEST, nullptr, false},
        {"wrong version", R"({"jsonrpc":"1.0","id":3,"method":"echo"})" "\n", INVALID_REQUEST, 3, false},
        {"unknown method", R"({"jsonrpc":"2.0","id":4,"method":"__del__"})" "\n", METHOD_NOT_FOUND, 4, false},
        {"params a list", R"({"jsonrpc":"2.0","id":5,"method":"echo","params":[1]})" "\n", INVALID_PARAMS, 5, false},
        {"wrong argument", R"({"jsonrpc":"2.0","id":"s","method":"status","params":{"new_status":"up"}})" "\n",
         INVALID_PARAMS, "s", false},
    };
    // Each case gets its own socket, so a connection closed by one case cannot affect the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawSocket peer(serving.port());
        peer.send_all(c.bytes);
        const auto line = peer.read_line();
        ASSERT_TRUE(line.has_value());
        const Json answer = Json::parse(*line);
        EXPECT_EQ(answer["jsonrpc"], "2.0");
        EXPECT_EQ(answer["id"], c.id);
        EXPECT_EQ(answer["error"]["code"], c.code) << *line;
        EXPECT_TRUE(answer["error"]["message"].is_string());
        // In closing cases the error must be followed by end of stream; in the others the same
        // socket must still answer GOOD_REQUEST.
        if (c.closes) {
            EXPECT_TRUE(peer.closed_by_peer());
        } else {
            ASSERT_TRUE(peer.send_all(GOOD_REQUEST));
            const auto good = peer.read_line();
            ASSERT_TRUE(good.has_value());
            EXPECT_EQ(Json::parse(*good)["result"], (Json{{"ok", true}}));
        }
        expect_server_still_serves();
    }
}

TEST_F(BadInputTest, ArgumentsMayBeLeftOutOrNull) {
    RawSocket peer(serving.port());
    // All three requests share one socket, which also shows the connection stays open between
    // them; echo returns its params, and absent or null params both come back as an empty object.
    for (const char* request : {R"({"jsonrpc":"2.0","id":1,"method":"echo"})",
                                R"({"jsonrpc":"2.0","id":1,"method":"echo","params":null})",
                                R"({"jsonrpc":"2.0","id":1,"method":"echo","params":{}})"}) {
        SCOPED_TRACE(request);
        ASSERT_TRUE(peer.send_all(std::string(request) + "\n"));
        const auto line = peer.read_line();
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(Json::parse(*line)["result"], Json::object());
    }
}

TEST_F(BadInputTest, IdleHalfSentAndVanishingClientsHarmNobody) {
    RawSocket idle(serving.port());  // connects and says nothing
    RawSocket half(serving.port());
    // Stops in the middle of a key with no line end, so the server holds an incomplete request for
    // this socket until shutdown.
    half.send_all(R"({"jsonrpc":"2.0","id":1,"meth)");
    {
        RawSocket vanishing(serving.port());
        vanishing.send_all(R"({"jsonrpc":"2.0","id":1,"method":"slow"})" "\n");
        std::unique_lock lock(mutex);
        // Waits until the slow call is running; only then does the socket close at the end of this
        // block.
        ASSERT_TRUE(changed.wait_for(lock, 10s, [this] { return slow_started; }));
    }  // gone before its answer
    // Lets the slow call return; its answer goes to a socket that is already closed.
    release_slow();
    expect_server_still_serves();
    // Two requests in one write, answered in order.
    RawSocket eager(serving.port());
    eager.send_all(R"({"jsonrpc":"2.0","id":1,"method":"echo"})" "\n" R"({"jsonrpc":"2.0","id":2,"method":"echo"})" "\n");
    // value_or("null") turns a missing line into JSON null, so the check fails instead of throwing
    // on an empty optional.
    EXPECT_EQ(Json::parse(eager.read_line().value_or("null"))["id"], 1);
    EXPECT_EQ(Json::parse(eager.read_line().value_or("null"))["id"], 2);
    // The fixture's server now shuts down with idle and half-sent connections still open.
}

}  // namespace
}  // namespace nodeward::channel
