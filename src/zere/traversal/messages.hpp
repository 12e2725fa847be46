#pragma once
// The rendezvous messages of subprotocol 0x0D01 and the punch datagram.
//
// Rendezvous messages are single events of sealed packets, one kind byte then fixed fields, integers
// big-endian; each kind has one exact length:
//   1 PunchRequest   32 B: target u64, nonce u32, requester address (19 B)
//   2 PunchIntroduce 36 B: peer u64, peer address (19 B), fire_at ms since the Unix epoch u64
//   3 PunchAck       21 B: from u64, to u64, ack word u32 (0 as sent)
//   4 PunchReject    14 B: target u64, nonce u32, reason u8
// The 19-byte address is the reflex reply's form: family 4 or 6, 16 address bytes (IPv4 in the first
// four, the rest written zero and ignored), port big-endian.
//
// The punch datagram is a bare 14-byte UDP datagram, never sealed: "PH", the sender's node id u64
// little-endian, a u32 written as 0.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/net.hpp"

namespace qel::zere::traversal {

using SocketAddr = platform::SocketAddr;

inline constexpr uint16_t kRendezvousSubprotocol = 0x0D01;

struct PunchRequest {
    uint64_t target = 0;
    uint32_t nonce = 0;
    SocketAddr requester_addr;
    friend bool operator==(const PunchRequest&, const PunchRequest&) = default;
};
struct PunchIntroduce {
    uint64_t peer = 0;
    SocketAddr peer_addr;
    uint64_t fire_at_ms = 0;
    friend bool operator==(const PunchIntroduce&, const PunchIntroduce&) = default;
};
struct PunchAck {
    uint64_t from = 0;
    uint64_t to = 0;
    uint32_t ack_word = 0;
    friend bool operator==(const PunchAck&, const PunchAck&) = default;
};
struct PunchReject {
    uint64_t target = 0;
    uint32_t nonce = 0;
    uint8_t reason = 0;  // 1-4; any other received value reads as 0xFF
    friend bool operator==(const PunchReject&, const PunchReject&) = default;
};
using RendezvousMessage = std::variant<PunchRequest, PunchIntroduce, PunchAck, PunchReject>;

// Rejection reasons.
inline constexpr uint8_t kReasonRateLimited = 1;
inline constexpr uint8_t kReasonUnknownTargetReflex = 2;
inline constexpr uint8_t kReasonNoSessionWithTarget = 3;
inline constexpr uint8_t kReasonReflexMismatch = 4;
inline constexpr uint8_t kReasonUnknown = 0xFF;
// "rate-limited", "unknown-target-reflex", "no-session-with-target", "reflex-mismatch"; "unspecified"
// for any other byte.
std::string_view reject_reason_text(uint8_t reason) noexcept;

std::vector<uint8_t> encode(const RendezvousMessage& message);
// nullopt for an empty event, a kind outside 1-4, a length other than the kind's, or an address
// family other than 4 or 6. An IPv6 address decodes with flow information and scope id 0.
std::optional<RendezvousMessage> decode(std::span<const uint8_t> event);

inline constexpr size_t kPunchDatagramLen = 14;
std::array<uint8_t, kPunchDatagramLen> encode_punch_datagram(uint64_t own_node_id) noexcept;
struct PunchDatagram {
    uint64_t node_id = 0;
    uint32_t word = 0;
};
// A datagram of exactly 14 bytes that begins with "PH", whatever its last four bytes hold.
std::optional<PunchDatagram> parse_punch_datagram(std::span<const uint8_t> datagram) noexcept;

// Same family and IP address; ports (and IPv6 flow information and scope) are not compared.
bool same_host(const SocketAddr& a, const SocketAddr& b) noexcept;

}  // namespace qel::zere::traversal
