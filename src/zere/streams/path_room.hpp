#pragma once
// Packets that fit the path. A datagram larger than the route's MTU leaves as IP fragments (an 8 KiB
// packet is six over an Ethernet path), and over a path that loses frames that costs far more than
// the frames lost: the receiving host keeps the other fragments of every datagram that lost one until
// its reassembly time-out (30 s by default on Linux), within a reassembly memory of a few MiB (4 MiB
// by default). A bulk transfer that loses a few hundred fragments fills that memory, and from then
// on the host drops every fragmented datagram until the oldest leftovers expire: for up to 30 s
// nothing of the stream's data arrives while its small acknowledgements and grants still pass, and a
// reliable stream gives up after its silence. Loss from queues that overflow in a burst does the
// same on a path that otherwise loses nothing.
//
// So the send path packs a batch's events into packets whose datagram fits the route to the peer
// (`path_payload_room`): the room is the route's MTU less the IP and UDP headers, a relay's route
// header and the packet's header and tag. An event larger than that still travels in a packet of its
// own (an event is never split), fragmented as before. On loopback (MTU 65536) and other paths whose
// MTU takes the largest packet, the room is the largest payload and nothing changes. The route is
// asked once per session and again after `kPathRoomRecheckNs` or a change of the peer's address.

#include <cstdint>

#include "platform/net.hpp"
#include "zere/peers/peers.hpp"
#include "zere/wire/stream_table.hpp"

namespace qel::zere::streams {

// How long a session's room is taken as known before the route is asked again.
inline constexpr uint64_t kPathRoomRecheckNs = 10'000'000'000ULL;
// The smallest room used whatever the route says (IPv6's minimum MTU of 1280 leaves more).
inline constexpr uint32_t kMinPathRoom = 1024;

// The payload room of a packet whose datagram fits an MTU of `mtu` bytes (IPv6 or IPv4 headers),
// between kMinPathRoom and the largest payload.
uint32_t payload_room_for_mtu(int mtu, bool v6) noexcept;

// The room of packets to `to` on the session whose stream table is `table`, at `now_ns` (node clock,
// monotonic): the cached figure while it is fresh and for the same address, otherwise the route's
// (the largest payload when the route cannot be asked).
uint32_t path_payload_room(StreamTable& table, const platform::SocketAddr& to, uint64_t now_ns);
// The same for the session with peer `node_id` on its direct path; the largest payload without one.
uint32_t peer_payload_room(const peers::PeersComponent& peers, uint64_t node_id, uint64_t now_ns);

}  // namespace qel::zere::streams
