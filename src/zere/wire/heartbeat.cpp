#include "zere/wire/heartbeat.hpp"

namespace qel::zere {

Bytes build_heartbeat(PacketPool& pool) {
    PooledBuilder b = pool.acquire();
    return b->build_heartbeat_packet();
}

bool check_heartbeat(const ReceivedPacket& packet, const Key32& rx_key, uint32_t nonce_prefix,
                     crypto::SessionReplayState& state) noexcept {
    if (!packet.header.is_heartbeat()) return false;
    return crypto::verify_heartbeat(rx_key, nonce_prefix, packet.header.bytes(), packet.payload.span(), state);
}

}  // namespace qel::zere
