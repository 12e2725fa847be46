// Ends by printing one FIGURE and one RATIO line per comparison (bench/ratio.hpp), which `make bench`
// gathers into its summary table.
// Daemon state snapshots with 64 MiB of state, each beside memcpy of the same bytes into a fresh 64 MiB
// buffer:
//   snapshot_64MiB  DaemonRegistry::snapshot (the host under its mutex) + StateSnapshot::try_to_bytes
//   restore_64MiB   StateSnapshot::from_bytes of the encoding + DaemonHost::from_snapshot
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "compute/daemon_host.hpp"
#include "compute/registry.hpp"
#include "compute/snapshot.hpp"
#include "ratio.hpp"

namespace {

using namespace qel;
using namespace qel::compute;

constexpr size_t kStateBytes = 64u << 20;

const Bytes& state_bytes() {
    static const Bytes data = [] {
        std::vector<uint8_t> v(kStateBytes);
        uint64_t x = 0;
        for (size_t i = 0; i < v.size(); i += 8) {
            x += 0x9E3779B97F4A7C15ull;
            std::memcpy(v.data() + i, &x, 8);
        }
        return Bytes(std::move(v));
    }();
    return data;
}

// A daemon whose state is one shared buffer: its snapshot hands the buffer out, its restore keeps the one
// it is given, so what is measured is the host and the codec.
class BlobDaemon : public ZereDaemon {
public:
    explicit BlobDaemon(Bytes state = {}) : state_(std::move(state)) {}
    std::string name() const override { return "blob"; }
    Result<std::vector<Bytes>, DaemonError> process(const CausalEvent&) override { return std::vector<Bytes>{}; }
    std::optional<Bytes> snapshot() override { return state_; }
    Result<void, DaemonError> restore(const Bytes& state) override {
        state_ = state;
        return {};
    }

private:
    Bytes state_;
};

zere::EntityKeypair bench_keypair() {
    std::array<uint8_t, 32> seed{};
    seed.fill(7);
    return zere::EntityKeypair::from_seed(seed);
}

void set_bytes(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kStateBytes));
}

void BM_Snapshot64MiB(benchmark::State& state) {
    DaemonRegistry registry;
    auto kp = bench_keypair();
    const uint64_t origin = kp.origin_hash();
    if (!registry.register_host(DaemonHost(std::make_unique<BlobDaemon>(state_bytes()), kp, {}))) {
        state.SkipWithError("register failed");
        return;
    }
    for (auto _ : state) {
        auto snap = registry.snapshot(origin);
        if (!snap || !*snap) {
            state.SkipWithError("snapshot failed");
            return;
        }
        auto bytes = (*snap)->try_to_bytes();
        if (!bytes || bytes->size() != kStateBytes + StateSnapshot::kFixedSize) {
            state.SkipWithError("encode failed");
            return;
        }
        benchmark::DoNotOptimize(bytes->data());
    }
    set_bytes(state);
}
BENCHMARK(BM_Snapshot64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Restore64MiB(benchmark::State& state) {
    StateSnapshot s;
    auto kp = bench_keypair();
    s.entity_id = kp.entity_id();
    s.head = CausalLink{kp.origin_hash(), 0, 12, 34};
    s.through_seq = 12;
    s.state = state_bytes();
    const Bytes encoded = s.to_bytes();
    for (auto _ : state) {
        auto decoded = StateSnapshot::from_bytes(encoded.span());  // copies the state out of the wire bytes
        if (!decoded) {
            state.SkipWithError("decode failed");
            return;
        }
        auto host = DaemonHost::from_snapshot(std::make_unique<BlobDaemon>(), kp, *decoded, {});
        if (!host) {
            state.SkipWithError("restore failed");
            return;
        }
        benchmark::DoNotOptimize(host->head());
    }
    set_bytes(state);
}
BENCHMARK(BM_Restore64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the same bytes copied into a fresh, uninitialised buffer that is then released.
void BM_MemcpyFresh64MiB(benchmark::State& state) {
    const Bytes& data = state_bytes();
    for (auto _ : state) {
        std::unique_ptr<uint8_t[]> out(new uint8_t[kStateBytes]);
        std::memcpy(out.get(), data.data(), kStateBytes);
        benchmark::DoNotOptimize(out.get());
        benchmark::ClobberMemory();
    }
    set_bytes(state);
}
BENCHMARK(BM_MemcpyFresh64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    qel::bench::RatioReporter reporter;
    auto compare = [&](const char* name, const char* ours, const char* reference, double target) {
        reporter.compare({name, ours, reference, "bytes/s", "bytes_per_second", target});
    };
    compare("compute/snapshot_64MiB", "BM_Snapshot64MiB/real_time", "BM_MemcpyFresh64MiB/real_time", 0.8);
    compare("compute/restore_64MiB", "BM_Restore64MiB/real_time", "BM_MemcpyFresh64MiB/real_time", 0.8);
    return qel::bench::run_with(argc, argv, reporter, [] {});
}
