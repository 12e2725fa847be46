#pragma once
// The registration points of channel replication and the records the manager keeps per replicated
// channel.
//
// A manager wired to a mesh node (`Redex::enable_replication`) keeps a `ReplicationWiring`: the node,
// the registry of per-channel replication runtimes (by replication channel id) and the registry of
// metrics records (by label). Its `ReplicationRouter` sits in the node's 0x0E00 handler slot.
//
// Two steps are left for the replication engine to fill, process-wide:
//   - the route step (`replication_route_step()`): decodes one inbound 0x0E00 event and offers it,
//     without waiting, to a queue of the channel's runtime. While it is empty the router drops every
//     event and counts it (`RouterCounters::undecoded`).
//   - the runtime starter (`replication_runtime_starter()`): starts the replication task of a channel
//     opened with replication. While it is empty a replicated open registers an inert runtime record
//     (config, members, metrics, both queues) whose task only drains both queues and drops what it
//     takes, so the reopen checks, the runtime count and the metrics text already work. Replication
//     itself is not active until the engine fills both steps.
//
// Lock order: a manager file-map shard lock, then the replication lock or a registry shard lock,
// never the reverse.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/keyed_hash.hpp"
#include "base/sharded_map.hpp"
#include "redex/config.hpp"
#include "redex/entry.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "zere/node/channel_name.hpp"
#include "zere/node/tables.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::redex::replication {
class KnownNodes;
}  // namespace qel::redex::replication

namespace qel::redex {

class RedexFile;

// ---- replication channel id ----------------------------------------------------------------------

// The 32-byte replication channel id (ChannelId of entry.hpp).
using ReplicationChannelId = ChannelId;

// The key of the channel id hash: 19 ASCII bytes.
inline constexpr std::string_view kReplicationChannelIdKey = "xybqd-ratkzia-ag-a2";

// Keyed BLAKE2s-256 of the name's bytes under kReplicationChannelIdKey. Every node derives the same id
// from the name alone; it keys the runtime registry and names the channel in replication messages.
ReplicationChannelId replication_channel_id(std::string_view name) noexcept;
inline ReplicationChannelId replication_channel_id(const zere::channel::ChannelName& name) noexcept {
    return replication_channel_id(name.str());
}

// ---- metrics ---------------------------------------------------------------------------------------

// A lag gauge holding this value was never measured.
inline constexpr uint64_t kLagAbsent = UINT64_MAX;

// The gauges and counters of one metrics label. Lags are microseconds.
struct ReplicationMetrics {
    std::atomic<uint64_t> leader_lag_us{kLagAbsent};
    std::atomic<uint64_t> replica_lag_us{kLagAbsent};
    std::atomic<uint64_t> sync_bytes_total{0};
    std::atomic<uint64_t> leader_changes_total{0};
    std::atomic<uint64_t> under_capacity_total{0};
    std::atomic<uint64_t> skip_ahead_total{0};
    std::atomic<uint64_t> election_thrash_total{0};
    std::atomic<uint64_t> witness_withdrawals_total{0};
    std::atomic<uint64_t> announce_divergence_total{0};
    // A member whose log disagreed with its leader's (its tail then goes to quarantine).
    std::atomic<uint64_t> diverged_total{0};
    // Sync requests a leader answered "leader cannot serve seq N" (an entry it holds but cannot read).
    std::atomic<uint64_t> unservable_total{0};
    // Responses a replica took from another member for what its leader could not serve (held here;
    // not among the exported series).
    std::atomic<uint64_t> member_fetch_total{0};
    // Damaged entries this member wrote back from another member's copy, and those its scrub found.
    std::atomic<uint64_t> repaired_total{0};
    std::atomic<uint64_t> scrub_found_total{0};
    // Times this node, reading a channel outside its members, found its copy differing from their log
    // and stopped reading it.
    std::atomic<uint64_t> outside_stopped_total{0};
};

// A manager labels at most this many channels by name; every later replicated channel reports under
// kOverflowLabel.
inline constexpr size_t kMaxMetricsLabels = 1024;
inline constexpr std::string_view kOverflowLabel = "__overflow__";

// ---- bandwidth budget ------------------------------------------------------------------------------

// The token bucket a channel's leader serves sync requests from. Refill rate, capacity and initial
// tokens are `replication_budget_fraction` x 125,000,000 bytes.
struct SyncBudget {
    double capacity = 0;
    double refill_per_sec = 0;
    double tokens = 0;
    uint64_t borrowed = 0;
    uint64_t last_refill_ns = 0;  // monotonic
    uint64_t last_class1_ns = 0;  // monotonic: the last class-1 admission
    uint64_t class1_cooldown_ns = 60'000'000'000ULL;

    static SyncBudget from_fraction(float fraction, uint64_t now_monotonic_ns) noexcept;
};

// ---- runtime queues and records --------------------------------------------------------------------

// Where a replicated channel's placement leaves this node.
//   - Unplaced ("unplaced"): ColocationStrict names no members until a placement layer places the
//     channel, so the channel is a local log here: its appends are accepted, nothing is sent or taken
//     in for it, and its runtime stays Idle.
//   - Member ("member"): this node is on the member list: the Pinned list, or under Standard the
//     `factor` smallest node ids among the opening node and the peers connected to it, acted on
//     once its members agree on it (replication/members.hpp; the manager refuses the open when
//     there are too few).
//   - Outside ("outside"): a Pinned or Standard list without this node; it takes part in nothing
//     (under Standard it tells the nodes it saw which list it chose, and refuses appends).
enum class ReplicationPlacement : uint8_t { Unplaced, Member, Outside };
const char* to_string(ReplicationPlacement placement) noexcept;
// Of a Pinned config alone (Standard and ColocationStrict read as Unplaced: their members are chosen
// when the manager opens the channel).
ReplicationPlacement placement_of(const ReplicationConfig& config, uint64_t self) noexcept;

// What travels in a runtime's two inbound queues: one inbound replication event (the sender's node id
// and the event's bytes, decoded by the engine), or the stop command.
struct ReplicationEvent {
    uint64_t from = 0;
    Bytes bytes;
    // The message as the route step decoded it (the engine's type), so the runtime need not decode
    // again; empty when the step left it undecoded.
    std::shared_ptr<const void> decoded;
};
struct ReplicationShutdown {};
using ReplicationQueueItem = std::variant<ReplicationEvent, ReplicationShutdown>;

// Heartbeats and sync requests go to the first queue, sync responses and rejections to the second.
inline constexpr size_t kPrimaryQueueCapacity = 1024;
inline constexpr size_t kResponseQueueCapacity = 128;

using ReplicationQueueSender = rt::mpsc::Sender<ReplicationQueueItem>;
using ReplicationQueueReceiver = rt::mpsc::Receiver<ReplicationQueueItem>;

// The registered record of one replicated channel.
struct ReplicationRuntimeHandle {
    std::string channel;
    ReplicationChannelId channel_id{};
    ReplicationConfig config;
    std::vector<uint64_t> members;
    ReplicationPlacement placement = ReplicationPlacement::Unplaced;
    std::shared_ptr<ReplicationMetrics> metrics;
    std::optional<ReplicationQueueSender> primary;
    std::optional<ReplicationQueueSender> responses;
    // The engine's shared state of the runtime; empty for an inert record.
    std::shared_ptr<void> state;
    rt::JoinHandle<void> task;

    // Offers the stop command on the second queue without waiting; dropped when that queue is full or
    // closed.
    void offer_stop() const;
};

// Everything a runtime is started with.
struct ReplicationStart {
    zere::channel::ChannelName name;
    ReplicationChannelId channel_id{};
    ReplicationConfig config;       // validated
    std::vector<uint64_t> members;  // the Pinned list in order, the Standard choice; empty otherwise
    // Standard: the nodes this node saw when it chose (itself and its connected peers), which hear
    // the list it chose until its members agree on it.
    std::vector<uint64_t> view;
    // Standard: the nodes this node knew in the mesh when the channel was first opened here (itself,
    // its peers and the nodes whose signed announcements it held; ascending, capped), a majority of
    // which must hold a list before it is agreed (replication/members.hpp). Empty: no such count.
    std::vector<uint64_t> known;
    size_t known_lost = 0;  // and the nodes counted among them whose ids were lost to damage
    // Standard: the proposal `members` is (the node whose choice it is, 0 this node's; whether it was
    // heard agreed), and what takes up a proposal that wins over it while the list is not agreed (the
    // manager starts the channel's runtime again on it): the runtime handing it on, and the proposal.
    uint64_t proposer = 0;
    bool proposal_agreed = false;
    std::function<void(const void* runtime, std::vector<uint64_t> members, uint64_t proposer, bool agreed)> take_up;
    std::shared_ptr<zere::node::ZereNode> mesh;
    std::shared_ptr<RedexFile> file;
    std::shared_ptr<SyncBudget> budget;
    std::shared_ptr<ReplicationMetrics> metrics;
    rt::RuntimeHandle runtime;  // where the runtime's task runs
    // Both queues (always set by the manager).
    std::optional<ReplicationQueueSender> primary_tx;
    std::optional<ReplicationQueueReceiver> primary_rx;
    std::optional<ReplicationQueueSender> responses_tx;
    std::optional<ReplicationQueueReceiver> responses_rx;
};

using RuntimeRegistry =
    ShardedMap<ReplicationChannelId, std::shared_ptr<ReplicationRuntimeHandle>, KeyedHash<ReplicationChannelId>>;
using MetricsRegistry = ShardedMap<std::string, std::shared_ptr<ReplicationMetrics>, KeyedHash<std::string>>;

// ---- the engine's two steps ------------------------------------------------------------------------

// Per-router state the route step keeps (fragments being put together, per node; the names it
// answers for without a runtime): made by the step on first use and kept by the router. `mesh` is the
// node the router's manager is wired to (the step answers through it).
struct RouterScratch {
    std::mutex lock;
    std::shared_ptr<void> state;
    std::weak_ptr<zere::node::ZereNode> mesh;
};

class ReplicationRouteStep {
public:
    virtual ~ReplicationRouteStep() = default;
    // Decodes `event` and offers it to its channel's runtime in `runtimes` without waiting. False when
    // it was not delivered (undecodable, unknown channel, queue full or closed, or a fragment that
    // did not complete a message).
    virtual bool route(const zere::node::InboundEvent& event, const RuntimeRegistry& runtimes,
                       RouterScratch& scratch) = 0;
};

class ReplicationRuntimeStarter {
public:
    virtual ~ReplicationRuntimeStarter() = default;
    virtual ReplicationRuntimeHandle start(ReplicationStart start) = 0;
};

// The process-wide registration points of the two steps (empty until the engine installs them).
zere::node::Slot<ReplicationRouteStep>& replication_route_step();
zere::node::Slot<ReplicationRuntimeStarter>& replication_runtime_starter();

// The record registered while no starter is installed: the start's config, members and metrics with
// both queues, and a task on `start.runtime` that drains both queues, dropping what it takes, until a
// stop command or the closing of a queue.
ReplicationRuntimeHandle start_inert_runtime(ReplicationStart start);

// ---- router and wiring -----------------------------------------------------------------------------

struct RouterCounters {
    std::atomic<uint64_t> received{0};
    std::atomic<uint64_t> undecoded{0};    // dropped: no route step installed
    std::atomic<uint64_t> undelivered{0};  // the route step did not deliver
};

// The manager's handler in the node's 0x0E00 slot. Holds only the runtime registry.
class ReplicationRouter final : public zere::node::SubprotocolHandler {
public:
    explicit ReplicationRouter(std::shared_ptr<RuntimeRegistry> runtimes, std::weak_ptr<zere::node::ZereNode> mesh = {})
        : runtimes_(std::move(runtimes)) {
        scratch_.mesh = std::move(mesh);
    }
    void handle(const zere::node::InboundEvent& event) override;

    const RouterCounters& counters() const noexcept { return counters_; }
    const std::shared_ptr<RuntimeRegistry>& runtimes() const noexcept { return runtimes_; }
    RouterScratch& scratch() noexcept { return scratch_; }

private:
    std::shared_ptr<RuntimeRegistry> runtimes_;
    RouterCounters counters_;
    RouterScratch scratch_;
};

struct ReplicationWiring {
    std::shared_ptr<zere::node::ZereNode> mesh;
    std::shared_ptr<RuntimeRegistry> runtimes;
    std::shared_ptr<MetricsRegistry> metrics;
    std::shared_ptr<ReplicationRouter> router;
    // The nodes this node has known in the mesh since replication was enabled (known_nodes.hpp).
    std::shared_ptr<replication::KnownNodes> known;

    // The metrics record of `channel`: the one already labelled with its name; else a fresh record
    // under its name while fewer than kMaxMetricsLabels + 1 labels exist (counting kOverflowLabel);
    // else the kOverflowLabel record (made when absent).
    std::shared_ptr<ReplicationMetrics> metrics_for(const std::string& channel) const;
};

}  // namespace qel::redex
