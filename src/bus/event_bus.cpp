#include "bus/event_bus.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "bus/adapter/factory.hpp"
#include "bus/in_flight.hpp"
#include "bus/producer_nonce.hpp"
#include "runtime/time.hpp"

namespace qel::bus {

namespace {
using SteadyClock = std::chrono::steady_clock;
namespace calls = in_flight;  // the member function in_flight() hides the namespace inside the class

}  // namespace

struct EventBus::Private {
    std::shared_ptr<Adapter> adapter;
    std::shared_ptr<const ShardManager> manager;
    std::shared_ptr<const ConsumerMerge> consumer;
    std::shared_ptr<SharedFlag> shutdown_started;
    std::shared_ptr<SharedFlag> ingest_quiesced;
    std::shared_ptr<BusStats> stats;
    uint64_t producer_nonce = 1;
    EventBusConfig config;
};

EventBus::EventBus(Private&& p)
    : adapter_(std::move(p.adapter)),
      consumer_(std::move(p.consumer)),
      producer_nonce_(p.producer_nonce),
      manager_(std::move(p.manager)),
      shutdown_started_(std::move(p.shutdown_started)),
      ingest_quiesced_(std::move(p.ingest_quiesced)),
      stats_(std::move(p.stats)),
      config_(std::move(p.config)) {}

rt::Task<Result<std::shared_ptr<EventBus>, AdapterError>> EventBus::create(EventBusConfig config) {
    auto adapter = build_adapter(config.adapter);
    if (!adapter) co_return std::unexpected(std::move(adapter.error()));
    co_return co_await create_with_adapter(std::move(config), std::move(*adapter));
}

rt::Task<Result<std::shared_ptr<EventBus>, AdapterError>> EventBus::create_with_adapter(
    EventBusConfig config, std::shared_ptr<Adapter> adapter) {
    if (auto v = config.validate(); !v)
        co_return std::unexpected(AdapterError::fatal("invalid configuration: " + v.error()));

    auto init = co_await adapter_call_within(config.adapter_timeout, adapter->init());
    if (!init) co_return std::unexpected(AdapterError::fatal("adapter init timed out"));
    if (!*init) co_return std::unexpected(std::move(init->error()));

    std::shared_ptr<const ShardManager> manager;
    if (config.scaling) {
        auto m = ShardManager::with_scaling(config.num_shards, config.ring_buffer_capacity, config.backpressure_mode,
                                            *config.scaling);
        if (!m) co_return std::unexpected(AdapterError::fatal(m.error().to_string()));
        manager = std::move(*m);
    } else {
        manager = ShardManager::create(config.num_shards, config.ring_buffer_capacity, config.backpressure_mode);
    }

    Private p;
    p.consumer = std::make_shared<const ConsumerMerge>(manager->shard_ids(), adapter);
    p.shutdown_started = std::make_shared<SharedFlag>();
    p.ingest_quiesced = std::make_shared<SharedFlag>();
    p.stats = std::make_shared<BusStats>();
    p.stats->events_ingested.attach(manager->table().counters);
    if (config.producer_nonce_path) {
        auto nonce = load_or_create_producer_nonce(*config.producer_nonce_path);
        if (!nonce)
            co_return std::unexpected(AdapterError::fatal("failed to load/create producer-nonce file at " +
                                                          config.producer_nonce_path->string() + ": " +
                                                          nonce.error().to_string()));
        p.producer_nonce = *nonce;
    } else {
        p.producer_nonce = process_producer_nonce();
    }

    auto runtime = rt::RuntimeHandle::current();
    if (!runtime) co_return std::unexpected(AdapterError::fatal("event bus construction must run on a runtime"));

    p.adapter = std::move(adapter);
    p.manager = std::move(manager);
    p.config = std::move(config);
    co_return assemble(std::move(p), *runtime);
}

// Kept out of the coroutine above. No task starts here: a shard's tasks start with its first push.
std::shared_ptr<EventBus> EventBus::assemble(Private&& p, const rt::RuntimeHandle& runtime) {
    auto bus = std::make_shared<EventBus>(std::move(p));
    bus->runtime_ = runtime;
    auto starter = std::make_shared<RunStarter>();
    BatchTaskArgs& args = starter->batch;
    args.batching = bus->config_.batching;
    args.adapter_timeout = bus->config_.adapter_timeout;
    args.adapter_max_retries = bus->config_.adapter_max_retries;
    args.producer_nonce = bus->producer_nonce_;
    args.adapter = bus->adapter_;
    args.stats = bus->stats_;
    args.manager = bus->manager_;
    starter->shutdown_started = bus->shutdown_started_;
    starter->ingest_quiesced = bus->ingest_quiesced_;
    bus->starter_ = std::move(starter);
    if (const ScalingState* scaling = bus->manager_->scaling()) bus->active_ = scaling->active_shards.get();
    (void)bus->routes_for(bus->active_ != nullptr ? bus->active_->load() : nullptr);
    return bus;
}

const EventBus::Routes* EventBus::routes_for(const ActiveShards* active) const {
    std::lock_guard lock(routes_mu_);
    if (const Routes* r = routes_.load(std::memory_order_acquire); r != nullptr && r->source == active) return r;
    const ShardManager& manager = *manager_;
    const ShardTable& table = manager.table();
    auto built = std::make_unique<Routes>();
    built->source = active;
    // The ids routing chooses from, in the mapper's order: the active-shard table under scaling, else
    // every shard id below the count.
    std::vector<uint16_t> ids;
    if (manager.scaling() != nullptr) {
        if (active != nullptr) ids = *active;
    } else {
        for (uint32_t k = 0; k < manager.num_shards(); ++k) ids.push_back(static_cast<uint16_t>(k));
    }
    built->entries.resize(ids.size());
    for (size_t k = 0; k < ids.size(); ++k) {
        Route& e = built->entries[k];
        e.id = ids[k];
        const size_t pos = manager.position(table, ids[k]);
        if (pos == ShardManager::kNoPosition) continue;
        e.shard = table.shards[pos].get();
        e.pos = static_cast<uint32_t>(pos);
    }
    const Routes* r = built.get();
    routes_kept_.push_back(std::move(built));
    routes_.store(r, std::memory_order_release);
    return r;
}

void EventBus::start_run(size_t pos) const {
    // A stopped runtime runs nothing more: the events stay in the ring (and count as dropped when the
    // bus is released).
    if (!runtime_.is_running()) return;
    // The producer only counts the run's tasks and hands the start to the runtime: spawning two tasks
    // here would cost the push several times what waking a parked drain task does.
    TaskToken batch_token(live_tasks_);
    TaskToken drain_token(live_tasks_);
    // The posted start holds the starter weakly: a runtime that stops before running it keeps the
    // handler queued, and a strong hold would keep the runtime (which the starter refers to) alive
    // through its own queue.
    boost::asio::post(runtime_.executor(),
                      [starter = std::weak_ptr<const RunStarter>(starter_), pos, batch_token = std::move(batch_token),
                       drain_token = std::move(drain_token)]() mutable {
        if (auto s = starter.lock()) s->start(pos, std::move(batch_token), std::move(drain_token));
    });
}

void EventBus::wake_drain(size_t pos) const {
    LockedShard& s = *manager_->table().shards[pos];
    std::optional<rt::Notify> wake;
    {
        std::lock_guard lock(s.mutex);
        wake = s.drain_wake;
    }
    if (wake) wake->notify_one();
}

void EventBus::wake_drains() const {
    for (const auto& s : manager_->table().shards) {
        std::optional<rt::Notify> wake;
        {
            std::lock_guard lock(s->mutex);
            if (s->shard.unpark()) wake = s->drain_wake;
        }
        if (wake) wake->notify_one();
    }
}

EventBus::~EventBus() {
    shutdown_started_->set();
    ingest_quiesced_->set();
    // Each drain task ends its final drain, which closes its batch channel and wakes its batch task.
    wake_drains();
    if (is_shutdown_completed()) return;
    uint64_t held = 0;
    for (const auto& s : manager_->table().shards) {
        std::lock_guard lock(s->mutex);
        held += s->shard.ring().len();
    }
    if (held != 0) stats_->events_dropped.add(held);
}

Result<IngestResult, IngestError> EventBus::route_and_push(RawEvent& event) {
    const Route* route = this->route(event.hash);
    if (route == nullptr || route->shard == nullptr) [[unlikely]] {
        stats_->events_dropped.add(1);
        return std::unexpected(IngestError::no_routable_shard());
    }
    LockedShard& s = *route->shard;
    const uint16_t id = route->id;
    const size_t pos = route->pos;
    // The push itself takes no lock: the shard's mutex is for a ring without clear room and for a
    // drain task that is not running.
    uint64_t ts = 0;
    if (s.shard.store_fast(event.bytes, ts)) [[likely]] {
        if (s.shard.drain_may_need_wake()) [[unlikely]]
            wake_after_push(s, pos);
        // The result is built only here, in the caller's slot, from whole values.
        return IngestResult{id, ts};
    }
    // No clear room: what the ring and the mode make of it.
    uint64_t evicted = 0;
    std::unique_lock lock(s.mutex);
    auto r = s.shard.push_locked(manager_->backpressure_mode(), id, std::move(event.bytes), &evicted);
    const Shard::DrainWake wake = s.shard.take_drain_wake();
    lock.unlock();
    after_push(pos, wake);
    // An event evicted to make room is lost: the bus counts it as well as the shard; so is a refused one.
    if (const uint64_t lost = evicted + (r ? 0 : 1); lost != 0) stats_->events_dropped.add(lost);
    return r;
}

void EventBus::wake_after_push(LockedShard& s, size_t pos) const {
    Shard::DrainWake wake = Shard::DrainWake::None;
    {
        std::lock_guard lock(s.mutex);
        wake = s.shard.take_drain_wake();
    }
    after_push(pos, wake);
}

Result<IngestResult, IngestError> EventBus::ingest_raw(RawEvent event) {
    // Counted as under way for the whole call (shutdown waits for it); it reads the shutdown flag
    // only after that mark is visible to shutdown.
    calls::Guard guard(this);
    if (shutdown_started_->get()) return std::unexpected(IngestError::shutting_down());
    // A stored event is counted in its shard (the bus's events_ingested sums them), a refused one by
    // route_and_push. Its result is returned as it stands, built in the caller's slot: a copy of it
    // here read back the halves just stored, and stalled every push on them.
    return route_and_push(event);
}

Result<IngestResult, IngestError> EventBus::ingest(const nlohmann::json& value) {
    calls::Guard guard(this);
    if (shutdown_started_->get()) return std::unexpected(IngestError::shutting_down());
    std::string text;
    text.reserve(128);
    try {
        text = json_write_compact(value);
    } catch (const std::exception& e) {
        stats_->events_dropped.add(1);
        return std::unexpected(IngestError::serialization(e.what()));
    }
    RawEvent event = RawEvent::make(Bytes::from_string(std::move(text)));
    // A stored event is counted in its shard (the bus's events_ingested sums them), a refused one by
    // route_and_push. Its result is returned as it stands, built in the caller's slot: a copy of it
    // here read back the halves just stored, and stalled every push on them.
    return route_and_push(event);
}

uint64_t EventBus::ingest_batch(std::vector<RawEvent> events) {
    calls::Guard guard(this);
    if (shutdown_started_->get() || events.empty()) return 0;

    const ShardTable& table = manager_->table();
    const size_t n = table.shards.size();
    const size_t b = events.size();
    struct Bucket {
        uint16_t shard_id = 0;
        std::vector<Bytes> items;
    };
    std::vector<Bucket> buckets(n);
    if (n != 0 && b >= n)
        for (auto& bucket : buckets) bucket.items.reserve(2 * (b / n));

    for (auto& e : events) {
        const Route* route = this->route(e.hash);
        if (route == nullptr || route->shard == nullptr) {
            e.bytes = Bytes();  // unroutable: released now, counted as dropped below
            continue;
        }
        Bucket& bucket = buckets[route->pos];
        if (bucket.items.empty()) bucket.shard_id = route->id;
        bucket.items.push_back(std::move(e.bytes));
    }
    events.clear();

    uint64_t stored = 0;
    uint64_t evicted = 0;
    const BackpressureMode mode = manager_->backpressure_mode();
    for (size_t i = 0; i < n; ++i) {
        Bucket& bucket = buckets[i];
        if (bucket.items.empty()) continue;
        LockedShard& s = *table.shards[i];
        // As many as the ring has clear room for go in with one step and no lock; the rest, with the
        // mutex held, one by one under the mode.
        const size_t fast = s.shard.store_run_fast(bucket.items, 0);
        stored += fast;
        if (fast == bucket.items.size()) {
            if (s.shard.drain_may_need_wake()) wake_after_push(s, i);
            continue;
        }
        Shard::DrainWake wake = Shard::DrainWake::None;
        {
            std::lock_guard lock(s.mutex);
            for (size_t k = fast; k < bucket.items.size(); ++k)
                if (s.shard.push_locked(mode, bucket.shard_id, std::move(bucket.items[k]), &evicted)) ++stored;
            wake = s.shard.take_drain_wake();
        }
        after_push(i, wake);
    }
    // Every event not stored (refused by its ring or without a routable shard) and every event evicted
    // to make room is a drop.
    const uint64_t dropped = (b - stored) + evicted;
    if (dropped != 0) stats_->events_dropped.add(dropped);
    return stored;
}

rt::Task<Result<ConsumeResponse, ConsumerError>> EventBus::poll(ConsumeRequest request) const {
    std::shared_ptr<const ConsumerMerge> merge = consumer_.load();
    co_return co_await merge->poll(std::move(request));
}

rt::Task<AdapterResult> EventBus::flush() const {
    // What each shard had accepted when the call began. A shard settles its events (delivered, or lost
    // and counted dropped) in the order it accepted them, so once its settled count reaches this mark,
    // every one of those events has met its fate.
    const ShardTable& table = manager_->table();
    const size_t n = table.counters.size();
    std::vector<uint64_t> accepted(n);
    for (size_t i = 0; i < n; ++i) accepted[i] = table.counters[i]->events_ingested();
    auto in_flight = [&] {
        uint64_t sum = 0;
        for (size_t i = 0; i < n; ++i) {
            const uint64_t settled = table.counters[i]->events_settled.load(std::memory_order_acquire);
            if (settled < accepted[i]) sum += accepted[i] - settled;
        }
        return sum;
    };

    // The wait is bounded by what one batch may take: max_delay to form it, then its whole delivery
    // budget (every attempt's adapter_timeout and the back-offs between them). When that runs out the
    // adapter is not keeping up, and the caller is told how much is still on its way. A doubling
    // sleep lets an idle bus return at once.
    int64_t bound_ns = config_.batching.max_delay.to_chrono().count();
    if (__builtin_add_overflow(bound_ns, delivery_budget(config_.adapter_timeout, config_.adapter_max_retries).count(),
                               &bound_ns))
        bound_ns = INT64_MAX;
    const auto deadline = deadline_after(std::chrono::nanoseconds(bound_ns));
    std::chrono::nanoseconds sleep = std::chrono::microseconds(100);
    for (;;) {
        const uint64_t waiting = in_flight();
        if (waiting == 0) break;
        if (SteadyClock::now() >= deadline)
            co_return std::unexpected(
                AdapterError::transient(fmt::format("flush timed out with {} events still in flight", waiting)));
        co_await rt::sleep(sleep);
        sleep = std::min<std::chrono::nanoseconds>(sleep * 2, std::chrono::milliseconds(10));
    }

    auto r = co_await adapter_call_within(config_.adapter_timeout, adapter_->flush());
    if (!r) co_return std::unexpected(AdapterError::fatal("adapter flush timed out"));
    co_return std::move(*r);
}

uint64_t EventBus::in_flight() const noexcept { return calls::count(this); }

size_t EventBus::task_count() const { return live_tasks_->load(std::memory_order_acquire); }

rt::Task<AdapterResult> EventBus::shutdown_via_ref() {
    // 1. Claim: exactly one caller performs the shutdown; the others wait for it.
    bool expected = false;
    if (!shutdown_started_->value.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) {
        const auto deadline = deadline_after(std::chrono::seconds(10));
        for (;;) {
            if (is_shutdown_completed()) co_return AdapterResult{};
            if (SteadyClock::now() >= deadline)
                co_return std::unexpected(AdapterError::transient(kShutdownInProgressText));
            co_await rt::sleep(std::chrono::milliseconds(1));
        }
    }
    // Every ingest from here on either sees the flag or is counted below.
    calls::shutdown_fence();
    // 2. Let the ingest calls under way finish (at most 5 s).
    bool in_flight_timed_out = false;
    uint64_t stuck_in_flight = 0;
    uint64_t ingested_then = 0;
    {
        const auto deadline = deadline_after(std::chrono::seconds(5));
        for (;;) {
            const uint64_t sum = in_flight();
            if (sum == 0) break;
            if (SteadyClock::now() >= deadline) {
                in_flight_timed_out = true;
                stuck_in_flight = sum;
                ingested_then = stats_->events_ingested.load();
                break;
            }
            co_await rt::sleep(std::chrono::milliseconds(1));
        }
    }

    // 3. Release the drain tasks into their final drain. Parked drain tasks are woken only now: woken
    // before, each would wait for this flag on a timer of its own. Shards without tasks (every shard of
    // an idle bus) have nothing to drain and nothing to wake.
    ingest_quiesced_->set();
    wake_drains();

    // 4-7. Wait for the shard tasks to end, all together. A batch channel closes only once its drain
    // task has ended (the drain's sender is the only one; the drain task wakes its batch task after
    // dropping it), so each batch task still delivers everything its drain task handed over.
    while (live_tasks_->load(std::memory_order_acquire) != 0) co_await rt::sleep(std::chrono::milliseconds(1));

    // 8. Flush the adapter; its outcome does not stop the shutdown.
    (void)co_await adapter_call_within(config_.adapter_timeout, adapter_->flush());

    // 9. Close the adapter, with a fresh bound.
    auto closed = co_await adapter_call_within(config_.adapter_timeout, adapter_->shutdown());
    if (!closed) co_return std::unexpected(AdapterError::fatal("adapter shutdown timed out"));

    // 10. Ingest calls that outlasted the wait and never stored their event are dropped.
    if (in_flight_timed_out) {
        const uint64_t now_ingested = stats_->events_ingested.load();
        const uint64_t gained = now_ingested > ingested_then ? now_ingested - ingested_then : 0;
        if (stuck_in_flight > gained) stats_->events_dropped.add(stuck_in_flight - gained);
    }
    shutdown_completed_.store(true, std::memory_order_release);
    co_return std::move(*closed);
}

rt::Task<AdapterResult> EventBus::shutdown(std::shared_ptr<EventBus> bus) {
    auto r = co_await bus->shutdown_via_ref();
    bus.reset();
    co_return r;
}

BusStatsSnapshot EventBus::stats() const {
    BusStatsSnapshot s;
    s.events_ingested = stats_->events_ingested.load();
    s.events_dropped = stats_->events_dropped.load();
    s.batches_dispatched = stats_->batches_dispatched.load();
    s.events_delivered = stats_->events_delivered.load();
    for (const auto& c : manager_->table().counters) {
        s.shard_events_ingested += c->events_ingested();
        s.shard_events_dropped += c->events_dropped.load(std::memory_order_relaxed);
        s.shard_batches_dispatched += c->batches_dispatched.load(std::memory_order_relaxed);
    }
    return s;
}

}  // namespace qel::bus
