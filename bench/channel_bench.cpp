// Control channel on loopback: calls on one connection, a connection per call (as the service's
// check workers use it), and many clients at once.

#include "channel/client.h"
#include "channel/server.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using nodeward::channel::Caller;
using nodeward::channel::Client;
using nodeward::channel::CONTROL_HOST;
using nodeward::channel::Json;
using nodeward::channel::Params;
using nodeward::channel::Server;

// Runs a real Server with one operation for the lifetime of the object; serving happens on a
// background thread. The server is built with port 0, and port() returns whatever the server
// reports.
class BenchServer {
public:
    BenchServer() : server_(0) {
        server_.add_operation("get_calling_aet", [](const Params&, const Caller&) { return Json("NODEWARD"); });
        // The operation is added before serving starts, so no request can reach a server that
        // lacks it.
        serving_ = std::thread([this] { server_.serve_forever(); });
    }
    // Closes before joining, because the join waits for serve_forever on the serving thread to
    // return.
    ~BenchServer() {
        server_.close();
        serving_.join();
    }
    std::uint16_t port() const { return server_.port(); }

private:
    // Declared before serving_, so the server exists when the thread starts and is destroyed only
    // after the join.
    Server server_;
    std::thread serving_;
};

void call_on_one_connection(benchmark::State& state) {
    BenchServer server;
    auto client = Client::connect(CONTROL_HOST, server.port());
    for (auto _ : state) benchmark::DoNotOptimize(client->call("get_calling_aet"));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(call_on_one_connection)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Each iteration connects, calls once and destroys the client, so connection setup and teardown
// are part of the timing.
void connect_call_close(benchmark::State& state) {
    BenchServer server;
    for (auto _ : state) {
        auto client = Client::connect(CONTROL_HOST, server.port());
        benchmark::DoNotOptimize(client->call("get_calling_aet"));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(connect_call_close)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Opens `clients` connections at once, each making `calls` calls; counts failures.
void concurrent_clients(benchmark::State& state) {
    const auto clients = static_cast<int>(state.range(0));
    constexpr int calls = 10;
    BenchServer server;
    std::atomic<long> failures{0};
    for (auto _ : state) {
        // The vector is sized up front so no slot moves while the threads write to it. Each thread
        // fills only its own slot, and all connections close when the vector goes at the end of
        // the iteration.
        std::vector<std::unique_ptr<Client>> connections(static_cast<std::size_t>(clients));
        std::vector<std::thread> threads;
        threads.reserve(connections.size());
        for (auto& connection : connections) {
            threads.emplace_back([&] {
                try {
                    connection = Client::connect(CONTROL_HOST, server.port());
                    for (int i = 0; i < calls; ++i) {
                        // Any answer other than that string counts as one failure. An exception
                        // counts only once per thread, even if some calls had already succeeded.
                        if (connection->call("get_calling_aet") != "NODEWARD") ++failures;
                    }
                } catch (const std::exception&) {
                    ++failures;
                }
            });
        }
        for (auto& thread : threads) thread.join();
    }
    // failures is not reset between iterations, so this is the total over the whole run.
    state.counters["failures"] = static_cast<double>(failures.load());
    // For example, 200 clients making 10 calls each count as 2,000 items per iteration.
    state.SetItemsProcessed(state.iterations() * clients * calls);
}
BENCHMARK(concurrent_clients)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
