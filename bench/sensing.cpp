// Sensing record intake: each 0x0C03 record decoded, its attestation digest computed, its Ed25519
// signature verified with the origin's key, then run through the duplicate filter, continuity and
// paced delivery to one subscriber; beside the reference of the same run, libsodium verification of
// the same records' signatures over their BLAKE3 attestation digests. Prints `RATIO sensing/intake`.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <memory>
#include <vector>

#include "ratio.hpp"
#include "zere/sensing/delivery.hpp"
#include "zere/sensing/wire.hpp"

namespace {

using namespace qel::zere::sensing;

constexpr size_t kRecords = 4096;

struct Fixture {
    uint8_t pk[crypto_sign_PUBLICKEYBYTES]{};
    std::vector<std::vector<uint8_t>> wire;
    std::vector<SensingRecord> records;
    SensingStreamKey key;

    Fixture() {
        if (sodium_init() < 0) std::abort();
        uint8_t sk[crypto_sign_SECRETKEYBYTES];
        crypto_sign_keypair(pk, sk);
        for (uint64_t seq = 0; seq < kRecords; ++seq) {
            SensingRecord r;
            r.stream_id.fill(7);
            r.origin = 42;
            r.epoch = 1;
            r.stream_name = "building.3.air.temperature";
            r.sample_mark = seq;
            r.status = 1;
            r.kind = {1, 215};
            r.sequence = seq;
            r.declared_period = Duration::from_millis(50);
            r.signer.fill(9);
            const Id32 d = attestation_digest(r);
            crypto_sign_detached(r.signature.data(), nullptr, d.data(), d.size(), sk);
            wire.push_back(*encode_record(r));
            records.push_back(r);
        }
        key = {records[0].stream_name, records[0].stream_id, records[0].origin};
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

std::unique_ptr<SensingDelivery> fresh_delivery(const Fixture& f) {
    auto d = std::make_unique<SensingDelivery>(512, 3);
    Id32 audience{};
    (void)d->subscribe(f.key, SensingSubscriber::remote(5), Duration::from_millis(10), Duration::max(), audience, Duration{});
    return d;
}

void BM_Intake(benchmark::State& state) {
    Fixture& f = fixture();
    auto delivery = fresh_delivery(f);
    size_t i = 0;
    uint64_t items = 0;
    for (auto _ : state) {
        if (i == kRecords) {
            i = 0;
            delivery = fresh_delivery(f);
        }
        auto r = decode_record(f.wire[i]);
        const Id32 d = attestation_digest(*r);
        if (crypto_sign_verify_detached(r->signature.data(), d.data(), d.size(), f.pk) != 0) std::abort();
        DeliveryRecord dr{r->stream_name, r->stream_id, r->origin, r->sample_mark, r->declared_period,
                          r->extent,      r->epoch,     r->sequence, d,          r->status};
        items += delivery->deliver(Duration::from_millis(i), dr, true).size();
        ++i;
    }
    benchmark::DoNotOptimize(items);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Intake);

void BM_VerifyDigestReference(benchmark::State& state) {
    Fixture& f = fixture();
    size_t i = 0;
    for (auto _ : state) {
        if (i == kRecords) i = 0;
        const SensingRecord& r = f.records[i++];
        const Id32 d = attestation_digest(r);
        if (crypto_sign_verify_detached(r.signature.data(), d.data(), d.size(), f.pk) != 0) std::abort();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_VerifyDigestReference);

}  // namespace

int main(int argc, char** argv) {
    qel::bench::RatioReporter reporter;
    reporter.compare({"sensing/intake", "BM_Intake", "BM_VerifyDigestReference", "records/s", "items_per_second", 0.6});
    return qel::bench::run_with(argc, argv, reporter, [] {});
}
