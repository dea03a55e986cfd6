// Cost of the configuration file with a large node list: one add (a whole rewrite with a flush
// to the disk) and one load at start-up.

#include "config/file.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using nodeward::DicomNode;
using nodeward::File;

constexpr int NODE_COUNT = 1000;

// A fresh folder holding config.json with NODE_COUNT nodes; removed at the end.
class NodeFolder {
public:
    NodeFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nodeward-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        folder_ = pattern;
        File file(path());
        for (int i = 0; i < NODE_COUNT; ++i) {
            DicomNode node("NODE" + std::to_string(i), "host" + std::to_string(i) + ".example.invalid",
                           104, "Node number " + std::to_string(i), 5, 2.5);
            file.add_dicom_node(node);
        }
    }
    ~NodeFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    NodeFolder(const NodeFolder&) = delete;
    NodeFolder& operator=(const NodeFolder&) = delete;

    std::filesystem::path path() const { return folder_ / "config.json"; }

private:
    std::filesystem::path folder_;
};

void BM_AddDicomNodeTo1000(benchmark::State& state) {
    NodeFolder folder;
    File file(folder.path());
    for (auto _ : state) {
        DicomNode node("NEW", "new.example.invalid", 104, "", 5, 2.5);
        file.add_dicom_node(node);
        state.PauseTiming();
        file.remove_dicom_node(node.uid);  // back to NODE_COUNT nodes
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AddDicomNodeTo1000)->Unit(benchmark::kMillisecond);

void BM_Load1000Nodes(benchmark::State& state) {
    NodeFolder folder;
    for (auto _ : state) {
        File file(folder.path());
        benchmark::DoNotOptimize(file.get_calling_aet());
    }
}
BENCHMARK(BM_Load1000Nodes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
