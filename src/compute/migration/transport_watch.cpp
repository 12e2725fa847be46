// The migration transport's watch of its peers (their failures, told by the node's failure board as
// they happen; the peer table looked at by the watcher), the settling messages kept for peers without
// a session, and the watcher task.

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "compute/migration/transport.hpp"
#include "compute/migration/transport_parts.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/peer_failures.hpp"
#include "zere/peers/peers.hpp"

namespace qel::compute::migration {

using detail::head_of;
using detail::session_of;

void MigrationTransport::watch_node(uint64_t node) {
    std::lock_guard lock(failed_mutex_);
    ++watched_[node].count;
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

void MigrationTransport::on_peer_failed(uint64_t node, const std::string& cause) {
    if (stopped_.load(std::memory_order_acquire)) return;
    const bool involved = handler_->involved_nodes().contains(node);
    {
        std::lock_guard lock(failed_mutex_);
        if (!involved && !watched_.contains(node)) return;
    }
    judge(node, involved, true, cause);
}

void MigrationTransport::check_liveness() {
    const std::set<uint64_t> involved = handler_->involved_nodes();
    std::set<uint64_t> nodes = involved;
    {
        std::lock_guard lock(failed_mutex_);
        for (const auto& [n, w] : watched_) nodes.insert(n);
    }
    const auto& states = node_->peers()->peer_failures;
    for (uint64_t n : nodes) {
        // Failures and evictions were reported when they came (the record's listeners); this look
        // finds a peer heard again (it may fail anew) and one never connected, which has no event.
        std::optional<std::string> cause = states->failure_of(n);
        const bool failed = cause || !node_->peers()->peers->contains(n);
        judge(n, involved.contains(n), failed, std::move(cause));
    }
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

void MigrationTransport::resend_kept() {
    const uint64_t now = node_->clock()->monotonic_ns();
    std::vector<std::pair<uint64_t, std::deque<Kept>>> ready;
    size_t dropped = 0;
    {
        std::lock_guard lock(kept_mutex_);
        for (auto it = kept_.begin(); it != kept_.end();) {
            auto& list = it->second;
            while (!list.empty() && now - std::min(now, list.front().since_ns) >= kKeptMaxAgeNs) {
                list.pop_front();
                ++dropped;
            }
            if (!list.empty() && session_of(*node_, it->first)) {
                ready.emplace_back(it->first, std::move(list));
                list.clear();
            }
            it = list.empty() ? kept_.erase(it) : std::next(it);
        }
        kept_peers_.store(kept_.size(), std::memory_order_release);
    }
    counters_.kept_dropped.fetch_add(dropped, std::memory_order_relaxed);
    for (auto& [peer, list] : ready) {
        counters_.kept_sent.fetch_add(list.size(), std::memory_order_relaxed);
        for (auto& k : list) queue_remote(peer, std::move(k.bytes), std::nullopt, true);
    }
}

rt::Task<void> MigrationTransport::watch(std::weak_ptr<MigrationTransport> weak, std::shared_ptr<rt::NodeClock> clock) {
    for (;;) {
        co_await clock->sleep(std::chrono::nanoseconds(kWatchPeriodNs));
        auto self = weak.lock();
        if (!self || self->stopped_.load(std::memory_order_acquire)) co_return;
        self->dispatch(self->handler_->tick());
        self->check_liveness();
        self->resend_kept();
    }
}

}  // namespace qel::compute::migration
