#pragma once
// The inbound dispatcher: hands each event of an opened packet to exactly one consumer, chosen by the
// packet's subprotocol id.
//
//   0x0000  stream data. The stream bookkeeping runs once per packet (and may refuse it). Then, per
//           event: a transfer stream (id AND 0x2001000000000000 = 0x2000000000000000) goes to the
//           blob-transfer engine's handler, dropped without one; a channel stream (bit 48 set) goes to
//           the channel frame handler under the packet's channel hint and the channel hash (the stream
//           id without bit 48), an RPC-kind frame (first byte 0x10-0x16) only when it is at least 32
//           bytes and its bytes 24-31 hold that hash; everything else, and a channel frame without a
//           frame handler, is queued on inbound_shards[stream id mod num_shards] (shard 0 when
//           num_shards is 0) with id "<packet sequence>:<index>" and insertion_ts = packet sequence.
//           Before that, the events of a packet on the subnet control channel are shown to the control
//           channel tap, when one is installed.
//   0x0D00  reflex: an empty event is a probe, answered with one 0x0D00 event carrying the datagram's
//           source address (19 bytes) unless that address is suppressed; a 19-byte event of family 4
//           or 6 completes the sender's pending reflex probe with the decoded address; anything else
//           is ignored.
//   0x1000  fold records: the sender's entity id from `peer_entity_ids`, then the fold record slot's
//           handler once per event; without an entity id every event is dropped.
//   others  the id's registration point (node/receive_slots.hpp); events of an empty point, and of an id without
//           one, are dropped and counted.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/net.hpp"
#include "zere/wire/session.hpp"

namespace qel::zere::receive {

struct ReceivePath;

inline constexpr uint64_t kTransferStreamMask = 0x2001000000000000ULL;
inline constexpr uint64_t kTransferStreamBits = 0x2000000000000000ULL;
inline constexpr uint64_t kChannelStreamBit = 1ULL << 48;

inline bool is_transfer_stream(uint64_t stream_id) noexcept {
    return (stream_id & kTransferStreamMask) == kTransferStreamBits;
}
inline bool is_channel_stream(uint64_t stream_id) noexcept { return (stream_id & kChannelStreamBit) != 0; }

// The inbound shard of a stream: stream id mod num_shards, shard 0 when there are no shards configured.
inline size_t inbound_shard_index(uint64_t stream_id, uint16_t num_shards) noexcept {
    return num_shards == 0 ? 0 : static_cast<size_t>(stream_id % num_shards);
}

// The 19-byte reflex reply: u8 family (4 or 6), 16 address bytes (IPv4 in the first four), u16 port
// big-endian.
inline constexpr size_t kReflexReplyLen = 19;
std::array<uint8_t, kReflexReplyLen> encode_reflex_addr(const SocketAddr& addr) noexcept;
// Nullopt unless exactly 19 bytes with family 4 or 6.
std::optional<SocketAddr> decode_reflex_addr(std::span<const uint8_t> bytes) noexcept;

// The packet's sender as the packet path found it.
struct PacketSender {
    uint64_t node_id = 0;
    std::shared_ptr<Session> session;
    SocketAddr source;  // the datagram's source address
    // The packet came inside a route header (source is then the relay's address): it is not answered
    // by address, so a reflex probe gets no reply.
    bool routed = false;
};

void dispatch_packet(const ReceivePath& path, const PacketSender& sender, OpenedPacket packet);

}  // namespace qel::zere::receive
