// Figures of the monitoring core: the cost of one scheduler pass, the processor time that idle
// check workers and an idle scheduler use, and how many whole checks four workers finish per
// second against one storescp (both control-channel calls of every check included).

#include "fake_configuration_service.h"
#include "logger.h"
#include "service/networking.h"
#include "service/queue.h"
#include "service/scheduler.h"
#include "storescp_process.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace nodeward {
namespace {

using namespace std::chrono_literals;

class CountingQueue final : public CheckQueue {
public:
    void schedule_next_check(const DicomNode&) override { count.fetch_add(1, std::memory_order_relaxed); }
    std::atomic<long> count{0};
};

std::vector<DicomNode> make_nodes(int count, double interval) {
    std::vector<DicomNode> nodes;
    nodes.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        nodes.emplace_back("NODE" + std::to_string(i), "127.0.0.1", 104, "", interval, 5);
    }
    return nodes;
}

// One pass over a full table with the real wall clock. Range 0: entries; range 1: interval in
// minutes (60: nothing due; 0: every entry due and queued at every pass).
void BM_SchedulerPass(benchmark::State& state) {
    CountingQueue queue;
    Scheduler scheduler(queue);
    for (const auto& node : make_nodes(static_cast<int>(state.range(0)), static_cast<double>(state.range(1)))) {
        scheduler.add_new_node_to_next_check(node);
    }
    for (auto _ : state) {
        scheduler.schedule_due_nodes();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["queued_per_pass"] =
        static_cast<double>(queue.count - state.range(0)) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SchedulerPass)->Args({10'000, 60})->Args({10'000, 0})->Unit(benchmark::kMicrosecond);

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Four idle workers and a ticking scheduler with 100 entries that are not due. Measured over
// NODEWARD_IDLE_SECONDS (10 by default) and scaled to one minute.
void BM_IdleCpu(benchmark::State& state) {
    const char* configured = std::getenv("NODEWARD_IDLE_SECONDS");
    const double seconds = configured ? std::atof(configured) : 10.0;
    for (auto _ : state) {
        DicomNodesQueue queue([](const DicomNode&) {});
        Scheduler scheduler(queue);
        scheduler.start(make_nodes(100, 60));
        const double before = process_cpu_seconds();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double used = process_cpu_seconds() - before;
        scheduler.stop();
        state.counters["measured_s"] = seconds;
        state.counters["cpu_ms_per_60s"] = used * 1000.0 * 60.0 / seconds;
    }
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Whole checks through the queue: calling AE fetched over the channel, C-ECHO to storescp,
// status reported over the channel; the node stays available, so no mail goes out.
void BM_ChecksPerSecond(benchmark::State& state) {
    testing::StorescpProcess storescp;
    testing::FakeConfigurationService service;
    service.use_as_service_connection();
    const DicomNode node("STORESCP", "127.0.0.1", storescp.port(), "", 1, 5, "");
    const long per_round = state.range(0);
    std::size_t expected = 0;
    DicomNodesQueue queue;
    for (auto _ : state) {
        for (long i = 0; i < per_round; ++i) {
            queue.schedule_next_check(node);
        }
        expected += static_cast<std::size_t>(per_round);
        if (!service.wait_for_status_reports(expected, 120s)) {
            state.SkipWithError("checks did not finish in time");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<long>(expected));
    state.counters["checks_per_s"] = benchmark::Counter(static_cast<double>(expected), benchmark::Counter::kIsRate);
    state.counters["calling_aet_calls"] = static_cast<double>(service.call_count("get_calling_aet"));
}
BENCHMARK(BM_ChecksPerSecond)->Arg(200)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace nodeward

int main(int argc, char** argv) {
    nodeward::logger::disable_third_party_logging();
    if (const auto problem = nodeward::prepare_dicom_network()) {
        std::cerr << *problem << '\n';
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
