#include "zere/rpc/client/reply_subscription.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "base/xxh3.hpp"
#include "zere/channel/membership_msg.hpp"
#include "zere/node/channel_name.hpp"
#include "zere/rpc/client/client_tables.hpp"
#include "zere/rpc/client/open_session.hpp"

namespace qel::zere::rpc {

std::optional<uint64_t> ReplySubscriptionRegistry::marker_of(uint64_t target, uint64_t service_hash,
                                                             std::string_view service) const {
    auto hit = map_.with(Key{target, service_hash}, [&](const ReplySubscription& s) -> std::optional<uint64_t> {
        if (!s.service || *s.service != service) return std::nullopt;
        return s.session_marker;
    });
    return hit.value_or(std::nullopt);
}

void ReplySubscriptionRegistry::insert(uint64_t target, uint64_t service_hash, std::string_view service,
                                       uint64_t marker) {
    map_.insert_or_assign(Key{target, service_hash},
                          ReplySubscription{std::make_shared<const std::string>(service), marker});
}

bool ReplySubscriptionRegistry::remove_if_marker(uint64_t target, uint64_t service_hash, uint64_t marker) {
    return map_
        .erase_if_match(Key{target, service_hash},
                        [&](const ReplySubscription& s) { return s.session_marker == marker; })
        .has_value();
}

bool ReannounceState::claim(uint64_t target, uint64_t now_ns) {
    if (targets_.contains(target)) return false;
    {
        std::lock_guard lock(mu_);
        const bool within = now_ns <= window_start_ns_ || now_ns - window_start_ns_ < kWindowNs;
        if (within) {
            if (count_ >= kMaxPerWindow) return false;
        } else {
            window_start_ns_ = now_ns;
            count_ = 0;
        }
        ++count_;
    }
    if (targets_.try_emplace(target, true)) return true;
    // Another claim for the same target won meanwhile.
    std::lock_guard lock(mu_);
    if (count_ > 0) --count_;
    return false;
}

void ReannounceState::release(uint64_t target) {
    if (!targets_.erase(target)) return;
    std::lock_guard lock(mu_);
    if (count_ > 0) --count_;
}

namespace {

// What each refusal of the reply-channel subscription tells the caller. The target answers every call
// of a service it serves on that service's reply channel, so a channel it does not know is a service it
// does not serve; the identity text is for the refusal that is about this node's identity alone.
std::string refusal_text(channel::AckReason reason, uint64_t target, std::string_view service) {
    switch (reason) {
        case channel::AckReason::UnknownChannel:
            return fmt::format("the peer does not serve `{}`: {:#x} refused the call's reply channel (UnknownChannel)",
                               service, target);
        case channel::AckReason::RateLimited:
            return fmt::format(
                "{:#x} rate limited this node's channel subscriptions (RateLimited); the call to `{}` "
                "was not sent, retry later",
                target, service);
        case channel::AckReason::TooManyChannels:
            return fmt::format(
                "{:#x} holds as many channel subscriptions of this node as it allows (TooManyChannels); "
                "the call to `{}` was not sent",
                target, service);
        case channel::AckReason::Unauthorized: break;
    }
    // Unauthorized: the identity text of subscribe_rejected below.
    return {};
}

RpcError subscribe_rejected(uint64_t target, const std::string& error_text) {
    return RpcError::no_route(
        fmt::format("reply-channel subscribe rejected by {:#x} ({}). The reply channel is bound to this node's "
                    "announced identity; if this persists, the target has not pinned our EntityId (no "
                    "signature-verified direct capability announcement has been received from us).",
                    target, error_text),
        target);
}

}  // namespace

rt::Task<Result<void, RpcError>> ensure_reply_subscription(std::shared_ptr<ClientTables> tables,
                                                           std::shared_ptr<const SubscriptionPorts> ports,
                                                           std::shared_ptr<rt::NodeClock> clock, uint64_t target,
                                                           std::string service,
                                                           std::shared_ptr<const std::string> reply_name,
                                                           uint64_t reply_hash, std::optional<uint64_t> deadline_ns) {
    const uint64_t service_hash = xxh3_64(std::string_view(service));
    // A deadline already passed leaves the exchange its own bounds, as the request still goes once.
    const uint64_t start = clock->monotonic_ns();
    if (deadline_ns && (*deadline_ns <= start || *deadline_ns == std::numeric_limits<uint64_t>::max()))
        deadline_ns.reset();
    auto expired = [&] { return deadline_ns && clock->monotonic_ns() >= *deadline_ns; };
    if (ports->own_node_id != 0 && target == ports->own_node_id) {
        if (ports->install_handler) ports->install_handler(reply_hash);
        co_return Result<void, RpcError>{};
    }
    // A pair stored under an earlier session is stale (see the header) and is subscribed again in its
    // own place, so it does not count against the cap.
    const auto stored = tables->subscriptions.marker_of(target, service_hash, service);
    if (stored && *stored == ports->session_marker(target)) co_return Result<void, RpcError>{};
    if (!stored && tables->subscriptions.size() >= ReplySubscriptionRegistry::kCapacity)
        co_return std::unexpected(RpcError::no_route(
            fmt::format("reply-subscription registry at cap ({} entries); refusing new (target={:#x}, service={}). "
                        "Caller should reuse an existing target+service pair or shrink the active set.",
                        ReplySubscriptionRegistry::kCapacity, target, service),
            target));

    auto channel_name = channel::ChannelName::make(*reply_name);
    if (!channel_name)  // the record was validated when it was built
        co_return std::unexpected(subscribe_rejected(target, channel_name.error().to_string()));

    // No session with the target: one is opened through the node's routes, or the call fails at once
    // with a text that names the missing session (not the target's view of this node's identity).
    if (ports->session_marker(target) == 0) {
        Result<void, std::string> opened = std::unexpected(std::string("this node opens no sessions for calls"));
        if (ports->open_session) {
            // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
            auto opening = ports->open_session(target, deadline_ns);
            opened = co_await std::move(opening);
        }
        if (!opened && expired()) {
            const uint64_t now = clock->monotonic_ns();
            co_return std::unexpected(RpcError::timeout(now > start ? (now - start) / 1'000'000 : 0));
        }
        if (!opened) co_return std::unexpected(RpcError::no_route(no_session_text(target, opened.error()), target));
    }

    // Before the first membership exchange, so the target holds this node's announcement before any
    // request frame of the call arrives.
    if (ports->introduce) (void)co_await ports->introduce(target);

    // A subscribe that a session change overtook goes again on the new session, at most this often.
    constexpr int kSubscribeRounds = 3;
    for (int round = 0;; ++round) {
        uint64_t marker = 0;
        bool accepted = false;
        std::string last_error;
        std::optional<channel::AckReason> refused;
        for (int attempt = 0; attempt < 3; ++attempt) {
            marker = ports->session_marker(target);
            tables->membership_exchanges.fetch_add(1, std::memory_order_relaxed);
            auto reply = co_await ports->request_membership(target, *channel_name, deadline_ns);
            bool unauthorized = false;
            if (reply && reply->accepted) {
                accepted = true;
                break;
            }
            if (reply) {
                last_error = channel::membership_rejected(reply->reason).to_string();
                unauthorized = reply->reason == channel::AckReason::Unauthorized;
                refused = reply->reason;
            } else {
                // The exchange failed because the node failed the target: that is the cause, not the
                // target's view of this node's identity.
                if (ports->peer_failure)
                    if (auto failed = ports->peer_failure(target))
                        co_return std::unexpected(RpcError::transport(std::move(*failed)));
                last_error = reply.error().to_string();
            }
            if (!unauthorized || attempt == 2 || expired()) break;
            if (ports->reannounce && tables->reannounce.claim(target, clock->monotonic_ns())) {
                auto announced = co_await ports->reannounce();
                if (!announced) tables->reannounce.release(target);
            }
            co_await clock->sleep(std::chrono::milliseconds(8 * (attempt + 1)));
        }
        if (!accepted && expired()) {
            const uint64_t now = clock->monotonic_ns();
            co_return std::unexpected(RpcError::timeout(now > start ? (now - start) / 1'000'000 : 0));
        }
        if (!accepted && refused && *refused != channel::AckReason::Unauthorized)
            co_return std::unexpected(RpcError::no_route(refusal_text(*refused, target, service), target));
        // The session went while subscribing: that is the cause, not the target's view of this node.
        if (!accepted && ports->session_marker(target) == 0)
            co_return std::unexpected(RpcError::no_route(no_session_text(target, last_error), target));
        // The exchange went unanswered on a session another one has replaced since: again on the new one.
        if (!accepted && !refused && round < kSubscribeRounds - 1 && ports->session_marker(target) != marker &&
            !expired())
            continue;
        if (!accepted) co_return std::unexpected(subscribe_rejected(target, last_error));

        if (ports->install_handler) ports->install_handler(reply_hash);
        tables->subscriptions.insert(target, service_hash, service, marker);

        if (ports->session_marker(target) != marker) {
            tables->subscriptions.remove_if_marker(target, service_hash, marker);
            // Another session took the old one's place (a relayed pair that moved to a direct path, a
            // re-dial): what the target holds of the old one may be gone, so the subscribe goes again on
            // the new one while the call's time lasts.
            if (round < kSubscribeRounds - 1 && ports->session_marker(target) != 0 && !expired()) continue;
            co_return std::unexpected(RpcError::no_route(
                fmt::format("session with {:#x} failed while subscribing to the reply channel; the target dropped our "
                            "roster entry, so the subscribe did not survive. Retry \u2014 the next call re-subscribes.",
                            target),
                target));
        }
        co_return Result<void, RpcError>{};
    }
}

}  // namespace qel::zere::rpc
