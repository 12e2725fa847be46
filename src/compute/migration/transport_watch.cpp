// The migration transport's watch of its peers (their failures, evictions and returns, told by the
// node's record of peer states as they happen; the peer table looked at when a node begins to take
// part in a migration), the settling messages kept for peers without a session, and the handler's tick.

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "compute/migration/transport.hpp"
#include "compute/migration/transport_parts.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/peer_lives.hpp"
#include "zere/peers/peers.hpp"

namespace qel::compute::migration {

using detail::head_of;
using detail::session_of;

void MigrationTransport::watch_node(uint64_t node) {
    {
        std::lock_guard lock(failed_mutex_);
        ++watched_[node].count;
    }
    // Seen live now, or at the installation of its first session (on_peer_back).
    look_at(node);
}

void MigrationTransport::unwatch_node(uint64_t node) {
    std::lock_guard lock(failed_mutex_);
    auto it = watched_.find(node);
    if (it == watched_.end()) return;
    if (--it->second.count == 0) watched_.erase(it);
}

NodeFailureSubscription MigrationTransport::subscribe_node_failures(std::function<void(uint64_t node)> listener) {
    uint64_t id = 0;
    {
        std::lock_guard lock(failed_mutex_);
        id = ++next_listener_;
        failure_listeners_.emplace(id, std::move(listener));
    }
    std::weak_ptr<MigrationTransport> weak = weak_from_this();
    return std::shared_ptr<void>(nullptr, [weak, id](void*) {
        if (auto t = weak.lock()) {
            std::lock_guard lock(t->failed_mutex_);
            t->failure_listeners_.erase(id);
        }
    });
}

void MigrationTransport::on_peer_failed(const qel::PeerFailure& failure) {
    if (stopped_.load(std::memory_order_acquire)) return;
    const uint64_t node = failure.peer;
    const bool involved = handler_->involved_nodes().contains(node);
    {
        std::lock_guard lock(failed_mutex_);
        if (!involved && !watched_.contains(node)) return;
    }
    judge(node, involved, true, failure.text);
}

void MigrationTransport::on_peer_back(uint64_t peer) {
    if (stopped_.load(std::memory_order_acquire)) return;
    resend_kept(peer);
    look_at(peer);
}

void MigrationTransport::look_at(uint64_t n) {
    if (stopped_.load(std::memory_order_acquire)) return;
    const bool involved = handler_->involved_nodes().contains(n);
    {
        std::lock_guard lock(failed_mutex_);
        if (!involved && !watched_.contains(n)) return;
    }
    judge_now(n, involved);
}

void MigrationTransport::look_at_involved() {
    if (stopped_.load(std::memory_order_acquire)) return;
    for (uint64_t n : handler_->involved_nodes()) judge_now(n, true);
}

void MigrationTransport::judge_now(uint64_t n, bool involved) {
    // Whether the node failed is its record's to say (an evicted node keeps its failure there). A node
    // merely without a session (not connected yet, or between two sessions) has not failed: what is
    // sent to it is kept for its session, and it is not seen live either, so a watched node still
    // counts from its first session.
    std::optional<std::string> cause = node_->peers()->peer_lives->failure_of(n);
    if (!cause && !node_->peers()->peers->contains(n)) {
        std::lock_guard lock(failed_mutex_);
        reported_failed_.erase(n);
        return;
    }
    judge(n, involved, cause.has_value(), std::move(cause));
}

void MigrationTransport::judge(uint64_t n, bool involved, bool failed, std::optional<std::string> cause) {
    std::vector<std::function<void(uint64_t)>> listeners;
    {
        std::lock_guard lock(failed_mutex_);
        auto watch = watched_.find(n);
        // A node watched only, never seen live since: a failure of it is not news yet.
        if (!involved && watch != watched_.end() && !watch->second.seen) {
            if (failed) return;
            watch->second.seen = true;
        }
        if (!failed) {
            reported_failed_.erase(n);
            return;
        }
        if (!reported_failed_.insert(n).second) return;
        for (const auto& [id, l] : failure_listeners_) listeners.push_back(l);
    }
    counters_.failures_reported.fetch_add(1, std::memory_order_relaxed);
    dispatch(handler_->on_node_failure(n, cause ? std::string_view(*cause) : std::string_view()));
    for (auto& l : listeners) l(n);
}

void MigrationTransport::keep(uint64_t peer, Bytes bytes) {
    const uint64_t now = node_->clock()->monotonic_ns();
    size_t dropped = 0;
    {
        std::lock_guard lock(kept_mutex_);
        if (!kept_.contains(peer) && kept_.size() >= kMaxKeptPeers) {
            counters_.kept_dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        auto& list = kept_[peer];
        kept_peers_.store(kept_.size(), std::memory_order_release);
        while (list.size() >= kMaxKeptPerPeer) {
            list.pop_front();
            ++dropped;
        }
        list.push_back(Kept{std::move(bytes), now});
    }
    counters_.kept.fetch_add(1, std::memory_order_relaxed);
    counters_.kept_dropped.fetch_add(dropped, std::memory_order_relaxed);
    // Kept before the look: a session installed between the failed send and here finds it kept, or
    // this look finds the session.
    if (session_of(*node_, peer)) resend_kept(peer);
}

void MigrationTransport::forget_kept(uint64_t peer, const Bytes& message) {
    if (kept_peers_.load(std::memory_order_acquire) == 0) return;
    const auto head = head_of(message);
    if (!head) return;
    size_t dropped = 0;
    {
        std::lock_guard lock(kept_mutex_);
        auto it = kept_.find(peer);
        if (it == kept_.end()) return;
        dropped = std::erase_if(it->second, [&](const Kept& k) {
            const auto h = head_of(k.bytes);
            return h && h->origin == head->origin;
        });
        if (it->second.empty()) kept_.erase(it);
        kept_peers_.store(kept_.size(), std::memory_order_release);
    }
    counters_.kept_dropped.fetch_add(dropped, std::memory_order_relaxed);
}

void MigrationTransport::expire_kept() {
    if (kept_peers_.load(std::memory_order_acquire) == 0) return;
    const uint64_t now = node_->clock()->monotonic_ns();
    size_t dropped = 0;
    {
        std::lock_guard lock(kept_mutex_);
        for (auto it = kept_.begin(); it != kept_.end();) {
            auto& list = it->second;
            while (!list.empty() && now - std::min(now, list.front().since_ns) >= kKeptMaxAgeNs) {
                list.pop_front();
                ++dropped;
            }
            it = list.empty() ? kept_.erase(it) : std::next(it);
        }
        kept_peers_.store(kept_.size(), std::memory_order_release);
    }
    counters_.kept_dropped.fetch_add(dropped, std::memory_order_relaxed);
}

void MigrationTransport::resend_kept(uint64_t peer) {
    if (kept_peers_.load(std::memory_order_acquire) == 0) return;
    std::deque<Kept> ready;
    {
        std::lock_guard lock(kept_mutex_);
        auto it = kept_.find(peer);
        if (it == kept_.end() || !session_of(*node_, peer)) return;
        ready = std::move(it->second);
        kept_.erase(it);
        kept_peers_.store(kept_.size(), std::memory_order_release);
    }
    const uint64_t now = node_->clock()->monotonic_ns();
    size_t dropped = 0;
    for (auto& k : ready) {
        if (now - std::min(now, k.since_ns) >= kKeptMaxAgeNs) {
            ++dropped;
            continue;
        }
        counters_.kept_sent.fetch_add(1, std::memory_order_relaxed);
        queue_remote(peer, std::move(k.bytes), std::nullopt, true);
    }
    counters_.kept_dropped.fetch_add(dropped, std::memory_order_relaxed);
}

rt::Task<void> MigrationTransport::tick(std::weak_ptr<MigrationTransport> weak, std::shared_ptr<rt::NodeClock> clock) {
    for (;;) {
        co_await clock->sleep(std::chrono::nanoseconds(kTickPeriodNs));
        auto self = weak.lock();
        if (!self || self->stopped_.load(std::memory_order_acquire)) co_return;
        self->dispatch(self->handler_->tick());
        self->expire_kept();
    }
}

}  // namespace qel::compute::migration
