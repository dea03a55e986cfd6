// encrypt and decrypt of a 15-byte password, per call.
#include "encryption.h"

#include <benchmark/benchmark.h>

namespace {

const std::string PASSWORD = "fifteen bytes!!";

void BM_Encrypt(benchmark::State& state) {
    // A freshly generated key is installed before timing begins.
    nodeward::password_key::use(nodeward::password_key::generate());
    for (auto _ : state) benchmark::DoNotOptimize(nodeward::encrypt(PASSWORD));
}
BENCHMARK(BM_Encrypt);

void BM_Decrypt(benchmark::State& state) {
    nodeward::password_key::use(nodeward::password_key::generate());
    // The token is made once outside the loop, so every iteration decrypts the same token.
    const std::string token = *nodeward::encrypt(PASSWORD);
    for (auto _ : state) benchmark::DoNotOptimize(nodeward::decrypt(token));
}
BENCHMARK(BM_Decrypt);

}  // namespace

BENCHMARK_MAIN();
