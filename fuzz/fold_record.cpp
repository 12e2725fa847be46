// Signed fold records (subprotocol 0x1000): capability, island reservation and island topology records,
// taken as a fold's record handler takes them: decode, signature shape, the canonical signed bytes,
// the author checks against the delivering peer. Mode byte: bits 0-1 pick the payload kind; bit 2 has
// the harness sign the decoded record with the sender's key first, so that records which pass the
// author checks are explored too. A decoded record must re-encode to bytes that decode to itself.

#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "zere/folds/records.hpp"
#include "zere/folds/registry.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/identity/node_id.hpp"

namespace fz_fold_record {

using namespace qel::zere;
using namespace qel::zere::folds;

const EntityKeypair& sender_key() {
    static const EntityKeypair k = [] {
        std::array<uint8_t, 32> s{};
        s.fill(0x6B);
        return EntityKeypair::from_seed(s);
    }();
    return k;
}

template <class Payload>
void handle(std::span<const uint8_t> bytes, bool sign) {
    auto decoded = decode_fold_record<Payload>(bytes);
    if (!decoded) return;
    std::vector<uint8_t> signed_bytes = encode_signed_part(decoded->envelope, decoded->payload);
    auto again = decode_fold_record<Payload>(encode_fold_record(*decoded));
    qel::fuzz::require(again.has_value() && again->envelope == decoded->envelope &&
                       encode_signed_part(again->envelope, again->payload) == signed_bytes);
    if (sign) {
        decoded->envelope.kind = Payload::kKind;
        decoded->envelope.node_id = derive_node_id(sender_key().entity_id());
        auto wire = sign_fold_record(decoded->envelope, decoded->payload, sender_key());
        decoded = decode_fold_record<Payload>(wire);
        qel::fuzz::require(decoded.has_value());
        signed_bytes = encode_signed_part(decoded->envelope, decoded->payload);
    }
    if (!check_signature_shape(decoded->envelope, decoded->signature)) return;
    auto author =
        check_author(decoded->envelope, decoded->signature, signed_bytes, sender_key().entity_id(), Payload::kKind);
    (void)author;
}

}  // namespace fz_fold_record

QEL_FUZZ_TARGET(fold_record) {
    using namespace fz_fold_record;
    qel::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.u8();
    const bool sign = (mode & 4) != 0;
    auto bytes = in.rest();
    switch (mode & 3) {
        case 0: handle<CapabilityRecord>(bytes, sign); break;
        case 1: handle<IslandReservation>(bytes, sign); break;
        default: handle<IslandTopology>(bytes, sign); break;
    }
    return 0;
}

QEL_FUZZ_SEEDS(fold_record) {
    using namespace fz_fold_record;
    using qel::fuzz::SeedWriter;
    FoldEnvelope env;
    env.node_id = derive_node_id(sender_key().entity_id());
    env.seq = 1;
    env.timestamp_us = 1'700'000'000'000'000ull;
    env.ttl_secs = 60;
    CapabilityRecord cap;
    cap.key = 5;
    cap.tags = {"hardware.gpu.vendor=nvidia", "tool.0.name=grep"};
    cap.region = "eu";
    cap.allowed_nodes = {1, 2};
    cap.metadata = {{"a", "b"}};
    IslandReservation res;
    res.island = 3;
    res.state = {ReservationState::Kind::Reserved, 9, 1'700'000'000'000'000ull};
    IslandTopology topo;
    topo.id = 3;
    topo.units = {1, 2};
    topo.host = 7;
    topo.capabilities = {"gpu"};
    topo.load = 0.5f;
    topo.p50_latency_us = 120;
    env.kind = CapabilityRecord::kKind;
    auto a = sign_fold_record(env, cap, sender_key());
    env.kind = IslandReservation::kKind;
    auto b = sign_fold_record(env, res, sender_key());
    env.kind = IslandTopology::kKind;
    auto c = sign_fold_record(env, topo, sender_key());
    return {SeedWriter(0).bytes(a).take(), SeedWriter(1).bytes(b).take(), SeedWriter(2).bytes(c).take(),
            SeedWriter(6).bytes(c).take()};
}
