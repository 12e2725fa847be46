#pragma once
// The node's lifecycle: the task list, the shutdown signal every started task watches, the periodic
// helper the loops share, the generation watch, and the registration points through which later
// components hand `start` their tasks.
//
// What others call:
//   - every long-running node loop takes a NodeShutdown and races each of its waits against it
//     (`sleep_until`, `race`), the socket receive included; or it runs as `run_periodic`;
//   - components that come later install their task factories in the node's StartRegistry, in one of
//     the slots of StartSlot, before the node starts; `start` spawns them in slot order;
//   - `start`, `start_arc`, `shutdown` and `peer_sessions_except` are declared at the end of this
//     file and defined with the node's assembly (zere/assembly/start.cpp).

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "zere/node/config.hpp"
#include "zere/node/self_handle.hpp"
#include "zere/node/tables.hpp"

namespace qel::zere {
class Session;
}

namespace qel::zere::node {

class ZereNode;

// ---- shutdown ------------------------------------------------------------------------------------

// The node's shutdown signal: a flag that shutdown raises and never clears, and a notification that
// wakes every task waiting on it. A loop registers for the notification before it tests the flag, so a
// shutdown between the test and the wait is never missed.
class NodeShutdown {
public:
    NodeShutdown() = default;
    NodeShutdown(std::shared_ptr<std::atomic<bool>> flag, std::shared_ptr<rt::Notify> notify)
        : flag_(std::move(flag)), notify_(std::move(notify)) {}

    bool is_set() const noexcept { return flag_->load(std::memory_order_acquire); }
    // Raises the flag, then wakes every waiter.
    void raise() const noexcept;

    // Runs `task` until it ends or the node shuts down, whichever comes first. True when the task
    // ended first; false when the node was already shutting down (the task never ran) or shut down
    // while it waited (the task is cancelled and has ended when this returns). An exception escaping
    // the task is rethrown.
    rt::Task<bool> race_void(rt::Task<void> task) const;

    // The same for a task with a value: the value, or nullopt on shutdown.
    template <class T>
    rt::Task<std::optional<T>> race(rt::Task<T> task) const {
        auto slot = std::make_shared<std::optional<T>>();
        const bool ended = co_await race_void(store(slot, std::move(task)));
        // A value the task produced in the same instant as the shutdown is kept.
        (void)ended;
        co_return std::move(*slot);
    }

    // Sleeps on `clock` until `deadline_ns`; false when the node shuts down first.
    rt::Task<bool> sleep_until(rt::NodeClock& clock, uint64_t deadline_ns) const;

    const std::shared_ptr<std::atomic<bool>>& flag() const noexcept { return flag_; }
    const std::shared_ptr<rt::Notify>& notify() const noexcept { return notify_; }

private:
    template <class T>
    static rt::Task<void> store(std::shared_ptr<std::optional<T>> slot, rt::Task<T> task) {
        slot->emplace(co_await std::move(task));
    }

    std::shared_ptr<std::atomic<bool>> flag_;
    std::shared_ptr<rt::Notify> notify_;
};

// ---- periodic helper -----------------------------------------------------------------------------

// The period a loop configured with `period` really runs at, in nanoseconds: a zero period runs as
// one second; nullopt for the largest duration, which turns the loop off.
std::optional<uint64_t> effective_period_ns(const Duration& period) noexcept;

// Runs `body` once per period on `clock` until the node shuts down; the first run comes one period
// after the start, or at once with `immediate_first`. Each wait and each run of the body are raced
// against the shutdown. Ticks that a slow body overran are skipped, not made up. Returns at once for
// the largest duration.
rt::Task<void> run_periodic(NodeShutdown shutdown, std::shared_ptr<rt::NodeClock> clock, Duration period,
                            std::function<rt::Task<void>()> body, bool immediate_first = false);

// The same loop with a period that may change from tick to tick: `period_ns` is asked after each run of
// the body (and once before the first wait) how long the next wait is.
rt::Task<void> run_paced(NodeShutdown shutdown, std::shared_ptr<rt::NodeClock> clock,
                         std::function<uint64_t()> period_ns, std::function<rt::Task<void>()> body,
                         bool immediate_first = false);

// ---- generation watch ----------------------------------------------------------------------------

// A published generation that receivers wait on (a watch channel of the generation). Publishers that
// change the watched state hold `publish_lock()` around the change and the publish, so generations are
// published in the order the changes were made.
class GenerationWatch {
public:
    explicit GenerationWatch(uint64_t generation = 0);
    GenerationWatch(const GenerationWatch&) = delete;
    GenerationWatch& operator=(const GenerationWatch&) = delete;

    // Returns at once when `old_generation` equals `new_generation`; otherwise stores the new
    // generation, advances the version by one and wakes every waiting receiver.
    void publish(uint64_t old_generation, uint64_t new_generation);
    // Ends every receiver's wait for good (their `changed()` fails once nothing new is left).
    void close();

    uint64_t generation() const;
    // How many generations were published (0 at first).
    uint64_t version() const;
    bool is_closed() const;
    std::mutex& publish_lock() noexcept { return publish_lock_; }

    // A receiver for which the current generation counts as seen: `changed()` waits for a newer
    // publish (and marks it seen) and fails once the watch is closed.
    rt::watch::Receiver<uint64_t> subscribe() const;

private:
    GenerationWatch(std::pair<rt::watch::Sender<uint64_t>, rt::watch::Receiver<uint64_t>> channel, uint64_t generation);

    mutable std::mutex mu_;
    std::mutex publish_lock_;
    std::optional<rt::watch::Sender<uint64_t>> sender_;
    rt::watch::Receiver<uint64_t> keeper_;  // subscribes after close still see the last generation
    uint64_t generation_;
    uint64_t version_ = 0;
};

// Removes what is due from an index published through `watch` (one pass of an expiry loop): the
// removal and its publish under the watch's publish lock, the generations read under the index's own
// lock. `Index` has `index_mutex()`, `main_generation()` and `expire_due(now_unix_secs)`. Returns how
// many entries went.
template <class Index>
size_t expire_and_publish(GenerationWatch& watch, Index& index, uint64_t now_unix_secs) {
    std::lock_guard publish(watch.publish_lock());
    uint64_t before = 0, after = 0;
    size_t expired = 0;
    {
        std::lock_guard lock(index.index_mutex());
        before = index.main_generation();
        expired = index.expire_due(now_unix_secs);
        after = index.main_generation();
    }
    watch.publish(before, after);
    return expired;
}

// ---- registration points -------------------------------------------------------------------------

// The later tasks of `start`, in the order it spawns them. Organisation routing is spawned last, once
// per node, into a slot of its own.
enum class StartSlot : uint8_t {
    StreamControlSenders = 0,  // the stream sender and the subprotocol sender
    CapabilityGc,
    IndexExpiry,
    NatClassification,
    Reannounce,
    ChannelAuthUpkeep,
    SensingAttestation,  // spawned only while the node has its sensing interest table
    RevocationRecheck,   // floors written to the state file by another process
    OrgRouting,
};
inline constexpr size_t kStartSlotCount = 9;

// What a task factory gets from `start`.
struct StartContext {
    NodeShutdown shutdown;
    rt::RuntimeHandle runtime;
    std::shared_ptr<rt::NodeClock> clock;
    // Empty until the first `start_arc`; the re-announce and NAT classification passes do nothing
    // while it is empty and end once it no longer leads to a live node.
    std::shared_ptr<SelfHandleCell> self_handle;
};

// Makes the task(s) of one slot; it captures the components it needs when it is installed.
using StartTaskFactory = std::function<std::vector<rt::Task<void>>(const StartContext&)>;

class StartRegistry {
public:
    // Installs the factory of `slot` once; false (and nothing changes) when the slot is already filled.
    bool install(StartSlot slot, StartTaskFactory factory);
    std::shared_ptr<const StartTaskFactory> get(StartSlot slot) const;

private:
    mutable std::mutex mu_;
    std::array<std::shared_ptr<const StartTaskFactory>, kStartSlotCount> slots_;
};

// One pass of the direct-path upgrade loop; installed by the traversal component.
using UpgradePass = std::function<rt::Task<void>()>;

// ---- the component -------------------------------------------------------------------------------

struct LifecycleComponent {
    struct TaskList {
        std::mutex lock;
        std::vector<rt::JoinHandle<void>> handles;
    };
    std::shared_ptr<TaskList> task_handles;
    std::shared_ptr<std::atomic<bool>> shutdown_flag;
    std::shared_ptr<rt::Notify> shutdown_notify;
    // The organisation routing task's handle, spawned at most once per node.
    struct TaskSlot {
        std::mutex lock;
        std::optional<rt::JoinHandle<void>> handle;
        bool spawned = false;
    };
    std::shared_ptr<TaskSlot> task_slot;
    // The organisation routing state; release stores a fresh 2.
    std::shared_ptr<std::atomic<std::shared_ptr<const uint64_t>>> run_state;
    // The node's weak self handle, set on the first start through its shared handle; the same cell the
    // authority installation consults before it spawns a re-announcement.
    std::shared_ptr<SelfHandleCell> self_handle;
    std::shared_ptr<std::atomic<bool>> started;
    std::shared_ptr<std::atomic<uint64_t>> pending_accepts;
    // The later tasks of `start`.
    std::shared_ptr<StartRegistry> start_registry;
    // Set by the first `start_arc`, which alone launches the direct-path upgrade loop.
    std::shared_ptr<std::atomic<bool>> upgrade_launched;
    // The upgrade loop's pass, set once by the traversal component; the loop ticks without work until then.
    std::shared_ptr<std::atomic<std::shared_ptr<const UpgradePass>>> upgrade_pass;

    NodeShutdown shutdown() const { return NodeShutdown(shutdown_flag, shutdown_notify); }
};

inline std::shared_ptr<LifecycleComponent> build_lifecycle(std::shared_ptr<std::atomic<bool>> shutdown_flag,
                                                           std::shared_ptr<SelfHandleCell> self_handle) {
    auto l = std::make_shared<LifecycleComponent>();
    l->task_handles = std::make_shared<LifecycleComponent::TaskList>();
    l->shutdown_flag = std::move(shutdown_flag);
    l->shutdown_notify = std::make_shared<rt::Notify>();
    l->task_slot = std::make_shared<LifecycleComponent::TaskSlot>();
    l->run_state = std::make_shared<std::atomic<std::shared_ptr<const uint64_t>>>(std::make_shared<const uint64_t>(2));
    l->self_handle = std::move(self_handle);
    l->started = std::make_shared<std::atomic<bool>>(false);
    l->pending_accepts = std::make_shared<std::atomic<uint64_t>>(0);
    l->start_registry = std::make_shared<StartRegistry>();
    l->upgrade_launched = std::make_shared<std::atomic<bool>>(false);
    l->upgrade_pass = std::make_shared<std::atomic<std::shared_ptr<const UpgradePass>>>();
    return l;
}

// ---- node operations -----------------------------------------------------------------------------

// Starts the node's tasks once, on the node's runtime: the router task, the receive loop, the heartbeat
// and maintenance loop, the fold-generation sweep, then the registered tasks in slot order (their
// handles in the task list in that order), and organisation routing in its own slot. Returns at once
// when the node is shutting down or already started; while an accept is in progress it clears the
// started flag again and starts nothing, so a later call can start the node. Never fails.
void start(ZereNode& node);

// Records the node's weak self handle (the first call's stays), runs `start`, and on the first call
// only launches the direct-path upgrade loop (it ends at once unless `auto_direct_upgrade` is set).
void start_arc(const std::shared_ptr<ZereNode>& node);

// Stops the node: raises the shutdown signal, stops the router, waits for organisation routing, marks
// every peer session inactive, then takes the task list and waits for each task in list order.
// Idempotent; a second call finds nothing to wait for. Never fails.
rt::Task<void> shutdown(ZereNode& node);

// A snapshot of (path address, session) for every connected peer except `except_node_id`; no lock is
// held once it is taken.
std::vector<std::pair<SocketAddr, std::shared_ptr<Session>>> peer_sessions_except(const ZereNode& node,
                                                                                  uint64_t except_node_id);

}  // namespace qel::zere::node
