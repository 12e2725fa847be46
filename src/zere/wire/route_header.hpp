#pragma once
// The route header ("RT"): an 18-byte prefix in front of a complete mesh packet that names the packet's
// destination node, so nodes without a session to it can pass it on hop by hop. Little-endian:
//
//   offset size field
//   0      2    magic     0x5452, the bytes "RT"
//   2      1    ttl       hops the frame may still take; 16 when created
//   3      1    hops      hops taken so far; 0 when created
//   4      1    flags     0 when created; a forwarding or verifying node clears the high four bits
//   5      1    reserved  0 when created; carried unchanged
//   6      4    source    low 32 bits of the sending node's node id
//   10     8    dest      the destination node id
//
// A routed frame is the header followed by one packet (68-byte header and body); the receive loop
// takes a datagram starting with "RT" as one only from 86 bytes on.
//
// What others use: `RouteHeader::fresh` for a frame this node originates (routed handshakes, sends to
// a relayed peer), `decode`/`encode`, `forwarded` for the next hop's copy, `routed_frame` to glue a
// header to a packet.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.hpp"

namespace qel::zere::relay {

inline constexpr size_t kRouteHeaderLen = 18;
inline constexpr uint16_t kRouteMagic = 0x5452;  // "RT" little-endian
inline constexpr uint8_t kInitialTtl = 16;
// Route header plus the 68-byte packet header.
inline constexpr size_t kMinRoutedFrameLen = kRouteHeaderLen + 68;

using RouteHeaderBytes = std::array<uint8_t, kRouteHeaderLen>;

struct RouteHeader {
    uint8_t ttl = kInitialTtl;
    uint8_t hops = 0;
    uint8_t flags = 0;
    uint8_t reserved = 0;
    uint32_t source = 0;
    uint64_t dest = 0;

    // A frame this node originates: ttl 16, hops 0, flags 0, reserved 0, source = the low 32 bits of
    // `own_node_id`.
    static RouteHeader fresh(uint64_t own_node_id, uint64_t dest) noexcept;

    // The header at the start of `bytes`: nullopt when fewer than 18 bytes or the magic is not "RT".
    static std::optional<RouteHeader> decode(std::span<const uint8_t> bytes) noexcept;
    RouteHeaderBytes encode() const noexcept;

    // The copy the next hop gets: ttl - 1 (the caller has checked it is not 0), hops + 1 saturating at
    // 255, flags cut to the low four bits; reserved, source and dest unchanged.
    RouteHeader forwarded() const noexcept;

    friend bool operator==(const RouteHeader&, const RouteHeader&) = default;
};

// The low 32 bits of a node id, as a route header's `source` carries it.
constexpr uint32_t route_source_of(uint64_t node_id) noexcept { return static_cast<uint32_t>(node_id); }

// `header` followed by `packet`, as one datagram.
Bytes routed_frame(const RouteHeaderBytes& header, std::span<const uint8_t> packet);
inline Bytes routed_frame(const RouteHeader& header, std::span<const uint8_t> packet) {
    return routed_frame(header.encode(), packet);
}

}  // namespace qel::zere::relay
