#include "zere/org/routing_handler.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "zere/authority/grant.hpp"
#include "zere/identity/node_id.hpp"

namespace qel::zere::org {

OrgRoutingEntries::OrgRoutingEntries(std::shared_ptr<OrgScopedIndex> index, OrgRouteMetric metric,
                                     std::shared_ptr<authority::OrgAuthorityView> view,
                                     std::shared_ptr<rt::NodeClock> clock, uint64_t own_node_id)
    : index_(std::move(index)),
      metric_(std::move(metric)),
      view_(std::move(view)),
      clock_(std::move(clock)),
      own_node_id_(own_node_id) {}

std::optional<uint64_t> OrgRoutingEntries::next_deadline() {
    std::lock_guard lock(mu_);
    if (deadlines_.empty()) return std::nullopt;
    return *deadlines_.begin();
}

bool OrgRoutingEntries::expire_due(uint64_t now_unix_secs) {
    std::lock_guard lock(mu_);
    bool changed = false;
    for (auto it = table_.begin(); it != table_.end();) {
        auto& providers = it->second;
        for (auto p = providers.begin(); p != providers.end();) {
            if (p->expires_at <= now_unix_secs) {
                deadlines_.erase(deadlines_.find(p->expires_at));
                p = providers.erase(p);
                changed = true;
            } else {
                ++p;
            }
        }
        it = providers.empty() ? table_.erase(it) : std::next(it);
    }
    return changed;
}

std::vector<OrgProvider> OrgRoutingEntries::compute(const CapabilityId& id, uint64_t now) const {
    std::map<uint64_t, OrgProvider> by_node;
    for (const OrgIndexEntry* e : index_->entries_with(id)) {
        if (e->expires_at <= now) continue;
        const uint64_t node = derive_node_id(std::span<const uint8_t, 32>(e->entity_id));
        if (node == own_node_id_) continue;
        const auto metric = metric_ ? metric_(node) : std::nullopt;
        if (!metric) continue;  // neither connected nor routed
        auto [it, fresh] = by_node.try_emplace(node, OrgProvider{node, e->entity_id, *metric, e->expires_at});
        // One announcer may be indexed under several audiences: it lives as long as its longest entry.
        if (!fresh) it->second.expires_at = std::max(it->second.expires_at, e->expires_at);
    }
    std::vector<OrgProvider> out;
    out.reserve(by_node.size());
    for (auto& [node, p] : by_node) out.push_back(p);
    std::stable_sort(out.begin(), out.end(), [](const OrgProvider& a, const OrgProvider& b) {
        return a.metric != b.metric ? a.metric < b.metric : a.node_id < b.node_id;
    });
    return out;
}

Result<OrgRoutingOutcome, OrgRoutingFatal> OrgRoutingEntries::process(OrgRoutingBatch batch, bool dirty) {
    const bool everything = dirty || batch.kind == OrgRoutingBatch::Kind::Resync;
    if (!everything && batch.kind == OrgRoutingBatch::Kind::Nothing) return OrgRoutingOutcome::Done;
    const authority::OrgAuthorityStamp stamp = view_ ? view_->resolve({}).stamp() : authority::OrgAuthorityStamp{};
    const uint64_t now = clock_->wall_secs();

    std::map<CapabilityId, std::vector<OrgProvider>> computed;
    {
        std::lock_guard lock(index_->index_mutex());
        if (everything) {
            std::set<CapabilityId> ids;
            index_->for_each(
                [&](const OrgIndexEntry& e) { ids.insert(e.capability_ids.begin(), e.capability_ids.end()); });
            for (const auto& id : ids) computed[id] = compute(id, now);
        } else {
            for (const auto& id : batch.changed) computed[id] = compute(id, now);
        }
    }

    // Kept only when the authority is still the one the computation ran under.
    std::optional<authority::OrgAuthorityGuard> guard = view_ ? view_->revalidate({}, stamp) : std::nullopt;
    if (view_ && !guard) return OrgRoutingOutcome::Retry;
    std::lock_guard lock(mu_);
    auto drop = [&](std::map<CapabilityId, std::vector<OrgProvider>>::iterator it) {
        for (const auto& p : it->second) deadlines_.erase(deadlines_.find(p.expires_at));
        return table_.erase(it);
    };
    if (everything) {
        table_.clear();
        deadlines_.clear();
    } else {
        for (const auto& id : batch.changed)
            if (auto it = table_.find(id); it != table_.end()) drop(it);
    }
    for (auto& [id, providers] : computed) {
        if (providers.empty()) continue;
        for (const auto& p : providers) deadlines_.insert(p.expires_at);
        table_[id] = std::move(providers);
    }
    return OrgRoutingOutcome::Done;
}

std::vector<OrgProvider> OrgRoutingEntries::providers(const CapabilityId& id) const {
    std::lock_guard lock(mu_);
    auto it = table_.find(id);
    return it == table_.end() ? std::vector<OrgProvider>{} : it->second;
}

size_t OrgRoutingEntries::entry_count() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& [id, providers] : table_) n += providers.size();
    return n;
}

std::vector<OrgProvider> find_org_providers(const OrgRoutingEntries& entries, std::string_view service_name) {
    return entries.providers(service_capability_id(service_name));
}

std::vector<OrgProvider> find_org_providers(const OrgRoutingEntries& entries, const CapabilityId& capability_id) {
    return entries.providers(capability_id);
}

namespace {

enum class ProducerWake : uint8_t { PeerView, Authority, PeerViewClosed, AuthorityClosed, Shutdown };

rt::Task<ProducerWake> producer_watch_branch(const rt::watch::Receiver<uint64_t>* rx, ProducerWake ok,
                                             ProducerWake closed) {
    auto changed = co_await rx->changed();
    co_return changed ? ok : closed;
}
rt::Task<ProducerWake> producer_shutdown_branch(rt::Notified armed) {
    co_await armed.wait();
    co_return ProducerWake::Shutdown;
}

}  // namespace

rt::Task<void> org_routing_producers(node::NodeShutdown shutdown, rt::watch::Receiver<uint64_t> peer_view,
                                     rt::watch::Receiver<uint64_t> authority, std::shared_ptr<OrgRoutingWork> work) {
    bool peers_open = true, authority_open = true;
    while (peers_open || authority_open) {
        rt::Notified armed = shutdown.notify()->notified();
        if (shutdown.is_set()) co_return;
        auto ex = co_await boost::asio::this_coro::executor;
        using Op = decltype(boost::asio::co_spawn(ex, std::declval<rt::Task<ProducerWake>>(), boost::asio::deferred));
        std::vector<Op> ops;
        if (peers_open)
            ops.push_back(boost::asio::co_spawn(
                ex, producer_watch_branch(&peer_view, ProducerWake::PeerView, ProducerWake::PeerViewClosed),
                boost::asio::deferred));
        if (authority_open)
            ops.push_back(boost::asio::co_spawn(
                ex, producer_watch_branch(&authority, ProducerWake::Authority, ProducerWake::AuthorityClosed),
                boost::asio::deferred));
        ops.push_back(boost::asio::co_spawn(ex, producer_shutdown_branch(armed), boost::asio::deferred));
        auto [order, failures, wakes] =
            co_await boost::asio::experimental::make_parallel_group(std::move(ops))
                .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
        const size_t first = order.at(0);
        if (failures[first]) std::rethrow_exception(failures[first]);
        switch (wakes[first]) {
            case ProducerWake::Shutdown: co_return;
            case ProducerWake::PeerViewClosed: peers_open = false; break;
            case ProducerWake::AuthorityClosed: authority_open = false; break;
            case ProducerWake::PeerView:
            case ProducerWake::Authority: work->request_resync(); break;
        }
    }
}

}  // namespace qel::zere::org
