#pragma once
// Where a peer's direct path points, and what moves it.
//
// A session's direct address follows its peer when the peer moves (a NAT that rebound, a new network),
// but the source address of a packet is the sender's to write: anyone holding the session's keys (the
// peer itself, when it is hostile) can make one datagram authenticate from a third party's address. So
// the path moves only on the second authenticated packet from the new address (a moved peer keeps
// sending: its next heartbeat comes within an interval), and the first only names a candidate. One
// forged datagram thus sends nothing to the address it names. A path that did move and then went
// silent goes back to the handshake's address when the peer fails, so its heartbeats and probes stop
// there within a session time-out; a re-dial goes to the handshake's address in any case.

#include <cstdint>

#include "platform/net.hpp"

namespace qel::zere::peers {

struct PeersComponent;

enum class PathMove : uint8_t {
    Moved,    // the path is at the new address now
    Pending,  // the new address is a candidate: the next packet from it moves the path
    Refused,  // the new address is another peer's, or the path is no longer the one the packet saw
};

// A packet of `peer`'s session `session_id` authenticated straight from `to` while its direct path is
// at `from`: moves the path (with the address index and the last known address) on the second such
// packet from `to`, names `to` as the candidate on the first.
PathMove follow_direct_source(PeersComponent& c, uint64_t peer, uint64_t session_id, const platform::SocketAddr& from,
                              const platform::SocketAddr& to);

// Puts `peer`'s direct path back at the address its session's handshake completed at, when it roamed
// away from it; true when it moved. A path through a relay is left as it is.
bool return_to_handshake_address(PeersComponent& c, uint64_t peer);

}  // namespace qel::zere::peers
