// Sensing record intake on the node: each 0x0C03 event goes through the node's record intake (size
// check, decode, origin entity lookup, attestation digest and Ed25519 check, duplicate filter, origin
// mark, stored record, continuity, paced forwarding to one remote subscriber through the send seam);
// beside the reference of the same run, libsodium verification of the same records' signatures over
// their BLAKE3 attestation digests. Prints `RATIO sensing/intake`.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <memory>
#include <vector>

#include "ratio.hpp"
#include "zere/sensing/records.hpp"

namespace {

using namespace qel::zere::sensing;
using qel::zere::EntityKeypair;

constexpr size_t kRecords = 4096;

struct Fixture {
    EntityKeypair producer = EntityKeypair::generate();
    std::vector<std::vector<uint8_t>> wire;
    std::vector<SensingRecord> records;
    SensingStreamKey key;

    Fixture() {
        if (sodium_init() < 0) std::abort();
        for (uint64_t seq = 0; seq < kRecords; ++seq) {
            SensingRecord r;
            r.stream_id.fill(7);
            r.origin = producer.node_id();
            r.epoch = 1;
            r.stream_name = "building.3.air.temperature";
            r.sample_mark = 0;
            r.status = static_cast<uint8_t>(seq % 2);
            r.kind = r.status == 1 ? RecordKind{1, 215} : RecordKind{0, 0};
            if (r.status == 0) r.extent = Duration::from_millis(3);
            r.sequence = seq;
            r.declared_period = Duration::from_millis(50);
            r.signer.fill(9);
            r.signature = producer.sign(attestation_digest(r));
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

std::unique_ptr<SensingPlane> fresh_plane(const Fixture& f, uint64_t* sent) {
    SensingPlaneConfig c;
    c.own_node = 1;
    auto p = std::make_unique<SensingPlane>(c);
    p->send = [sent](uint64_t, uint32_t, uint16_t, std::vector<uint8_t> ev) { *sent += ev.size(); };
    p->peer_entity = [id = f.producer.entity_id()](uint64_t) -> std::optional<Id32> { return id; };
    (void)p->table.admit(f.key, SensingSubscriber::remote(5), Duration::from_millis(10), Duration::max(), Id32{},
                         Duration{});
    return p;
}

void BM_Intake(benchmark::State& state) {
    Fixture& f = fixture();
    uint64_t sent = 0;
    auto plane = fresh_plane(f, &sent);
    size_t i = 0;
    for (auto _ : state) {
        if (i == kRecords) {
            i = 0;
            plane = fresh_plane(f, &sent);
        }
        if (intake_sensing_event(*plane, kSensingRecordSubprotocol, f.wire[i], Duration::from_millis(i)) !=
            IntakeOutcome::Handled)
            std::abort();
        ++i;
    }
    benchmark::DoNotOptimize(sent);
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
        if (crypto_sign_verify_detached(r.signature.data(), d.data(), d.size(), f.producer.entity_id().data()) != 0)
            std::abort();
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
