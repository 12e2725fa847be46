#include "zere/identity/node_id.hpp"

#include <array>
#include <cstring>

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
    // Every frame a peer's channel handler gets names its sender's origin hash, so the receive path
    // asks for the same entity's hash once a packet: the last one each thread derived is kept, and a
    // keyed BLAKE2s is paid only when the entity changes (the hash is a function of the entity alone).
    struct Last {
        std::array<uint8_t, 32> entity{};
        uint64_t hash = 0;
        bool set = false;
    };
    thread_local Last last;
    if (last.set && std::memcmp(last.entity.data(), entity_id.data(), entity_id.size()) == 0) return last.hash;
    const uint64_t hash = first_u64_le(crypto::keyed_blake2s_256("kbc-dspvqm-t7", entity_id));
    std::memcpy(last.entity.data(), entity_id.data(), entity_id.size());
    last.hash = hash;
    last.set = true;
    return hash;
}

}  // namespace qel::zere
