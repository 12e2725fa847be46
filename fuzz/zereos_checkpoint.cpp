// The ZereOS journal checkpoint as a start reads it from its file. The input is a checkpoint body,
// sealed with a fixed node key before it is read, so the body's decoder is what gets exercised.
// Whatever decodes must encode to bytes that decode to the same encoding.

#include <array>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "zereos/checkpoint.hpp"

namespace fz_zereos_checkpoint {

using namespace qel::zereos;

const qel::zere::EntityKeypair& key() {
    static const auto k = [] {
        std::array<uint8_t, 32> seed{};
        seed.fill(0x3c);
        return qel::zere::EntityKeypair::from_seed(seed);
    }();
    return k;
}

// The body of an encoded checkpoint (between the magic and the signature).
std::vector<uint8_t> body_of(const std::vector<uint8_t>& file) {
    return std::vector<uint8_t>(file.begin() + 8, file.end() - 64);
}

}  // namespace fz_zereos_checkpoint

QEL_FUZZ_TARGET(zereos_checkpoint) {
    using namespace fz_zereos_checkpoint;
    const auto sealed = seal_checkpoint_body(std::span<const uint8_t>(data, size), key());
    auto cp = decode_checkpoint(sealed, key().entity_id());
    if (!cp) return 0;
    const auto bytes = encode_checkpoint(*cp, key());
    auto again = decode_checkpoint(bytes, key().entity_id());
    qel::fuzz::require(again.has_value());
    qel::fuzz::require(encode_checkpoint(*again, key()) == bytes);
    return 0;
}

QEL_FUZZ_SEEDS(zereos_checkpoint) {
    using namespace fz_zereos_checkpoint;
    JournalCheckpoint empty;
    JournalCheckpoint full;
    full.count = 12;
    full.head.fill(7);
    full.written_at_ms = 1'767'225'600'000;
    full.desired.counts = {{1, 3}, {4, 0}};
    full.desired.chain_flags = {{9, 1}};
    full.desired.intents = {{DaemonKey{"worker", 0x1234}, 0}};
    full.desired.placements = {{DaemonKey{"worker", 0x1234}, 77}};
    full.audit_seq = 3;
    full.audit_ring.push_back(AdminAuditRecord{admin::Uncordon{5}, {44}, AuditOutcome{}, 3, 1'767'225'600'000, false});
    full.local_maintenance =
        LocalMaintenance{MaintenanceKind::EnteringMaintenance, 1'767'225'590'000, 1'767'225'595'000, {}};
    full.peer_maintenance = {{5, 1}};
    full.freeze_until_ms = 1'767'225'700'000;
    full.verifier.digests = {{1'767'225'599'000, std::array<uint8_t, 32>{1, 2, 3}}};
    full.verifier.cluster_until_ms = 1'767'225'800'000;
    full.verifier.node_until_ms = {{5, 1'767'225'900'000}};
    return {body_of(encode_checkpoint(empty, key())), body_of(encode_checkpoint(full, key()))};
}
