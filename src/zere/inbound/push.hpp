#pragma once
// Sending a bus batch to a directly connected peer: the events go, packed as stream sends pack them
// (an event joins a packet while L + n + 4 < 8109), on the stream whose id is the batch's shard id, so
// that they land in the peer's inbound shard for that stream. No credit is charged: the bus has its
// own flow control and a batch is never half-sent for want of credit.
//
// Errors (AdapterError): an address with no direct session -> connection "unknown peer"; an event no
// packet can carry (4 + length above 8108) -> fatal, before any packet of the batch leaves; a socket
// error -> connection "send failed: <error>" (packets already sent stay sent). A peer whose path
// address is partitioned is skipped and reported sent. With the node's shutdown signal, a node that
// is shut down refuses at once (connection "node is shut down"): its socket and sessions serve nobody.

#include <memory>

#include "base/adapter_error.hpp"
#include "base/event_batch.hpp"
#include "base/result.hpp"
#include "runtime/runtime.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/streams/send.hpp"

namespace qel::zere::inbound {

rt::Task<Result<void, AdapterError>> push_to(streams::StreamSendContext ctx, SocketAddr addr,
                                             std::shared_ptr<const EventBatch> batch);
rt::Task<Result<void, AdapterError>> push_to(streams::StreamSendContext ctx, node::NodeShutdown shutdown,
                                             SocketAddr addr, std::shared_ptr<const EventBatch> batch);

}  // namespace qel::zere::inbound
