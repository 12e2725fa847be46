#pragma once
// The traversal component's control sends: one message as the single event of a sealed packet whose
// header stream id is the subprotocol id, sequence from that stream's own counter.

#include <cstdint>
#include <memory>
#include <span>

#include "base/result.hpp"
#include "runtime/runtime.hpp"
#include "zere/traversal/component.hpp"
#include "zere/wire/session.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere::traversal {

// Seals `message` on `session` and sends it to `to`. Touches the stream's activity time; the
// session's last-send time on success. Errors: the builder's and the transport's texts.
rt::Task<Result<void, TextError>> send_on_session(std::shared_ptr<Transport> transport,
                                                  std::shared_ptr<Session> session, SocketAddr to,
                                                  uint16_t subprotocol_id, Bytes message);

// The node that `addr_index` maps `addr` to gets `message`, sealed on its session. Errors: "connection
// error: unknown peer" for an address no direct peer owns; "connection error: " and the send's text.
// Nothing is sent, and success reported, when the peer's path address is suppressed.
rt::Task<Result<void, TextError>> send_subprotocol_to(const TraversalComponent& layer, SocketAddr addr,
                                                      uint16_t subprotocol_id, Bytes message);

// One 0x0D01 message on the session of `to_node` from a task of its own; nothing when the node has
// no session. Send errors are dropped.
void spawn_rendezvous_send(const std::shared_ptr<TraversalComponent>& layer, uint64_t to_node,
                           const RendezvousMessage& message);

}  // namespace qel::zere::traversal
