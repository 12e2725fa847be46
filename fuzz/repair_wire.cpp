// The announcement repair messages of subprotocol 0x0C05 (digests and wants) as a neighbour sends
// them: whatever decodes must encode to the same bytes.

#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "zere/announce/repair_wire.hpp"

QEL_FUZZ_TARGET(repair_wire) {
    using namespace qel::zere::announce;
    const auto m = decode_repair({data, size});
    if (!m) return 0;
    qel::fuzz::require(!m->entries.empty() && m->entries.size() <= kMaxRepairEntries);
    const auto again = encode_repair(m->kind, m->entries);
    qel::fuzz::require(again == std::vector<uint8_t>(data, data + size));
    return 0;
}

QEL_FUZZ_SEEDS(repair_wire) {
    using namespace qel::zere::announce;
    const std::vector<RepairEntry> one{{0x1234, 1}};
    const std::vector<RepairEntry> full(kMaxRepairEntries, RepairEntry{0xFFFFFFFFFFFFFFFFULL, 0x8000000000000000ULL});
    return {
        encode_repair(RepairKind::Digest, one),
        encode_repair(RepairKind::Want, one),
        encode_repair(RepairKind::Digest, full),
        {2, 1, 0, 0},
    };
}
