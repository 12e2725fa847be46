// Sensing messages (0x0C02) and records (0x0C03) as a receiver takes them: decode, then the constraint
// check of an interest arm, or the attestation digest of a record. Mode byte: bit 0 picks the payload.
// A decoded message or record must re-encode and decode back to itself.

#include <atomic>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "zere/sensing/wire.hpp"

namespace fz_sensing_wire {

using namespace qel::zere::sensing;

void message(std::span<const uint8_t> bytes) {
    auto m = decode_message(bytes);
    if (!m) return;
    auto again = encode_message(*m);
    qel::fuzz::require(again.has_value() && decode_message(*again) == *m);
    std::atomic<uint64_t> rejects{0}, mismatches{0};
    (void)check_constraints(*m, ConstraintCounters{rejects, mismatches});
}

void record(std::span<const uint8_t> bytes) {
    auto r = decode_record(bytes);
    if (!r) return;
    auto again = encode_record(*r);
    qel::fuzz::require(again.has_value() && decode_record(*again) == *r);
    (void)attestation_digest(*r);
}

}  // namespace fz_sensing_wire

QEL_FUZZ_TARGET(sensing_wire) {
    qel::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.u8();
    const auto rest = in.bytes(in.remaining());
    if (mode & 1)
        fz_sensing_wire::record(rest);
    else
        fz_sensing_wire::message(rest);
    return 0;
}

QEL_FUZZ_SEEDS(sensing_wire) {
    using namespace qel::zere::sensing;
    using qel::fuzz::SeedWriter;
    SensingInterest i;
    i.name = "air.temp";
    i.constraints = {{"room", "lab"}};
    i.first_duration = Duration{1, 5};
    i.scope.tag = SensingScope::Tag::Pairs;
    i.scope.pairs = {{"k", "v"}};
    i.kind = {3, 2};
    SensingMessage m;
    m.interest = make_interest_arm(i, Duration::from_millis(100), Duration::from_secs(10));
    m.interest.subscriber = 9;
    qel::fuzz::Seeds seeds;
    for (auto tag : {SensingMessage::Tag::Interest, SensingMessage::Tag::RoutedInterest, SensingMessage::Tag::Withdraw,
                     SensingMessage::Tag::OrgInterest, SensingMessage::Tag::OrgRoutedInterest}) {
        m.tag = tag;
        m.withdraw.peer = 7;
        seeds.push_back(SeedWriter(0).bytes(*encode_message(m)).take());
    }
    SensingRecord r;
    r.stream_name = "air.temp";
    r.kind = {1, 300};
    r.extent = Duration{2, 0};
    r.declared_period = Duration::from_millis(50);
    seeds.push_back(SeedWriter(1).bytes(*encode_record(r)).take());
    return seeds;
}
