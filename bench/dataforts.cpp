// Ends by printing one FIGURE and one RATIO line per comparison (bench/ratio.hpp), which `make bench`
// gathers into its summary table.
// DataForts hot paths over one 256 MiB random buffer, each beside the plainest work over the same bytes:
//   cdc_cut           FastCDC cut points at the production triple (1, 4, 16 MiB) / memcpy of the buffer
//   fixed_chunk_hash  4 MiB chunking with BLAKE3 of every chunk / BLAKE3 of the whole buffer
//   rs_encode_10_4    Reed-Solomon (10, 4) parity of 10 x 4 MiB / XOR of the 10 shards into one parity
//   rs_rebuild_10_4   rebuilding 4 lost data shards of the same stripe / the same XOR
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "crypto/blake3.hpp"
#include "dataforts/chunking.hpp"
#include "dataforts/erasure/rs_coder.hpp"
#include "dataforts/fastcdc.hpp"
#include "ratio.hpp"

namespace {

using namespace qel::dataforts;

constexpr size_t kBufferBytes = 256u << 20;
constexpr size_t kShardBytes = 4u << 20;

// SplitMix64 output, 8 bytes little-endian each: random to any chunker.
const std::vector<uint8_t>& buffer() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> v(kBufferBytes);
        uint64_t x = 0;
        for (size_t i = 0; i < v.size(); i += 8) {
            x += 0x9E3779B97F4A7C15ull;
            uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            std::memcpy(v.data() + i, &z, 8);
        }
        return v;
    }();
    return data;
}

void set_bytes(benchmark::State& state, size_t per_iteration) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(per_iteration));
}

void BM_CdcCut(benchmark::State& state) {
    const auto& data = buffer();
    const auto params = FastCdcParams::make(kCdcProductionMin, kCdcProductionAvg, kCdcProductionMax);
    size_t chunks = 0;
    for (auto _ : state) {
        chunks = 0;
        for (size_t pos = 0; pos < data.size(); ++chunks)
            pos += fastcdc_cut(std::span<const uint8_t>(data).subspan(pos), params);
        benchmark::DoNotOptimize(chunks);
    }
    state.counters["chunks"] = static_cast<double>(chunks);
    set_bytes(state, data.size());
}
BENCHMARK(BM_CdcCut)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state) {
    const auto& data = buffer();
    std::vector<uint8_t> out(data.size());
    for (auto _ : state) {
        std::memcpy(out.data(), data.data(), data.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    set_bytes(state, data.size());
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

void BM_FixedChunkHash(benchmark::State& state) {
    const auto& data = buffer();
    for (auto _ : state) {
        auto chunked = chunk_payload_fixed(data);
        if (!chunked || chunked->chunks.size() != kBufferBytes / kBlobChunkSizeBytes) {
            state.SkipWithError("fixed chunking failed");
            return;
        }
        benchmark::DoNotOptimize(chunked->chunks.back().hash);
    }
    set_bytes(state, data.size());
}
BENCHMARK(BM_FixedChunkHash)->Unit(benchmark::kMillisecond);

void BM_Blake3Whole(benchmark::State& state) {
    const auto& data = buffer();
    for (auto _ : state) benchmark::DoNotOptimize(qel::crypto::blake3_hash(data));
    set_bytes(state, data.size());
}
BENCHMARK(BM_Blake3Whole)->Unit(benchmark::kMillisecond);

std::vector<std::span<const uint8_t>> data_shards() {
    std::vector<std::span<const uint8_t>> shards;
    for (size_t i = 0; i < 10; ++i)
        shards.push_back(std::span<const uint8_t>(buffer()).subspan(i * kShardBytes, kShardBytes));
    return shards;
}

void BM_RsEncode_10_4(benchmark::State& state) {
    auto coder = RsCoder::create(10, 4);
    if (!coder) {
        state.SkipWithError("coder");
        return;
    }
    const auto data = data_shards();
    std::vector<std::vector<uint8_t>> parity(4, std::vector<uint8_t>(kShardBytes));
    std::vector<std::span<uint8_t>> out(parity.begin(), parity.end());
    for (auto _ : state) {
        if (!(*coder)->encode(data, out)) state.SkipWithError("encode");
        benchmark::DoNotOptimize(parity[3].data());
    }
    set_bytes(state, 10 * kShardBytes);
}
BENCHMARK(BM_RsEncode_10_4)->Unit(benchmark::kMillisecond);

void BM_RsRebuild4_10_4(benchmark::State& state) {
    auto coder = RsCoder::create(10, 4);
    if (!coder) {
        state.SkipWithError("coder");
        return;
    }
    const auto data = data_shards();
    std::vector<std::vector<uint8_t>> parity(4, std::vector<uint8_t>(kShardBytes));
    std::vector<std::span<uint8_t>> out(parity.begin(), parity.end());
    if (!(*coder)->encode(data, out)) state.SkipWithError("encode");
    std::vector<ShardSlot> slots;
    for (const auto& d : data) slots.emplace_back(std::vector<uint8_t>(d.begin(), d.end()));
    for (auto& p : parity) slots.emplace_back(p);
    for (auto _ : state) {
        for (size_t lost : {0, 3, 6, 9}) slots[lost].reset();
        if (!(*coder)->reconstruct_data(slots)) state.SkipWithError("rebuild");
        benchmark::DoNotOptimize(slots[9]->data());
    }
    set_bytes(state, 10 * kShardBytes);
}
BENCHMARK(BM_RsRebuild4_10_4)->Unit(benchmark::kMillisecond);

// The reference: one parity by XOR of the 10 shards, a 64-bit word at a time.
void BM_XorParity_10(benchmark::State& state) {
    const auto data = data_shards();
    std::vector<uint64_t> parity(kShardBytes / 8);
    for (auto _ : state) {
        std::memcpy(parity.data(), data[0].data(), kShardBytes);
        for (size_t s = 1; s < data.size(); ++s) {
            const uint8_t* src = data[s].data();
            for (size_t w = 0; w < parity.size(); ++w) {
                uint64_t v;
                std::memcpy(&v, src + 8 * w, 8);
                parity[w] ^= v;
            }
        }
        benchmark::DoNotOptimize(parity.data());
        benchmark::ClobberMemory();
    }
    set_bytes(state, 10 * kShardBytes);
}
BENCHMARK(BM_XorParity_10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qel::bench::RatioReporter reporter;
    auto compare = [&](const char* name, const char* ours, const char* reference, double target) {
        reporter.compare({name, ours, reference, "bytes/s", "bytes_per_second", target});
    };
    compare("dataforts/cdc_cut", "BM_CdcCut", "BM_Memcpy", 0.2);
    compare("dataforts/fixed_chunk_hash", "BM_FixedChunkHash", "BM_Blake3Whole", 0.95);
    compare("dataforts/rs_encode_10_4", "BM_RsEncode_10_4", "BM_XorParity_10", 0.5);
    compare("dataforts/rs_rebuild_10_4", "BM_RsRebuild4_10_4", "BM_XorParity_10", 0);
    return qel::bench::run_with(argc, argv, reporter, [] {});
}
