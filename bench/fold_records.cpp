// Signed capability (kind-1), island reservation (kind-3) and island topology (kind-4) records
// through FoldRecordRegistry::dispatch (prefix check, handler lookup, decode, canonical re-encoding,
// sender key check, ed25519 verification, node id check, table apply), beside verify_ed25519 alone on
// the same signed bytes, in the same run. Prints `RATIO fold_records/kind<k> <dispatch rate / verify
// rate>` for k = 1, 3, 4.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/node_clock.hpp"
#include "zere/folds/folds.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace {

using namespace qel;
using namespace qel::zere;
using namespace qel::zere::folds;

struct Fixture {
    EntityKeypair author = EntityKeypair::generate();
    std::vector<std::vector<uint8_t>> records;       // wire form, seq 1..N for one record key
    std::vector<std::vector<uint8_t>> reservations;  // kind 3, seq 1..N for one island
    std::vector<std::vector<uint8_t>> islands;       // kind 4, seq 1..N for one island
    std::vector<uint8_t> signed_part;                // of records[0]
    Signature signature{};

    Fixture() {
        CapabilityRecord cap;
        cap.key = 0;
        cap.tags = {"software.model.0.id=llama", "hardware.gpu.vendor=nvidia", "region:eu", "qrpc:search"};
        cap.hardware = HardwareSummary{"nvidia", 2, 128, 80};
        cap.region = "eu-west";
        cap.allowed_nodes = {1, 2, 3};
        cap.metadata = {{"software_version", "0.36.0"}, {"zone", "a"}};
        for (uint64_t seq = 1; seq <= 4096; ++seq) {
            FoldEnvelope e;
            e.kind = kCapabilityRecordKind;
            e.node_id = author.node_id();
            e.seq = seq;
            e.timestamp_us = 1'767'225'600'000'000ULL + seq;
            records.push_back(sign_fold_record(e, cap, author));
            e.kind = kReservationRecordKind;
            reservations.push_back(sign_fold_record(
                e,
                IslandReservation{7, {ReservationState::Kind::Reserved, author.node_id(), e.timestamp_us + 10'000'000}},
                author));
            e.kind = kTopologyRecordKind;
            islands.push_back(sign_fold_record(
                e, IslandTopology{7, {1, 2, 3, 4}, author.node_id(), {"model:5d41402abc4b2a76", "fp16"}, 0.25f, 1500},
                author));
            e.kind = kCapabilityRecordKind;
            if (seq == 1) {
                signed_part = encode_signed_part(e, cap);
                signature = author.sign(signed_part);
            }
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void dispatch_loop(benchmark::State& state, const std::vector<std::vector<uint8_t>>& records) {
    auto& f = fixture();
    auto runtime = std::move(*rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1}));
    auto folds = build_folds(runtime->handle(), rt::system_node_clock());
    size_t i = 0;
    for (auto _ : state) {
        auto r = folds->records->dispatch(f.author.entity_id(), records[i]);
        if (!r) state.SkipWithError(r.error().to_string().c_str());
        benchmark::DoNotOptimize(r);
        i = (i + 1) % records.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    folds.reset();
    runtime->shutdown();
}

void BM_Kind1Dispatch(benchmark::State& state) { dispatch_loop(state, fixture().records); }
BENCHMARK(BM_Kind1Dispatch);
void BM_Kind3Dispatch(benchmark::State& state) { dispatch_loop(state, fixture().reservations); }
BENCHMARK(BM_Kind3Dispatch);
void BM_Kind4Dispatch(benchmark::State& state) { dispatch_loop(state, fixture().islands); }
BENCHMARK(BM_Kind4Dispatch);

void BM_VerifyEd25519Reference(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(verify_ed25519(f.author.entity_id(), f.signed_part, f.signature));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_VerifyEd25519Reference);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            const auto it = r.counters.find("items_per_second");
            if (it != r.counters.end()) rates_[r.benchmark_name()] = it->second.value;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto ref = rates_.find("BM_VerifyEd25519Reference");
        if (ref == rates_.end() || ref->second <= 0) return;
        std::printf("\nfold records through dispatch vs verify_ed25519 alone (records/s, same run):\n");
        for (int kind : {1, 3, 4}) {
            auto ours = rates_.find("BM_Kind" + std::to_string(kind) + "Dispatch");
            if (ours == rates_.end()) continue;
            std::printf("  kind %d dispatch %12.0f  verify %12.0f\n", kind, ours->second, ref->second);
            std::printf("FIGURE fold_records/kind%d %.6g %.6g records/s\n", kind, ours->second, ref->second);
            std::printf("RATIO fold_records/kind%d %.2f\n", kind, ours->second / ref->second);
        }
    }

private:
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
