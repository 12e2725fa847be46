#pragma once
// The relay-hop datagram ("HR"): a routed frame wrapped for one hop between two nodes that share a
// session, with the hop's counter and an authentication tag. Nodes accept these only while they hold
// relay-hop state (subnet gateways); without it the receive loop drops them. Little-endian:
//
//   offset  size field
//   0       2    magic    0x5248, the bytes "HR"
//   2       8    hop_id   session id of the session between the sending and the receiving hop
//   10      8    counter  the sender's relay-hop counter on that session, strictly increasing
//   18      18   route header ("RT", route_header.hpp)
//   36      n    payload  the routed frame's packet (a writer sends at most 8140 bytes)
//   36 + n  16   tag      relay_hop_mac
//
// The smallest datagram is 52 bytes (empty payload).
//
// Tag: the first 16 bytes of keyed BLAKE2s-256 with the session's 32-byte route-hop key over
// "bfd.bpwrzn.ziemm-tdu.l0" | hop_id u64 LE | counter u64 LE | the 18 route-header bytes as carried |
// payload. The sender keys it with its route-hop transmit key, the receiver with its receive key.
//
// `RelayHopPacket::open` checks the magics, the tag (constant time), then the session's replay window
// (relay_hop_window.hpp), and returns the fields with the route header's flags cut to the low four
// bits. `RelayHopPacket::seal` is the writer (the gateways of the subnet layer, and tests).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "zere/wire/relay_hop_window.hpp"
#include "zere/wire/route_header.hpp"

namespace qel::zere {
class Session;
}

namespace qel::zere::relay {

inline constexpr uint16_t kRelayHopMagic = 0x5248;  // "HR" little-endian
inline constexpr size_t kRelayHopHeaderLen = 36;
inline constexpr size_t kRelayHopTagLen = 16;
inline constexpr size_t kMinRelayHopLen = kRelayHopHeaderLen + kRelayHopTagLen;  // 52
inline constexpr size_t kMaxRelayHopPayload = 8140;
inline constexpr std::string_view kRelayHopDomain = "bfd.bpwrzn.ziemm-tdu.l0";

using RelayHopTag = std::array<uint8_t, kRelayHopTagLen>;

RelayHopTag relay_hop_mac(std::span<const uint8_t, 32> key, uint64_t hop_id, uint64_t counter,
                          std::span<const uint8_t, kRouteHeaderLen> route_header,
                          std::span<const uint8_t> payload) noexcept;

struct RelayHopError {
    enum class Kind : uint8_t { NotRelayHop, NotRouted, BadTag, Replayed, Busy };
    Kind kind = Kind::NotRelayHop;
    // "not a relay-hop datagram", "relay-hop datagram carries no route header", "relay-hop tag mismatch",
    // "relay-hop counter replayed", "relay-hop window busy".
    std::string to_string() const;
    friend bool operator==(const RelayHopError&, const RelayHopError&) = default;
};

struct RelayHopOpened {
    size_t payload_offset = kRelayHopHeaderLen;
    size_t payload_len = 0;
    uint64_t hop_id = 0;
    uint64_t counter = 0;
    uint64_t dest = 0;
    uint32_t source = 0;
    uint8_t ttl = 0;
    uint8_t hops = 0;
    uint8_t flags = 0;  // low four bits only
    uint8_t reserved = 0;
};

struct RelayHopPacket {
    // Verifies `datagram` with `session`'s route-hop receive key and relay-hop window. A datagram
    // shorter than 52 bytes is NotRelayHop.
    static Result<RelayHopOpened, RelayHopError> open(Session& session, std::span<const uint8_t> datagram) noexcept;
    // The same with the key and window given directly.
    static Result<RelayHopOpened, RelayHopError> open(std::span<const uint8_t, 32> rx_key, RelayHopWindow& window,
                                                      std::span<const uint8_t> datagram) noexcept;

    // Writes a relay-hop datagram around `route_header` + `payload`, tagged with `tx_key`.
    static Bytes seal(std::span<const uint8_t, 32> tx_key, uint64_t hop_id, uint64_t counter,
                      const RouteHeaderBytes& route_header, std::span<const uint8_t> payload);
};

}  // namespace qel::zere::relay
