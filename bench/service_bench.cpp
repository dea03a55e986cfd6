// The running service: memory with 0 and 1,000 nodes, the status list round trip with 1,000
// rows, and how long a node that goes down takes to reach a configurator's callback.
#include "channel/client.h"
#include "channel/service_proxy.h"
#include "process_stats.h"
#include "service_process.h"
#include "storescp_process.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nodeward::testing::ServiceProcess;
using nodeward::testing::StorescpProcess;

// Nodes with their own calling AE title, so checks need no control channel before it is up.
std::string config_with_nodes(int count, std::uint16_t port, bool enabled) {
    // ordered_json keeps the keys in insertion order in the dumped text.
    nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
    for (int i = 0; i < count; ++i) {
        // Every node gets a fresh uid and the same host and port, with "BENCH" as its own
        // calling_aet.
        nodes.push_back({{"id", nodeward::new_uid()}, {"aeTitle", "NODE" + std::to_string(i)}, {"host", "127.0.0.1"},
                         {"port", port}, {"description", "bench node"}, {"interval", 5}, {"timeout", 5},
                         {"calling_aet", "BENCH"}, {"enabled", enabled}});
    }
    nlohmann::ordered_json doc = {{"Version", 1.2}, {"AET", "NODEWARD"}, {"Nodes", nodes},
                                  {"SMTP", {{"enabled", false}, {"server", "IP / Hostname"}, {"port", 25}, {"email", ""},
                                            {"user", ""}, {"password", ""}, {"receiver", nlohmann::ordered_json::array()},
                                            {"encryption", 0}}}};
    // Indented by 4 spaces.
    return doc.dump(4);
}

// Resident memory once every configured node has been checked.
void BM_ResidentMemory(benchmark::State& state) {
    const int nodes = static_cast<int>(state.range(0));
    StorescpProcess storescp;
    for (auto _ : state) {
        // A new service process is started each iteration, with every node enabled against the one
        // storescp.
        ServiceProcess service(ServiceProcess::Options{.config_json = config_with_nodes(nodes, storescp.port(), true)});
        // Waits until the log line has appeared once per node; with 0 nodes there is nothing to
        // wait for.
        if (nodes > 0 && !service.wait_for_log("C-ECHO for", 120s, nodes)) state.SkipWithError("checks did not finish");
        // Measures the RSS of the service's process, not of the benchmark process.
        state.counters["rss_kib"] = nodeward::testing::resident_kib(service.process().pid());
    }
}
BENCHMARK(BM_ResidentMemory)->Arg(0)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_GetAllDicomNodes1000Rows(benchmark::State& state) {
    // Port 1 with the nodes disabled: the 1,000 rows exist, but no enabled node is checked.
    ServiceProcess service(ServiceProcess::Options{.config_json = config_with_nodes(1000, 1, false)});
    auto client = nodeward::channel::Client::connect("127.0.0.1", service.port());
    nodeward::channel::ServiceProxy proxy(*client);
    for (auto _ : state) benchmark::DoNotOptimize(proxy.get_all_dicom_nodes());
}
BENCHMARK(BM_GetAllDicomNodes1000Rows)->Unit(benchmark::kMillisecond);

// From the moment the node's DICOM service dies to the callback that reports it.
void BM_NodeDownToCallback(benchmark::State& state) {
    // The storescp, the service and the client are all rebuilt every iteration.
    for (auto _ : state) {
        StorescpProcess storescp;
        nlohmann::ordered_json doc = nlohmann::ordered_json::parse(config_with_nodes(1, storescp.port(), true));
        // A short interval, so checks follow each other quickly after the kill.
        doc["Nodes"][0]["interval"] = 0.05;
        doc["Nodes"][0]["timeout"] = 2;
        ServiceProcess service(ServiceProcess::Options{.config_json = doc.dump(4)});
        auto client = nodeward::channel::Client::connect("127.0.0.1", service.port());
        nodeward::channel::ServiceProxy proxy(*client);
        std::mutex mutex;
        std::condition_variable called;
        int callbacks = 0;
        // Counts every notification, whatever its method, and wakes the waiters each time.
        client->set_notification_handler([&](const std::string&, const nodeward::channel::Json&) {
            std::scoped_lock lock(mutex);
            ++callbacks;
            called.notify_all();
        });
        // Registered before the requested check, so the change it causes produces a callback.
        proxy.register_on_status_changed_callback();
        // The first check ran before the channel was up; a requested one brings the row to available.
        proxy.check_all_nodes_once();
        auto status = [&] { return proxy.get_all_dicom_nodes().at(0).status; };
        // Polls the row for up to 30 s, re-reading after each callback or at least once per
        // second.
        for (auto deadline = std::chrono::steady_clock::now() + 30s;
             status() != nodeward::STATE_AVAILABLE && std::chrono::steady_clock::now() < deadline;) {
            // The lock lives only inside the loop body, so status() runs without the mutex held
            // and the notification handler is never blocked by it.
            std::unique_lock lock(mutex);
            const int seen = callbacks;
            called.wait_for(lock, 1s, [&] { return callbacks > seen; });
        }
        // The baseline is taken once the row is available, so only callbacks after the kill count.
        int before = 0;
        {
            std::scoped_lock lock(mutex);
            before = callbacks;
        }
        // Taken just before the kill, so the measured time starts at the node's failure.
        const auto killed = std::chrono::steady_clock::now();
        ::kill(storescp.pid(), SIGKILL);
        std::unique_lock lock(mutex);
        // Waits up to 60 s. The iteration time is still recorded on a timeout.
        if (!called.wait_for(lock, 60s, [&] { return callbacks > before; })) state.SkipWithError("no callback");
        // With UseManualTime, this value from the kill to the callback is the time reported for
        // the iteration.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
    }
}
BENCHMARK(BM_NodeDownToCallback)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
