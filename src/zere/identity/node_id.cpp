#include "zere/identity/node_id.hpp"

#include "base/le_bytes.hpp"
#include "crypto/blake2s.hpp"

namespace qel::zere {

namespace {
uint64_t first_u64_le(const crypto::Digest32& d) noexcept { return le::get64(d.data()); }
}  // namespace

uint64_t derive_node_id(std::span<const uint8_t, 32> entity_id) noexcept {
    return first_u64_le(crypto::keyed_blake2s_256("nwb-oirp-he-u9", entity_id));
}

uint64_t derive_origin_hash(std::span<const uint8_t, 32> entity_id) noexcept {
    return first_u64_le(crypto::keyed_blake2s_256("kbc-dspvqm-t7", entity_id));
}

}  // namespace qel::zere
