#pragma once
// The greedy placement runtime: receives every event the mesh node reports to its observer and
// decides, event by event, whether to keep a copy in a local cache file ("dataforts/greedy/" + the
// channel key as four lower-case hex digits, one in-memory RedEX file per key, byte retention
// `per_channel_cap_bytes`).
//
// `observe_event` takes one admission permit without waiting (none free: the event is dropped and
// counted) and spawns one task per event. The task, in order: colocation target, scope, intent,
// colocation, bandwidth (the I/O budget), cache entry (admission on first sight), append, accounting
// and eviction in admission order, the resident-bytes gauge, the blob pull of a payload that is a
// blob reference (verdict, prefetch through the prefetch adapter when one is set, gravity blob
// window), the chain announcement of a newly admitted channel (also for origin 0), and for each
// evicted channel its counters and the retraction of its holder (holders other than 0). A rejection
// counts its reason and ends the task. With gravity enabled each admitted event adds 1.0 heat to its
// origin (origin 0 counts `gravity_heat_unattributed` instead); a refused one adds nothing. The heat
// table holds at most kMaxHeatOrigins origins, the oldest evicted first.
//
// Memory: an evicted channel's file leaves the manager (an in-memory file's bytes with it), so the
// cache files together hold at most `total_cap_bytes` plus what appends in flight add.
//
// An admission whose first append fails is taken back (the entry leaves the index), so a later event
// of that channel admits and announces it afresh instead of leaving an entry that is never announced.
//
// Locks: the index mutex and the budget mutex guard short sections, never a wait, and are never held
// together. The runtime holds the manager weakly (the manager's greedy slot holds the runtime).

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "dataforts/adapter.hpp"
#include "dataforts/greedy/budget.hpp"
#include "dataforts/greedy/cache_index.hpp"
#include "dataforts/greedy/config.hpp"
#include "dataforts/greedy/gravity_registry.hpp"
#include "dataforts/greedy/metrics.hpp"
#include "redex/greedy_runtime.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "zere/islands/chain_tags.hpp"
#include "zere/node/greedy_observer.hpp"
#include "zere/predicate/predicate.hpp"

namespace qel::redex {
class Redex;
}

namespace qel::dataforts::greedy {

using zere::predicate::CapabilityRecord;

// "dataforts/greedy/" + the key as four lower-case hex digits (0x00ab -> "dataforts/greedy/00ab").
std::string cache_channel_name(uint16_t key);

// The colocation target of a "colocate-with-strict" value: an optional "+", then one or more hex
// digits (either case); anything else, or a value above 2^64 - 1, is none.
std::optional<uint64_t> parse_colocation_target(std::string_view text);
// The local proximity: the value of "dataforts.greedy.proximity" as an unsigned decimal of at most 255
// with an optional "+"; absent or unusable is 0.
uint8_t local_proximity(const std::vector<zere::capability::Tag>& tags);
// The blob-pull verdict: none for Admit, else the first rejection reason that applies.
std::optional<PullReason> blob_pull_verdict(const CapabilityRecord& local, const CapabilityRecord& origin);

struct GreedyRuntimeDeps {
    rt::RuntimeHandle runtime;
    std::shared_ptr<rt::NodeClock> clock;  // none: the system clock
    std::weak_ptr<redex::Redex> redex;
    std::shared_ptr<zere::islands::ChainTagSink> chains;  // none: nothing is announced
    // The local capability record, read once per task; none: the runtime's own record slot (empty
    // until set_local_record).
    std::function<std::shared_ptr<const CapabilityRecord>()> local_record;
};

// Origins the gravity heat table keeps (peers choose them); each entry is a fixed-size record and one
// published heat tag, so this also bounds the table's bytes and the heat tags of an announcement.
inline constexpr size_t kMaxHeatOrigins = 256;
inline constexpr size_t kHeatEntryBytes = 64;  // key, entry and map slot, rounded up
inline constexpr size_t kMaxHeatBytes = kMaxHeatOrigins * kHeatEntryBytes;

class GreedyRuntime final : public zere::node::EventObserver, public std::enable_shared_from_this<GreedyRuntime> {
public:
    static std::shared_ptr<GreedyRuntime> create(GreedyConfig config, WorkloadClasses classes, GreedyRuntimeDeps deps);

    GreedyRuntime(const GreedyRuntime&) = delete;
    GreedyRuntime& operator=(const GreedyRuntime&) = delete;

    void observe_event(uint16_t channel_key, uint64_t origin, std::shared_ptr<const CapabilityRecord> origin_record,
                       Bytes payload) override;

    // The steps of one event's task, run by the task `observe_event` spawns (permit already taken).
    rt::Task<void> process(std::string channel, uint64_t origin, std::shared_ptr<const CapabilityRecord> origin_record,
                           Bytes payload);

    const GreedyConfig& config() const noexcept { return config_; }
    const WorkloadClasses& classes() const noexcept { return classes_; }
    GreedyMetrics& metrics() noexcept { return metrics_; }
    const GreedyMetrics& metrics() const noexcept { return metrics_; }

    // The prefetch slot: the adapter admitted blob pulls are prefetched through (none: counted only).
    void set_prefetch_adapter(std::shared_ptr<BlobAdapter> adapter);
    std::shared_ptr<BlobAdapter> prefetch_adapter() const;

    // The runtime's own local record slot (read when the deps name no source).
    void set_local_record(std::shared_ptr<const CapabilityRecord> record);
    std::shared_ptr<const CapabilityRecord> local_record() const;

    // The gravity part the manager carries (gravity policy and task slots).
    const std::shared_ptr<redex::GreedyRuntime>& gravity() const noexcept { return gravity_; }
    // The gravity blob registry slot (filled while gravity is enabled), and the capacity of the blob
    // windows made from then on.
    void set_blob_registry(std::shared_ptr<GravityBlobRegistry> registry, size_t window_capacity = kBlobWindowCapacity);
    std::shared_ptr<GravityBlobRegistry> blob_registry() const;
    const ChannelWindows& windows() const noexcept { return windows_; }

    uint64_t cached_channel_count() const;
    // Origins in the gravity heat table now, and those evicted from it to make room (0 without gravity).
    size_t heat_origins() const;
    uint64_t heat_origins_evicted() const noexcept { return heat_evicted_.load(std::memory_order_relaxed); }
    // A copy of the budget and a look at the index, under their mutexes (tests and diagnostics).
    IoBudget budget() const;
    template <class Fn>
    auto with_index(Fn&& fn) const {
        std::lock_guard g(index_mu_);
        return fn(index_);
    }
    // Event tasks and prefetch tasks not yet finished.
    uint64_t pending_tasks() const noexcept { return pending_.load(std::memory_order_acquire); }

private:
    GreedyRuntime(GreedyConfig config, WorkloadClasses classes, GreedyRuntimeDeps deps);

    // Counts a task as pending from its making until its frame goes, whether it ran to the end, was
    // cancelled or never ran.
    struct PendingGuard {
        std::shared_ptr<GreedyRuntime> self;
        explicit PendingGuard(std::shared_ptr<GreedyRuntime> s) : self(std::move(s)) {
            self->pending_.fetch_add(1, std::memory_order_acq_rel);
        }
        PendingGuard(PendingGuard&& o) noexcept : self(std::move(o.self)) {}
        PendingGuard(const PendingGuard&) = delete;
        PendingGuard& operator=(const PendingGuard&) = delete;
        ~PendingGuard() {
            if (self) self->pending_.fetch_sub(1, std::memory_order_acq_rel);
        }
    };

    rt::Task<void> run_event(PendingGuard pending, rt::SemaphorePermit permit, std::string channel, uint64_t origin,
                             std::shared_ptr<const CapabilityRecord> origin_record, Bytes payload);
    rt::Task<void> run_prefetch(PendingGuard pending, std::shared_ptr<BlobAdapter> adapter, BlobRef ref);
    std::optional<AdmitReason> judge(const CapabilityRecord& local, const CapabilityRecord& origin_record, uint64_t len,
                                     uint64_t now_ns);
    void add_heat(uint64_t origin, uint64_t now_ns);
    void note_blob(const std::string& channel, const BlobRef& ref);
    void release_evicted(const std::vector<EvictedChannel>& evicted);
    void drop_evicted_files(const std::vector<EvictedChannel>& evicted);
    uint64_t wall_ms() const;

    const GreedyConfig config_;
    const WorkloadClasses classes_;
    GreedyRuntimeDeps deps_;
    std::shared_ptr<rt::NodeClock> clock_;
    GreedyMetrics metrics_;
    rt::Semaphore admission_;

    mutable std::mutex index_mu_;
    GreedyCacheIndex index_;
    mutable std::mutex budget_mu_;
    IoBudget budget_;

    std::atomic<std::shared_ptr<const CapabilityRecord>> local_record_;
    mutable std::shared_mutex prefetch_mu_;
    std::shared_ptr<BlobAdapter> prefetch_;
    mutable std::shared_mutex registry_mu_;
    std::shared_ptr<GravityBlobRegistry> registry_;
    ChannelWindows windows_;
    const std::shared_ptr<redex::GreedyRuntime> gravity_;
    std::atomic<uint64_t> pending_{0};
    std::deque<uint64_t> heat_order_;  // origins in the order they entered the heat table (its mutex)
    std::atomic<uint64_t> heat_evicted_{0};
};

}  // namespace qel::dataforts::greedy
