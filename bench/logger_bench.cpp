// Cost of one log record, and records per second with four threads writing at once.
#include "logger.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

const std::string MESSAGE = "C-ECHO for ARCHIVE: C-ECHO Response: 0x0000 (Success)";

std::filesystem::path bench_log() {
    // The process id in the file name keeps separate runs from sharing a log file.
    return std::filesystem::temp_directory_path() / ("nodeward-logger-bench-" + std::to_string(::getpid()) + ".log");
}

void BM_LogRecord(benchmark::State& state) {
    // Only thread 0 opens and closes the file. The benchmark library holds all threads together at
    // the start and end of the loop, so the file is open before any thread logs and closed after
    // all have stopped.
    if (state.thread_index() == 0) nodeward::logger::open_log_file(bench_log());
    for (auto _ : state) nodeward::logger::info(MESSAGE);
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        nodeward::logger::close_log_file();
        std::filesystem::remove(bench_log());
        // Also removes the ".1" file beside the log, in case one was written.
        std::filesystem::remove(bench_log().string() + ".1");
    }
}
BENCHMARK(BM_LogRecord)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
