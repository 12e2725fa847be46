#pragma once
// Datagram classification: what the receive loop does with each datagram, read from its length and
// first bytes alone, before anything is looked up or decrypted.
//
//   exactly 14 bytes, "PH"                    -> punch
//   u16 LE 0x5145 (bytes "EQ"), not 72 bytes  -> mesh packet (the header parse then applies its limits)
//   "RT", at least 86 bytes                   -> routed frame (18-byte route header + packet)
//   "HR", at least 52 bytes, relay-hop state  -> relay-hop datagram
//   72 bytes                                  -> pingwave
//   anything else                             -> dropped
//
// No mesh packet is 72 bytes long (a heartbeat is 84, a handshake at least 116, a sealed packet at
// least 84), so a 72-byte datagram is a pingwave even when its first two bytes happen to be the
// packet magic: the origin key starts with the origin's node id, and a node whose id starts with
// those two bytes must still be heard.
//
// A pingwave is then admitted by pingwave_admissible: byte 63 (kind) below 4, byte 41 (hop count) at
// most 15, an origin node id (bytes 0-7, little-endian) other than the node's own, and a source
// address that belongs to a direct peer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qel::zere::receive {

inline constexpr size_t kPunchLen = 14;
inline constexpr size_t kPingwaveLen = 72;
inline constexpr size_t kRouteHeaderLen = 18;
inline constexpr size_t kMinRoutedLen = 86;  // route header + the smallest packet that can matter
inline constexpr size_t kMinRelayHopLen = 52;

enum class DatagramClass : uint8_t { Punch, Packet, Routed, RelayHop, Pingwave, Drop };

std::string_view to_string(DatagramClass c) noexcept;

// `relay_hop_state`: whether the node currently holds relay-hop state; without it "HR" datagrams are
// dropped.
DatagramClass classify_datagram(std::span<const uint8_t> datagram, bool relay_hop_state) noexcept;

// The receive loop's checks of a 72-byte pingwave before it reaches the proximity graph.
// `source_is_direct_peer`: the datagram's source address is in the address index.
bool pingwave_admissible(std::span<const uint8_t> datagram, uint64_t own_node_id, bool source_is_direct_peer) noexcept;

}  // namespace qel::zere::receive
