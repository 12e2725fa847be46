#pragma once
// The event bus: producers ingest events (JSON or raw bytes) into per-shard rings; per-shard tasks
// batch them out to one adapter; consumers poll every shard through the adapter and get one merged
// page with a composite cursor. Build it with EventBus::create on a runtime; end it with shutdown.
//
// Ingest runs on the producer's own thread and never waits on the runtime. create, flush, poll and
// shutdown are tasks that run on the bus's runtime (the one create ran on).

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/result.hpp"
#include "bus/adapter/adapter.hpp"
#include "bus/config.hpp"
#include "bus/consumer/merge.hpp"
#include "bus/shard/manager.hpp"
#include "bus/shard/mapper.hpp"
#include "bus/shard/shard.hpp"
#include "bus/stats.hpp"
#include "bus/tasks.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"

namespace qel::bus {

// The text a second shutdown caller gets when the first one has not finished within 10 s.
inline constexpr const char* kShutdownInProgressText =
    "shutdown_via_ref: another caller is mid-shutdown; deadline elapsed before shutdown_completed flipped. "
    "The bus IS shutting down; poll is_shutdown_completed() if you need a hard barrier.";

class alignas(128) EventBus {
public:
    // Builds the adapter, validates the configuration, initialises the adapter under adapter_timeout,
    // creates the shards and resolves the producer nonce. A shard's drain and batch tasks run on the
    // runtime that runs this task, from the push that finds the shard without tasks until the shard
    // has been idle for a while (kIdleRunEndsAfter): an idle shard holds no task.
    static rt::Task<Result<std::shared_ptr<EventBus>, AdapterError>> create(EventBusConfig config);
    // create() with an adapter that the caller built (tests, embedders with their own back end); the
    // configuration's adapter choice is ignored.
    static rt::Task<Result<std::shared_ptr<EventBus>, AdapterError>> create_with_adapter(
        EventBusConfig config, std::shared_ptr<Adapter> adapter);

    // Releasing the last owner stops ingest, lets the drain tasks finish, and counts the events still
    // held in the rings as dropped (unless a shutdown completed).
    ~EventBus();
    EventBus(const EventBus&) = delete;
    EventBus& operator=(const EventBus&) = delete;

    Result<IngestResult, IngestError> ingest(const nlohmann::json& value);
    Result<IngestResult, IngestError> ingest_raw(RawEvent event);
    // Returns how many events were stored; the others are counted in events_dropped.
    uint64_t ingest_batch(std::vector<RawEvent> events);

    rt::Task<Result<ConsumeResponse, ConsumerError>> poll(ConsumeRequest request) const;
    // Waits (bounded) for the rings to empty and the deliveries to catch up, then flushes the adapter.
    rt::Task<AdapterResult> flush() const;

    // Stops the bus; safe from several holders at once (one performs it, the others wait up to 10 s).
    rt::Task<AdapterResult> shutdown_via_ref();
    // shutdown_via_ref, then drops this owner's reference.
    static rt::Task<AdapterResult> shutdown(std::shared_ptr<EventBus> bus);
    bool is_shutdown_completed() const noexcept { return shutdown_completed_.load(std::memory_order_acquire); }

    BusStatsSnapshot stats() const;
    // The counters themselves; they outlive the bus while someone holds them (the release of a bus
    // counts the events still in its rings into them).
    std::shared_ptr<const BusStats> shared_stats() const noexcept { return stats_; }
    uint16_t num_shards() const noexcept { return manager_->num_shards(); }
    uint64_t producer_nonce() const noexcept { return producer_nonce_; }
    const EventBusConfig& config() const noexcept { return config_; }
    const std::shared_ptr<Adapter>& adapter() const noexcept { return adapter_; }
    const ShardManager& shard_manager() const noexcept { return *manager_; }
    // Ingest calls under way on this bus.
    uint64_t in_flight() const noexcept;
    // Number of shard tasks alive (drain and batch tasks of the shards that have work or had it a
    // moment ago; 0 on an idle bus and after shutdown).
    size_t task_count() const;

    struct Private;
    EventBus(Private&&);

private:
    static std::shared_ptr<EventBus> assemble(Private&& p, const rt::RuntimeHandle& runtime);
    // Routes and pushes one event; a refused or unroutable event is counted in events_dropped.
    Result<IngestResult, IngestError> route_and_push(RawEvent& event);
    // After a push found the shard at `pos` without tasks (DrainWake::Start): starts its run.
    void start_run(size_t pos) const;
    // After a push found the drain task of the shard at `pos` parked: wakes it.
    void wake_drain(size_t pos) const;
    void after_push(size_t pos, Shard::DrainWake wake) const {
        if (wake == Shard::DrainWake::None) [[likely]]
            return;
        if (wake == Shard::DrainWake::Wake)
            wake_drain(pos);
        else
            start_run(pos);
    }
    // After a push without the lock found the shard's drain task not running: wakes or starts it.
    void wake_after_push(LockedShard& s, size_t pos) const;
    // Wakes every parked drain task (shutdown has begun: they do their final drain and end).
    void wake_drains() const;

    // Where each slot of the routing range sends an event: slot k of `count` takes the events whose
    // hash reduces to k. Built from one active-shard table (`source`; nullptr without scaling) and
    // the shard table, which is published once, when the bus is built: a push reads one entry instead
    // of walking from the mapper through both snapshots to the shard.
    struct Route {
        LockedShard* shard = nullptr;  // nullptr: the id names no shard of the table
        uint32_t pos = 0;              // its position in the shard table
        uint16_t id = 0;
    };
    struct Routes {
        const ActiveShards* source = nullptr;
        std::vector<Route> entries;
    };
    // The route of a hash, or nullptr when the active-shard table is empty. Routes follow the
    // active-shard table: a table published since they were built has routes built for it.
    const Route* route(uint64_t hash) const {
        const Routes* r = routes_.load(std::memory_order_acquire);
        if (active_ != nullptr) {
            const ActiveShards* now = active_->load();
            if (now != r->source) [[unlikely]]
                r = routes_for(now);
        }
        const size_t n = r->entries.size();
        if (n == 0) [[unlikely]]
            return nullptr;
        return &r->entries[mul_high(hash, n)];
    }
    const Routes* routes_for(const ActiveShards* active) const;

    mutable std::atomic<const Routes*> routes_{nullptr};
    const Snapshot<ActiveShards>* active_ = nullptr;  // the active-shard table under scaling
    mutable std::mutex routes_mu_;
    mutable std::vector<std::unique_ptr<const Routes>> routes_kept_;  // every Routes built, kept to the end
    std::shared_ptr<Adapter> adapter_;
    std::atomic<std::shared_ptr<const ConsumerMerge>> consumer_;
    rt::RuntimeHandle runtime_;
    std::shared_ptr<const RunStarter> starter_;
    // The shard tasks alive (TaskToken). Each run's drain task holds the only sending end of its batch
    // channel, so the channel closes when the drain task ends, and the drain task then wakes its batch
    // task.
    std::shared_ptr<std::atomic<uint64_t>> live_tasks_ = std::make_shared<std::atomic<uint64_t>>(0);
    uint64_t producer_nonce_ = 1;
    std::shared_ptr<const ShardManager> manager_;
    std::shared_ptr<SharedFlag> shutdown_started_;
    std::shared_ptr<SharedFlag> ingest_quiesced_;
    std::shared_ptr<BusStats> stats_;
    EventBusConfig config_;
    std::atomic<bool> shutdown_completed_{false};
};

}  // namespace qel::bus
