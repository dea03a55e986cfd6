// C-ECHO round trips against one real storescp, side by side: send_echo, DCMTK's echoscu started
// once per echo, and a bare DCMTK association + echo + release (the floor). Afterwards 10,000
// more send_echo calls show whether descriptors or memory grow.

#include "logger.h"
#include "service/networking.h"
#include "process_stats.h"
#include "storescp_process.h"

#include <benchmark/benchmark.h>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

// Passed to posix_spawnp so echoscu runs with this process's environment.
extern char** environ;

namespace {

using nodeward::testing::open_descriptors;
using nodeward::testing::resident_kib;

// Set in main to a peer that main owns, before any benchmark or check_resources runs.
nodeward::testing::StorescpProcess* storescp = nullptr;

void send_echo_round_trip(benchmark::State& state) {
    for (auto _ : state) {
        const auto result = nodeward::send_echo("127.0.0.1", storescp->port(), "STORESCP");
        // The second member of send_echo's result supplies the error text.
        if (!result.first) state.SkipWithError(result.second.c_str());
    }
    state.SetItemsProcessed(state.iterations());
}

void echoscu_process(benchmark::State& state) {
    const std::string port = std::to_string(storescp->port());
    for (auto _ : state) {
        // Rebuilt every iteration because argv points into these strings' buffers; the extra
        // zeroed slot in argv ends the list with a null pointer.
        std::string arguments[] = {"echoscu", "-aet", "NODEWARD", "-aec", "STORESCP", "127.0.0.1", port};
        char* argv[std::size(arguments) + 1] = {};
        for (std::size_t i = 0; i < std::size(arguments); ++i) argv[i] = arguments[i].data();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // stdout is opened on /dev/null and then duplicated onto stderr, so the child prints
        // nothing to either.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t child = -1;
        const int started = posix_spawnp(&child, "echoscu", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        // Success needs the spawn to start, waitpid to reap this same child and a status of 0. If
        // the spawn fails, waitpid is never called.
        if (started != 0 || ::waitpid(child, &status, 0) != child || status != 0)
            state.SkipWithError("echoscu failed");
    }
    state.SetItemsProcessed(state.iterations());
}

// The least DCMTK needs for one echo: one network for the whole run, then association, C-ECHO
// and release per iteration.
void bare_dcmtk_echo(benchmark::State& state) {
    // The network is set up once outside the loop, so its cost stays out of the per-echo timing.
    T_ASC_Network* network = nullptr;
    if (ASC_initializeNetwork(NET_REQUESTOR, 0, 10, &network).bad()) {
        state.SkipWithError("no network");
        return;
    }
    const std::string peer = "127.0.0.1:" + std::to_string(storescp->port());
    const char* syntaxes[] = {UID_LittleEndianExplicitTransferSyntax,
                              UID_LittleEndianImplicitTransferSyntax};
    for (auto _ : state) {
        T_ASC_Parameters* params = nullptr;
        T_ASC_Association* association = nullptr;
        ASC_createAssociationParameters(&params, ASC_DEFAULTMAXPDU);
        ASC_setAPTitles(params, "NODEWARD", "STORESCP", nullptr);
        ASC_setPresentationAddresses(params, "", peer.c_str());
        ASC_addPresentationContext(params, 1, UID_VerificationSOPClass, syntaxes, 2);
        // ok chains the steps, so after the first failure the later steps are skipped.
        bool ok = ASC_requestAssociation(network, params, &association).good();
        DIC_US status = 1;
        DcmDataset* detail = nullptr;
        ok = ok && DIMSE_echoUser(association, association->nextMsgID++, DIMSE_NONBLOCKING, 10,
                                  &status, &detail).good();
        // The detail dataset is freed whether or not the echo succeeded; deleting a null pointer
        // does nothing.
        delete detail;
        // A DIMSE status of 0 means success; the release is attempted only after a successful
        // echo.
        ok = ok && status == 0 && ASC_releaseAssociation(association).good();
        // When an association exists, destroying it frees its parameters as well. Otherwise the
        // parameters are destroyed on their own.
        if (association != nullptr) {
            ASC_destroyAssociation(&association);
        } else {
            ASC_destroyAssociationParameters(&params);
        }
        if (!ok) state.SkipWithError("bare echo failed");
    }
    ASC_dropNetwork(&network);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(send_echo_round_trip)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(echoscu_process)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(bare_dcmtk_echo)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Returns false when descriptors grew.
bool check_resources(int echoes) {
    // 100 warm-up echoes run first, so one-time allocations are not counted as growth.
    for (int i = 0; i < 100; ++i) nodeward::send_echo("127.0.0.1", storescp->port(), "STORESCP");
    const std::size_t fds_before = open_descriptors();
    const long rss_before = resident_kib();
    int failures = 0;
    for (int i = 0; i < echoes; ++i)
        failures += nodeward::send_echo("127.0.0.1", storescp->port(), "STORESCP").first ? 0 : 1;
    const std::size_t fds_after = open_descriptors();
    const long rss_after = resident_kib();
    std::printf("resources over %d echoes (%d failed): descriptors %zu -> %zu, RSS %ld KiB -> %ld KiB\n",
                echoes, failures, fds_before, fds_after, rss_before, rss_after);
    // Failed echoes also make the result false; RSS is only printed and never checked.
    return fds_after <= fds_before && failures == 0;
}

}  // namespace

// Setup comes before argument parsing: third-party logging is off and the network is prepared
// before storescp starts and the benchmarks run.
int main(int argc, char** argv) {
    nodeward::logger::disable_third_party_logging();
    if (const auto problem = nodeward::prepare_dicom_network()) {
        std::fprintf(stderr, "%s\n", problem->c_str());
        return 1;
    }
    // main owns the peer, so it outlives every benchmark and the resource check.
    auto peer = std::make_unique<nodeward::testing::StorescpProcess>();
    storescp = peer.get();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // A run whose benchmarks all pass still exits with 1 if descriptors grew or an echo failed
    // during the resource check.
    return check_resources(10000) ? 0 : 1;
}
