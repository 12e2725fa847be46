#include "zere/traversal/classify.hpp"

#include <ifaddrs.h>
#include <sys/socket.h>

#include <algorithm>

#include "zere/connect/deadline.hpp"
#include "zere/traversal/reflex.hpp"

namespace qel::zere::traversal {

std::vector<SocketAddr> system_host_addresses() {
    std::vector<SocketAddr> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr) continue;
        const int family = i->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (auto a = SocketAddr::from_sockaddr(i->ifa_addr, len)) out.push_back(*a);
    }
    freeifaddrs(list);
    return out;
}

NatType classify_nat(const SocketAddr& local, std::span<const SocketAddr> obs, std::span<const SocketAddr> host) {
    if (obs.size() < 2) return NatType::Unknown;
    const bool open = std::any_of(obs.begin(), obs.end(), [&](const SocketAddr& o) {
        if (o.port() != local.port()) return false;
        if (local.is_unspecified())
            return std::any_of(host.begin(), host.end(), [&](const SocketAddr& h) { return same_host(h, o); });
        return same_host(local, o);
    });
    if (open) return NatType::Open;
    const uint16_t first = obs.front().port();
    if (std::all_of(obs.begin(), obs.end(), [&](const SocketAddr& o) { return o.port() == first; }))
        return NatType::Cone;
    return NatType::Symmetric;
}

void set_nat_type(TraversalComponent& layer, NatType type) {
    const auto code = static_cast<uint8_t>(type);
    if (layer.nat_class->exchange(code, std::memory_order_acq_rel) == code) return;
    const uint64_t now = layer.clock->monotonic_ns();
    layer.upgrade_states.retain([&](const uint64_t&, upgrade::UpgradeEntry& e) {
        e.failures = 0;
        e.done = false;
        e.next_attempt_ns = now;
        return true;
    });
}

void store_nat_classification(TraversalComponent& layer, NatType type, std::optional<SocketAddr> candidate,
                              size_t observations) {
    std::lock_guard lock(*layer.reflex_lock);
    if (layer.reflex_override_active->load(std::memory_order_acquire)) return;
    if (observations < 2 || !candidate) return;
    set_nat_type(layer, type);
    layer.reflex_addr->store(std::make_shared<const SocketAddr>(*candidate), std::memory_order_release);
}

namespace {

struct SweepGuard {
    std::atomic<bool>* flag;
    ~SweepGuard() { flag->store(false, std::memory_order_release); }
};

rt::Task<bool> join_all(std::vector<rt::JoinHandle<Result<SocketAddr, TraversalError>>> handles,
                        std::shared_ptr<std::vector<std::optional<SocketAddr>>> results) {
    for (size_t i = 0; i < handles.size(); ++i) {
        auto r = co_await handles[i].join();
        if (r && *r) (*results)[i] = **r;
    }
    co_return true;
}

}  // namespace

rt::Task<void> reclassify_nat(std::shared_ptr<TraversalComponent> layer) {
    if (layer->nat_sweep_running.exchange(true, std::memory_order_acq_rel)) co_return;
    SweepGuard guard{&layer->nat_sweep_running};
    if (layer->reflex_override_active->load(std::memory_order_acquire)) co_return;

    std::vector<uint64_t> chosen;
    layer->peers->peers->for_each([&](const uint64_t& id, const peers::PeerInfo& info) {
        if (chosen.size() < 2 && std::holds_alternative<peers::DirectPath>(info.path)) chosen.push_back(id);
    });
    if (chosen.size() < 2) co_return;
    const SocketAddr local = layer->local_addr();

    const uint64_t deadline =
        rt::NodeClock::deadline_after(layer->clock->monotonic_ns(), layer->settings.nat_classify_deadline);
    std::vector<rt::JoinHandle<Result<SocketAddr, TraversalError>>> handles;
    for (uint64_t peer : chosen) handles.push_back(rt::spawn(layer->runtime, probe_reflex(layer, peer)));
    std::vector<rt::JoinHandle<Result<SocketAddr, TraversalError>>> aborters = handles;
    auto results = std::make_shared<std::vector<std::optional<SocketAddr>>>(chosen.size());
    const auto finished =
        co_await connect::until_deadline(layer->clock, deadline, join_all(std::move(handles), results));
    if (!finished) {
        for (auto& h : aborters) h.abort();
        co_return;
    }

    std::vector<SocketAddr> observations;
    for (const auto& r : *results)
        if (r) observations.push_back(*r);
    std::optional<SocketAddr> candidate;
    if (!observations.empty()) candidate = observations.back();
    const auto host =
        observations.empty() || !local.is_unspecified() ? std::vector<SocketAddr>{} : layer->host_addresses();
    const NatType type = classify_nat(local, observations, host);
    store_nat_classification(*layer, type, candidate, observations.size());
}

void set_reflex_override(TraversalComponent& layer, const SocketAddr& addr) {
    std::lock_guard lock(*layer.reflex_lock);
    layer.reflex_addr->store(std::make_shared<const SocketAddr>(addr), std::memory_order_release);
    set_nat_type(layer, NatType::Open);
    layer.reflex_override_active->store(true, std::memory_order_release);
}

void clear_reflex_override(TraversalComponent& layer) {
    std::lock_guard lock(*layer.reflex_lock);
    if (!layer.reflex_override_active->exchange(false, std::memory_order_acq_rel)) return;
    layer.reflex_addr->store(nullptr, std::memory_order_release);
    set_nat_type(layer, NatType::Unknown);
}

}  // namespace qel::zere::traversal
