#pragma once
// The reflex probes this node has sent and waits on, by peer: traversal registers each probe
// (zere/traversal/reflex.cpp) and the receive path completes it with the reflected address from the
// peer's 0x0D00 reply (zere/receive/dispatcher.cpp). The table is held by the receive component.

#include <cstdint>
#include <memory>

#include "platform/net.hpp"
#include "runtime/channel.hpp"
#include "zere/node/tables.hpp"

namespace qel::zere::traversal {

// The sending half of a one-shot reply; dropping it unsent wakes the waiter with no reply.
template <class T>
using Waiter = std::shared_ptr<rt::oneshot::Sender<T>>;

struct PendingReflexProbe {
    uint64_t word = 0;
    Waiter<platform::SocketAddr> waiter;
};

using PendingReflexProbes = node::NodeMap<uint64_t, PendingReflexProbe>;

}  // namespace qel::zere::traversal
