#pragma once
// The requesting side of channel membership: a node subscribes to (or unsubscribes from) a channel that
// another node publishes by sending that publisher a membership message on 0x0A00 and waiting for the
// Ack that echoes the request's random nonce.
//
// Pending requests live in MembershipAcks (nonce -> publisher and one-shot reply). An Ack is taken
// only from the publisher the request went to; an Ack from anyone else leaves the request waiting.
// The wait is bounded by `membership_ack_timeout` (5 s) on the node clock, counted from the end of
// the send. While no Ack came the request is sent again, the same bytes under the same nonce, first
// `kMembershipFirstResend` after the send and then at doubling intervals, never past the wait's end.
// The node's failure of the publisher ends the wait with the failure's text ("peer 0x...
// failed: ..."), and a request to a peer already failed fails at once with it; the liveness probe
// watches the publisher while the request waits. Every failure is the connection kind of
// AdapterError; a failed send passes its own error through. On a node that is shut down a request
// fails at once ("node is shut down"), and a shutdown ends a request that waits.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/adapter_error.hpp"
#include "base/keyed_hash.hpp"
#include "base/result.hpp"
#include "base/sharded_map.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "zere/channel/membership_msg.hpp"
#include "zere/identity/token.hpp"
#include "zere/node/channel_name.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/peers/peer_lives.hpp"
#include "zere/peers/subprotocol_send.hpp"

namespace qel::zere::channel {

// The first resend interval of a membership request that has no Ack yet; each later one doubles it.
inline constexpr std::chrono::milliseconds kMembershipFirstResend{250};

struct PendingMembership {
    uint64_t publisher = 0;
    std::shared_ptr<rt::oneshot::Sender<Ack>> reply;
};

class MembershipAcks {
public:
    // Registers a pending request; an older one under the same nonce is dropped (its waiter then sees
    // the reply channel closed).
    void insert(uint64_t nonce, PendingMembership pending) { map_.insert_or_assign(nonce, std::move(pending)); }
    std::optional<PendingMembership> remove(uint64_t nonce) { return map_.erase(nonce); }
    // Hands an Ack from `sender` to the request it answers: only when one is pending under the nonce
    // and was sent to `sender`. True when it was handed over.
    bool deliver(uint64_t sender, const Ack& ack);
    // Ends every request pending at `publisher`: its waiter sees the reply channel closed, and reads
    // the node's failure of the peer.
    void fail_publisher(uint64_t publisher);
    // Makes the node's failures of peers end the requests pending at them; once per table.
    static void follow_failures(const std::shared_ptr<MembershipAcks>& acks, peers::PeerLives& board);
    size_t size() const { return map_.size(); }
    bool contains(uint64_t nonce) const { return map_.contains(nonce); }
    // The nonces now pending (any order).
    std::vector<uint64_t> nonces() const {
        std::vector<uint64_t> out;
        map_.for_each([&](const uint64_t& n, const PendingMembership&) { out.push_back(n); });
        return out;
    }

private:
    ShardedMap<uint64_t, PendingMembership, KeyedHash<uint64_t>> map_;
    std::atomic<bool> following_{false};
};

struct SubscribeRequest {
    ChannelName channel;
    std::vector<uint8_t> token_chain;  // empty: no token
    std::optional<std::string> queue_group;
};
struct UnsubscribeRequest {
    ChannelName channel;
};
using MembershipRequest = std::variant<SubscribeRequest, UnsubscribeRequest>;

// The publisher's answer: accepted, or refused with its optional reason.
struct MembershipReply {
    bool accepted = false;
    std::optional<AckReason> reason;
};

// What the client uses of the node.
struct MembershipClientContext {
    node::SubprotocolSendContext send;
    std::shared_ptr<MembershipAcks> acks;
    std::chrono::nanoseconds ack_timeout = std::chrono::seconds(5);
    // The node's shutdown signal; none: the client runs apart from any node's lifecycle.
    std::optional<node::NodeShutdown> shutdown;
    // A caller's deadline (monotonic ns) that ends the wait for the Ack when it comes before the
    // time-out; the request then fails with "membership ack: deadline passed for channel …".
    std::optional<uint64_t> deadline_ns;
};

// Sends the request and waits for the publisher's answer. Errors: "node is shut down", "no session to publisher 0x…",
// "queue group name too long (N > 255)", "token chain too long (N > 65535)", "membership ack channel
// closed", "membership ack timeout (5s) for channel …", or the send's own error.
rt::Task<Result<MembershipReply, AdapterError>> request_membership(MembershipClientContext ctx, uint64_t publisher,
                                                                   MembershipRequest request);
// The same with a refusal turned into the error of `membership_rejected` ("membership request
// rejected: Some(Unauthorized)", or "None", its reason in `membership_refusal`).
rt::Task<Result<void, AdapterError>> request_membership_async(MembershipClientContext ctx, uint64_t publisher,
                                                              MembershipRequest request);
// Subscribes with a chain of exactly one link (a 170-byte token field).
rt::Task<Result<void, AdapterError>> subscribe_channel_with_token(MembershipClientContext ctx, uint64_t publisher,
                                                                  ChannelName channel, const PermissionToken& token);

// One channel subscription of a daemon, replayed after the daemon moved.
struct ChannelBinding {
    uint64_t publisher = 0;
    ChannelName channel;
    std::optional<std::vector<uint8_t>> token;  // a 169-byte token, or anything else (then no token)
};
// Subscribes each binding in order; a failure is written to standard error as "channel re-bind replay
// failed: daemon=0x… channel=… publisher=0x… error=…" and the replay goes on.
rt::Task<void> replay_channel_rebinds(MembershipClientContext ctx, uint64_t daemon_id,
                                      std::vector<ChannelBinding> bindings);

// "5s", "250ms", "1.5s": the duration as the membership texts print it.
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace qel::zere::channel
