#include "compute/registry.hpp"

#include <fmt/format.h>

namespace qel::compute {

// Each registry draws its own hash keys (OriginHash's KeyedHash).
DaemonRegistry::DaemonRegistry() : hosts_(default_shard_count()) {}

HostHandle DaemonRegistry::lookup(uint64_t origin) const { return hosts_.get(origin).value_or(nullptr); }

std::vector<uint64_t> DaemonRegistry::origins() const {
    std::vector<uint64_t> out;
    hosts_.for_each([&](uint64_t o, const HostHandle&) { out.push_back(o); });
    return out;
}

std::string DaemonRegistry::try_name(const HostHandle& cell) {
    std::unique_lock lock(cell->mutex, std::try_to_lock);
    if (!lock.owns_lock()) return {};
    return cell->host.name();
}

void DaemonRegistry::emit(DaemonLifecycleEvent::Kind kind, uint64_t origin, std::string name) const {
    std::shared_lock lock(sink_mu_);
    if (!sink_) return;
    sink_->on_event(DaemonLifecycleEvent{kind, origin, std::chrono::steady_clock::now(), std::move(name)});
}

Result<void, DaemonError> DaemonRegistry::register_host(DaemonHost host) {
    const uint64_t origin = host.origin_hash();
    std::string name = host.name();  // the host is not shared yet
    auto cell = std::make_shared<HostCell>(std::move(host));
    if (!hosts_.try_emplace(origin, cell))
        return std::unexpected(DaemonError::process_failed(fmt::format("daemon {:#x} already registered", origin)));
    emit(DaemonLifecycleEvent::Kind::Registered, origin, std::move(name));
    return {};
}

void DaemonRegistry::register_or_replace(DaemonHost host) {
    const uint64_t origin = host.origin_hash();
    std::string name = host.name();
    auto cell = std::make_shared<HostCell>(std::move(host));
    HostHandle replaced;
    hosts_.update_or_insert(
        origin, [] { return HostHandle(); }, [&](HostHandle& slot) { replaced = std::exchange(slot, cell); });
    if (replaced) {
        emit(DaemonLifecycleEvent::Kind::Unregistered, origin, try_name(replaced));
        replaced.reset();
    }
    emit(DaemonLifecycleEvent::Kind::Registered, origin, std::move(name));
}

Result<void, DaemonError> DaemonRegistry::unregister(uint64_t origin) {
    auto removed = hosts_.erase(origin);
    if (!removed || !*removed) return std::unexpected(DaemonError::not_found(origin));
    emit(DaemonLifecycleEvent::Kind::Unregistered, origin, try_name(*removed));
    return {};
}

std::optional<zere::EntityKeypair> DaemonRegistry::keypair_of(uint64_t origin) const {
    HostHandle first = lookup(origin);
    if (!first) return std::nullopt;
    std::lock_guard lock(first->mutex);
    if (lookup(origin) != first) return std::nullopt;
    // A copy recomputes the derived values from the public key.
    const auto& kp = first->host.keypair();
    if (auto seed = kp.try_secret_bytes()) return zere::EntityKeypair::from_seed(*seed);
    return zere::EntityKeypair::public_only(kp.entity_id());
}

Result<std::optional<StateSnapshot>, DaemonError> DaemonRegistry::snapshot(uint64_t origin) {
    return with_host(origin, [](DaemonHost& h) { return h.take_snapshot(); });
}

Result<std::vector<CausalEvent>, DaemonError> DaemonRegistry::deliver(uint64_t origin, const CausalEvent& event) {
    auto r = with_host(origin, [&](DaemonHost& h) { return h.process_event(event); });
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(*r);
}

void DaemonRegistry::set_sink(std::shared_ptr<LifecycleSink> sink) {
    std::unique_lock lock(sink_mu_);
    sink_ = std::move(sink);
}

ObserverSubscription& ObserverSubscription::operator=(ObserverSubscription&& o) noexcept {
    if (this != &o) {
        reset();
        registry_ = std::move(o.registry_);
        origin_ = o.origin_;
        id_ = o.id_;
        o.registry_.reset();
    }
    return *this;
}

void ObserverSubscription::reset() noexcept {
    if (auto r = registry_.lock()) r->unobserve(origin_, id_);
    registry_.reset();
}

ObserverSubscription EventObserverRegistry::observe(uint64_t origin, EventCallback callback) {
    const uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
    auto cb = std::make_shared<const EventCallback>(std::move(callback));
    {
        std::lock_guard lock(mu_);
        lists_[origin].emplace_back(id, std::move(cb));
    }
    return ObserverSubscription(weak_from_this(), origin, id);
}

void EventObserverRegistry::unobserve(uint64_t origin, uint64_t id) {
    // Callbacks are destroyed after the mutex is released: a callback's captures may drop subscriptions.
    std::vector<std::shared_ptr<const EventCallback>> dropped;
    std::lock_guard lock(mu_);
    auto it = lists_.find(origin);
    if (it == lists_.end()) return;
    auto& list = it->second;
    for (auto& e : list)
        if (e.first == id) dropped.push_back(std::move(e.second));
    std::erase_if(list, [&](const auto& e) { return e.first == id; });
    if (list.empty()) lists_.erase(it);
}

void EventObserverRegistry::notify(uint64_t origin, const CausalEvent& event) const {
    std::vector<std::shared_ptr<const EventCallback>> callbacks;
    {
        std::lock_guard lock(mu_);
        auto it = lists_.find(origin);
        if (it == lists_.end()) return;
        callbacks.reserve(it->second.size());
        for (const auto& [id, cb] : it->second) callbacks.push_back(cb);
    }
    for (const auto& cb : callbacks) (*cb)(event);
}

size_t EventObserverRegistry::origin_count() const {
    std::lock_guard lock(mu_);
    return lists_.size();
}

size_t EventObserverRegistry::callback_count(uint64_t origin) const {
    std::lock_guard lock(mu_);
    auto it = lists_.find(origin);
    return it == lists_.end() ? 0 : it->second.size();
}

}  // namespace qel::compute
