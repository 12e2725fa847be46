#pragma once
// Every per-node table of the calling side, in one record the node's rpc part holds from construction
// to release: the service channel cache, the reply-subscription registry, the re-announcement budget,
// the pending calls and the cancel-token registry.

#include <atomic>
#include <cstdint>
#include <memory>

#include "runtime/node_clock.hpp"
#include "zere/peers/peer_waits.hpp"
#include "zere/rpc/cancel.hpp"
#include "zere/rpc/client/channels.hpp"
#include "zere/rpc/client/default_deadlines.hpp"
#include "zere/rpc/client/pending_calls.hpp"
#include "zere/rpc/client/reply_subscription.hpp"

namespace qel::zere::rpc {

struct ClientTables {
    explicit ClientTables(std::shared_ptr<rt::NodeClock> clock = rt::system_node_clock())
        : reannounce(clock->monotonic_ns()),
          cancels(std::make_shared<CancelRegistry>(clock)),
          default_deadlines(std::make_shared<DefaultDeadlines>(clock, pending)) {}
    ClientTables(const ClientTables&) = delete;
    ClientTables& operator=(const ClientTables&) = delete;

    ServiceChannelCache channels;
    ReplySubscriptionRegistry subscriptions;
    ReannounceState reannounce;
    std::shared_ptr<PendingCalls> pending = std::make_shared<PendingCalls>();
    std::shared_ptr<CancelRegistry> cancels;
    // The reply subscriptions' exchanges in flight, by target: a peer's failure ends them.
    std::shared_ptr<peers::PeerWaits> peer_waits = std::make_shared<peers::PeerWaits>();
    // The one timer of the unary calls that wait under the node's default deadline.
    std::shared_ptr<DefaultDeadlines> default_deadlines;
    // Membership exchanges the reply subscription has started (diagnostics).
    std::atomic<uint64_t> membership_exchanges{0};
    // Set once the node's stream give-ups are watched for the pending calls (ZereRpc::build_core).
    std::atomic<bool> give_up_watch{false};
    std::atomic<bool> failure_watch{false};
};

}  // namespace qel::zere::rpc
