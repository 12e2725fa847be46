#pragma once
// Relayed sends: how a sealed datagram leaves for a peer whose path is `Relayed`. Such a peer's session
// carries the route header {source = own low 32 bits, dest = the peer, ttl 16, hops 0} (set when the
// session is installed), and every sealed datagram of that session - stream sends and resends, stream
// control, single subprotocol messages, the blob request, heartbeats - leaves as that header followed
// by the packet, to the path's `via_addr` (the relay). A direct session's datagrams leave unchanged.
//
// The send paths call `outbound` on the datagram at the point where it leaves (or `send_sealed`, which
// does both), with the address they already take from the peer's path.

#include <cstddef>
#include <memory>

#include "base/bytes.hpp"
#include "platform/error.hpp"
#include "platform/net.hpp"
#include "runtime/runtime.hpp"
#include "zere/wire/route_header.hpp"

namespace qel::zere {
class Session;
class Transport;
}  // namespace qel::zere

namespace qel::zere::relay {

// `datagram` as it goes on the wire for the peer of `session`.
Bytes outbound(const Session& session, Bytes datagram);

// Whether datagrams of `session` leave inside a route header.
bool is_relayed(const Session& session) noexcept;

// outbound(), then one send to `to`.
rt::Task<platform::OsResult<size_t>> send_sealed(Transport& transport, const Session& session, Bytes datagram,
                                                 platform::SocketAddr to);

}  // namespace qel::zere::relay
