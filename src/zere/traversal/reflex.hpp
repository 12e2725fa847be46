#pragma once
// The reflex probe: asks one connected peer from which address and port it sees this node's datagrams
// (one empty event on subprotocol 0x0D00; the peer's dispatcher answers with the 19-byte reflex reply
// and this node's dispatcher completes the pending probe).

#include <cstdint>
#include <memory>

#include "base/result.hpp"
#include "runtime/runtime.hpp"
#include "zere/traversal/component.hpp"

namespace qel::zere::traversal {

inline constexpr uint16_t kReflexSubprotocol = 0x0D00;

// Errors: peer-not-reachable (no address for the peer; nothing sent), transport (the send failed; the
// detail is its text), reflex-timeout (no reply within the probe time-out, or a newer probe to the same
// peer replaced this one). A probe removes its pending entry only while the entry is still its own.
rt::Task<Result<SocketAddr, TraversalError>> probe_reflex(std::shared_ptr<TraversalComponent> layer, uint64_t peer);

}  // namespace qel::zere::traversal
