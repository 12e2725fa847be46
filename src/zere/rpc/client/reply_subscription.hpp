#pragma once
// The reply subscription: before a node first calls a service on a target it subscribes its reply
// channel at the target, installs the handler that routes that channel's frames to its calls, and
// remembers the (target, service) pair so that later calls of any shape skip all of this.
//
// First the caller makes itself known to the target (SubscriptionPorts::introduce): a node takes channel
// frames only from peers whose signed announcement it holds, and a target without a channel registry
// admits the subscription whoever asks, so no refusal would tell a caller that has announced nothing
// that its requests are dropped there. The introduction's failure is dropped; the attempts follow.
//
// Up to three membership attempts. An Unauthorized refusal on the first two attempts may trigger one
// capability re-announcement towards the target (at most 8 per 10 s per node, once per target while it
// succeeded), then a pause of 8 ms, then 16 ms. The target's session marker is read before the exchange
// and again after the pair was stored: a session replaced meanwhile has dropped the subscription at the
// target, so the pair is withdrawn and the call fails (the next call subscribes again). For the same
// reason a stored pair counts only under the session it was made on: once the session with the target
// has been replaced (the target may have failed this node meanwhile and dropped its roster place, and a
// new session does not bring it back), the next call subscribes again over the stale pair.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/adapter_error.hpp"
#include "base/keyed_hash.hpp"
#include "base/result.hpp"
#include "base/sharded_map.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/channel/membership_client.hpp"
#include "zere/rpc_wire/error.hpp"

namespace qel::zere::rpc {

struct ReplySubscription {
    std::shared_ptr<const std::string> service;
    uint64_t session_marker = 0;
};

class ReplySubscriptionRegistry {
public:
    static constexpr std::size_t kCapacity = 1024;
    using Key = std::pair<uint64_t, uint64_t>;  // (target node id, XXH3-64 of the service name)

    // The session marker the pair was stored under, if the pair is stored.
    std::optional<uint64_t> marker_of(uint64_t target, uint64_t service_hash, std::string_view service) const;
    void insert(uint64_t target, uint64_t service_hash, std::string_view service, uint64_t marker);
    // Removes the pair only while its stored marker still equals `marker`.
    bool remove_if_marker(uint64_t target, uint64_t service_hash, uint64_t marker);
    std::size_t size() const { return map_.size(); }

private:
    ShardedMap<Key, ReplySubscription, KeyedHash<Key>> map_;
};

// The node's budget of capability re-announcements made on behalf of a subscription.
class ReannounceState {
public:
    static constexpr uint32_t kMaxPerWindow = 8;
    static constexpr uint64_t kWindowNs = 10'000'000'000ULL;

    explicit ReannounceState(uint64_t now_ns) : window_start_ns_(now_ns) {}

    // A slot for `target`: false when it already has one or the window's 8 claims are used.
    bool claim(uint64_t target, uint64_t now_ns);
    // Gives a failed re-announcement's slot back.
    void release(uint64_t target);
    bool holds(uint64_t target) const { return targets_.contains(target); }

private:
    ShardedMap<uint64_t, bool, KeyedHash<uint64_t>> targets_;
    std::mutex mu_;
    uint64_t window_start_ns_;
    uint32_t count_ = 0;
};

// What the subscription uses of the node. The membership exchange and the re-announcement are
// callables so that the node's own operations can be observed or stood in for in tests.
struct SubscriptionPorts {
    // `deadline_ns` (monotonic; none: the exchange's own 5 s) ends the wait for the Ack when sooner.
    using Membership = std::function<rt::Task<Result<channel::MembershipReply, AdapterError>>(
        uint64_t target, channel::ChannelName, std::optional<uint64_t> deadline_ns)>;
    using Reannounce = std::function<rt::Task<Result<void, AdapterError>>()>;
    using Introduce = std::function<rt::Task<Result<void, AdapterError>>(uint64_t target)>;
    using SessionMarker = std::function<uint64_t(uint64_t target)>;
    // Installs the reply-channel handler for the hash unless one is installed.
    using InstallHandler = std::function<void(uint64_t reply_hash)>;
    // The failure while the node holds `target` for failed.
    using PeerFailure = std::function<std::optional<AdapterError>(uint64_t target)>;
    // Opens a session with a target the node holds none with (open_session.hpp); the error is why not.
    using OpenSession =
        std::function<rt::Task<Result<void, std::string>>(uint64_t target, std::optional<uint64_t> deadline_ns)>;

    Membership request_membership;
    Reannounce reannounce;  // empty: no re-announcement
    Introduce introduce;    // empty: the caller is taken as known
    SessionMarker session_marker;
    InstallHandler install_handler;
    PeerFailure peer_failure;  // empty: peers are never held for failed
    OpenSession open_session;  // empty: a target without a session fails the call at once
    // This node's own id: a call to it is answered by its own handlers, so its reply channel needs
    // only the local handler, no membership exchange (0: none is known).
    uint64_t own_node_id = 0;
};

struct ClientTables;

// Succeeds at once for a known pair; otherwise subscribes. Errors are NoRoute naming the target,
// Timeout when `deadline_ns` (monotonic; none: the exchange's own bounds only) passes first (a call's
// deadline bounds its wait for the publisher's Ack too, and an unfinished subscription stores nothing),
// and Transport with the failure's text when the node fails the target during an exchange.
rt::Task<Result<void, RpcError>> ensure_reply_subscription(std::shared_ptr<ClientTables> tables,
                                                           std::shared_ptr<const SubscriptionPorts> ports,
                                                           std::shared_ptr<rt::NodeClock> clock, uint64_t target,
                                                           std::string service,
                                                           std::shared_ptr<const std::string> reply_name,
                                                           uint64_t reply_hash,
                                                           std::optional<uint64_t> deadline_ns = std::nullopt);

}  // namespace qel::zere::rpc
