#pragma once
// DaemonRegistry: the running daemons of one runtime, origin hash -> shared host cell (one DaemonHost
// behind a mutex). EventObserverRegistry: callbacks watching the events delivered to a daemon.
//
// Stable access (the read-twice rule): look the origin up and copy the handle, lock the host's mutex,
// look it up again; when the entry is gone or is another cell now, unlock and fail with Stale. So a
// change lands on the host the registry holds at that moment, never on one that has left the table.
// Shard locks are held only to copy, insert or remove a handle; a host mutex is never waited for under a
// shard lock (a replaced or removed host is only tried, afterwards), so the two cannot deadlock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/keyed_hash.hpp"
#include "base/result.hpp"
#include "base/sharded_map.hpp"
#include "compute/daemon_host.hpp"
#include "compute/errors.hpp"
#include "compute/snapshot.hpp"

namespace qel::compute {

// One registry entry: the host and the mutex every operation on it holds. The registry's entry is one
// holder and every operation in progress another, so a host that leaves the table lives until the last
// operation on it ends.
struct HostCell {
    explicit HostCell(DaemonHost h) : host(std::move(h)) {}
    std::mutex mutex;
    DaemonHost host;
};
using HostHandle = std::shared_ptr<HostCell>;

struct DaemonLifecycleEvent {
    enum class Kind : uint8_t { Registered, Unregistered };
    Kind kind = Kind::Registered;
    uint64_t origin_hash = 0;
    std::chrono::steady_clock::time_point at;
    std::string name;  // empty when the host was busy at the time (names are read by try-lock)
};

class LifecycleSink {
public:
    virtual ~LifecycleSink() = default;
    virtual void on_event(DaemonLifecycleEvent event) = 0;
};

class DaemonRegistry {
public:
    DaemonRegistry();
    DaemonRegistry(const DaemonRegistry&) = delete;
    DaemonRegistry& operator=(const DaemonRegistry&) = delete;

    // Inserts under the host's origin hash; an origin already present gives ProcessFailed("daemon {:#x}
    // already registered"), drops the new host and emits nothing.
    Result<void, DaemonError> register_host(DaemonHost host);
    // Inserts, replacing any entry (Unregistered for the old one, then Registered).
    void register_or_replace(DaemonHost host);
    // NotFound when absent (no event).
    Result<void, DaemonError> unregister(uint64_t origin);

    HostHandle lookup(uint64_t origin) const;
    bool contains(uint64_t origin) const { return lookup(origin) != nullptr; }
    size_t size() const { return hosts_.size(); }
    std::vector<uint64_t> origins() const;

    // `step(DaemonHost&)` under the read-twice rule: NotFound, Stale, or the step's result.
    template <class Step>
    auto with_host(uint64_t origin, Step&& step) -> Result<std::invoke_result_t<Step&, DaemonHost&>, DaemonError>;

    std::optional<zere::EntityKeypair> keypair_of(uint64_t origin) const;
    // Nothing for a stateless daemon.
    Result<std::optional<StateSnapshot>, DaemonError> snapshot(uint64_t origin);
    Result<std::vector<CausalEvent>, DaemonError> deliver(uint64_t origin, const CausalEvent& event);

    // Installs or replaces the sink (waits for notifications in progress); none to clear.
    void set_sink(std::shared_ptr<LifecycleSink> sink);

private:
    struct OriginHash {
        KeyedHash<uint64_t> h;
        size_t operator()(uint64_t v) const noexcept { return h(v); }
    };

    void emit(DaemonLifecycleEvent::Kind kind, uint64_t origin, std::string name) const;
    static std::string try_name(const HostHandle& cell);

    ShardedMap<uint64_t, HostHandle, OriginHash> hosts_;
    mutable std::shared_mutex sink_mu_;
    std::shared_ptr<LifecycleSink> sink_;
};

template <class Step>
auto DaemonRegistry::with_host(uint64_t origin, Step&& step)
    -> Result<std::invoke_result_t<Step&, DaemonHost&>, DaemonError> {
    using R = std::invoke_result_t<Step&, DaemonHost&>;
    HostHandle first = lookup(origin);
    if (!first) return std::unexpected(DaemonError::not_found(origin));
    std::lock_guard lock(first->mutex);
    HostHandle again = lookup(origin);
    if (again != first) return std::unexpected(DaemonError::stale(origin));
    if constexpr (std::is_void_v<R>) {
        step(first->host);
        return {};
    } else {
        return step(first->host);
    }
}

// A callback watching the events delivered to one origin.
using EventCallback = std::function<void(const CausalEvent&)>;

class EventObserverRegistry;

// The caller's handle on one observation; dropping it unregisters the callback. Does nothing once the
// registry is gone.
class ObserverSubscription {
public:
    ObserverSubscription() = default;
    ObserverSubscription(std::weak_ptr<EventObserverRegistry> registry, uint64_t origin, uint64_t id)
        : registry_(std::move(registry)), origin_(origin), id_(id) {}
    ObserverSubscription(const ObserverSubscription&) = delete;
    ObserverSubscription& operator=(const ObserverSubscription&) = delete;
    ObserverSubscription(ObserverSubscription&& o) noexcept { *this = std::move(o); }
    ObserverSubscription& operator=(ObserverSubscription&& o) noexcept;
    ~ObserverSubscription() { reset(); }

    // Unregisters now.
    void reset() noexcept;
    bool active() const noexcept { return !registry_.expired(); }
    uint64_t origin() const noexcept { return origin_; }
    uint64_t id() const noexcept { return id_; }

private:
    std::weak_ptr<EventObserverRegistry> registry_;
    uint64_t origin_ = 0;
    uint64_t id_ = 0;
};

class EventObserverRegistry : public std::enable_shared_from_this<EventObserverRegistry> {
public:
    static std::shared_ptr<EventObserverRegistry> create() {
        return std::shared_ptr<EventObserverRegistry>(new EventObserverRegistry());
    }

    ObserverSubscription observe(uint64_t origin, EventCallback callback);
    void unobserve(uint64_t origin, uint64_t id);
    // Copies the origin's callbacks (in registration order) under the mutex, then calls each without it.
    void notify(uint64_t origin, const CausalEvent& event) const;
    // Origins with at least one callback.
    size_t origin_count() const;
    size_t callback_count(uint64_t origin) const;

private:
    EventObserverRegistry() = default;

    mutable std::mutex mu_;
    std::unordered_map<uint64_t, std::vector<std::pair<uint64_t, std::shared_ptr<const EventCallback>>>> lists_;
    std::atomic<uint64_t> next_id_{1};
};

}  // namespace qel::compute
