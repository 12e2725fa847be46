#pragma once
// Heartbeats: the smallest authenticated packet of a session, 84 bytes (a header with flags 0x20 and
// the tag of an empty plaintext). Peers send one per session per heartbeat interval so the other side
// can tell a live session from a dead one and learn the sender's current address.

#include "base/bytes.hpp"
#include "crypto/session.hpp"
#include "zere/wire/packet_pool.hpp"
#include "zere/wire/protocol.hpp"

namespace qel::zere {

// The heartbeat of the pool's session. Consumes one value of the session's send counter, exactly like
// a data packet, so heartbeats and data packets never share a counter.
Bytes build_heartbeat(PacketPool& pool);

// The receive-side check of a parsed heartbeat against a session's receive key, nonce prefix and
// replay state: authentic, exactly 16 bytes of tag, and a fresh counter. On true the counter is
// recorded and the last-heard time refreshed; on false nothing changes.
bool check_heartbeat(const ReceivedPacket& packet, const Key32& rx_key, uint32_t nonce_prefix,
                     crypto::SessionReplayState& state) noexcept;

}  // namespace qel::zere
