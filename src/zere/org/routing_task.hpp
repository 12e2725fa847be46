#pragma once
// The organisation routing task: the driver of the node's organisation routing handler. The task holds
// no routing state; it decides when the handler works. It waits for work (the work notification, a
// change of the organisation state, an entry's expiry deadline, shutdown), hands the handler each
// pending batch, backs off after repeated failures and switches the handler to full resynchronisation
// after eight in a row, restarts a run that failed fatally (at most five times within 300 s) and stops
// on shutdown.
//
// Producers queue changes with `OrgRoutingWork::queue` / `request_resync` (or set the dirty flag) and
// wake the work notification; the task swaps the batch out under the queue's lock and runs the
// handler without it.
//
// All waits are on the node clock, so tests drive the back-off and restart sleeps.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/result.hpp"
#include "runtime/channel.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "zere/node/lifecycle.hpp"

namespace qel::zere::org {

using CapabilityId = std::array<uint8_t, 32>;

// One batch of routing work: nothing, the capabilities whose entries changed (in id order), or a
// request to recompute everything.
struct OrgRoutingBatch {
    enum class Kind : uint8_t { Nothing, Incremental, Resync };
    Kind kind = Kind::Nothing;
    std::set<CapabilityId> changed;

    static OrgRoutingBatch resync() { return OrgRoutingBatch{Kind::Resync, {}}; }
    bool empty() const noexcept { return kind == Kind::Nothing; }
};

enum class OrgRoutingOutcome : uint8_t { Done, DoneKeepMode, Retry, Stop };

struct OrgRoutingFatal {
    std::string message;
};

// The node's organisation routing entries (each with an expiry deadline in Unix seconds) and how a
// batch is applied to them.
class OrgRoutingHandler {
public:
    virtual ~OrgRoutingHandler() = default;
    // The earliest expiry deadline of the entries, in whole seconds since the Unix epoch.
    virtual std::optional<uint64_t> next_deadline() = 0;
    // Removes the entries due at `now_unix_secs`; true when anything changed.
    virtual bool expire_due(uint64_t now_unix_secs) = 0;
    virtual Result<OrgRoutingOutcome, OrgRoutingFatal> process(OrgRoutingBatch batch, bool dirty) = 0;
};

// The work queue, the dirty flag and the work notification, shared by the task and its producers.
class OrgRoutingWork {
public:
    // Adds capability ids to the pending batch (a pending resynchronisation already covers them) and
    // wakes the task.
    void queue(const std::set<CapabilityId>& changed);
    // Replaces whatever is pending by a full resynchronisation and wakes the task.
    void request_resync();
    // Marks entries changed outside the queue and wakes the task.
    void mark_dirty();

    // The task's side.
    OrgRoutingBatch take_batch();
    void replace_with_resync();
    bool take_dirty() noexcept { return dirty_.exchange(0, std::memory_order_acq_rel) != 0; }
    const rt::Notify& notify() const noexcept { return notify_; }

private:
    std::mutex mu_;
    OrgRoutingBatch pending_;
    std::atomic<uint8_t> dirty_{0};
    rt::Notify notify_;
};

enum class OrgRoutingMode : uint8_t { Incremental, Resync };
enum class OrgRoutingStatus : uint8_t { Running, Stopped };

struct OrgRoutingStats {
    std::atomic<uint32_t> consecutive_failures{0};
    std::atomic<uint32_t> max_consecutive_failures{0};
    std::atomic<uint64_t> resync_entries{0};      // times eight failures in a row switched to resync mode
    std::atomic<uint64_t> source_closed_runs{0};  // runs ended because the organisation state watch closed
};

// What the task is handed at start.
struct OrgRoutingParts {
    std::shared_ptr<OrgRoutingHandler> handler;
    std::shared_ptr<OrgRoutingWork> work;
    node::NodeShutdown shutdown;
    rt::watch::Receiver<uint64_t> org_state;
    std::shared_ptr<std::atomic<uint64_t>> run_counter;
    std::shared_ptr<OrgRoutingStats> stats;
    std::shared_ptr<std::atomic<OrgRoutingMode>> mode;
    std::shared_ptr<std::atomic<OrgRoutingStatus>> status;
    std::shared_ptr<rt::NodeClock> clock;
};

// The task body; returns once the task has stopped (status `Stopped`).
rt::Task<void> run_org_routing(OrgRoutingParts parts);

// The figures of the driver.
inline constexpr uint32_t kOrgRoutingBackoffFrom = 4;  // the failure from which a cycle sleeps
inline constexpr uint32_t kOrgRoutingResyncAfter = 8;  // failures in a row that switch to resync
inline constexpr uint64_t kOrgRoutingMaxBackoffMs = 250;
inline constexpr uint64_t kOrgRoutingRestartWindowSecs = 300;
inline constexpr size_t kOrgRoutingMaxRestarts = 5;        // within the window
inline constexpr uint64_t kOrgRoutingRestartBaseMs = 100;  // doubled per restart within the window

// The back-off after `failures` consecutive failures, in milliseconds (0: none).
uint64_t org_routing_backoff_ms(uint32_t failures) noexcept;

}  // namespace qel::zere::org
