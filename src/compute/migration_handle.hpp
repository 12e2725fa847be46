#pragma once
// The initiating side of a live migration in the compute runtime: the interface through which the
// runtime reaches the node's migration layer (filled in by compute/migration/runtime_link), the
// caller's options and the handle that follows one migration to its end.
//
// The handle keeps no state of its own: it reads the orchestrator's phase every 50 ms and, once the
// record is gone, takes the outcome the migration handler recorded for the origin: the target's
// activation acknowledgement (success) or a failure; a record gone with neither is a failure too. A
// failed send of the first messages (which completes after the start returned) ends the wait first.
// A target that answered NotReady is asked again after 500 ms << min(attempts - 1, 5) until the
// restart limit. A caller's deadline aborts the record ("migration timed out in phase Some(...)");
// cancel aborts only before Cutover, since past it the routing change cannot be undone.
//
// Every phase waits on one peer's answer, so each has a deadline of its own: a phase the wait sees for
// `phase_deadline` (the call's option, else the link's default: the node's `call_deadline`, 30 s)
// without a change ends the wait with an error naming the phase, the peer it waited for, the message
// it waited for and the likely cause. Before Cutover the record is aborted then (the source and the
// target are told); from Cutover on it is left in place, as a cancel leaves it, because the source may
// already have stopped its daemon: a late answer still completes it, and phase() tells. A record in
// Complete is not yet a success: the target has been told to activate, and the wait ends well only
// when its ActivateAck removed the record.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "compute/errors.hpp"
#include "compute/runtime.hpp"
#include "runtime/node_clock.hpp"

namespace qel::compute {

// The phase deadline of a migration layer that names none of its own.
inline constexpr std::chrono::nanoseconds kDefaultPhaseDeadline = std::chrono::seconds(30);

// What the runtime needs of the node's migration layer. Errors are the orchestrator's.
class MigrationLink {
public:
    virtual ~MigrationLink() = default;
    // The runtime's delivery with migration in the way (held, queued, answered as moved, or applied),
    // observers included.
    virtual Result<std::vector<CausalEvent>, DaemonRuntimeError> deliver(uint64_t origin, const CausalEvent& event) = 0;
    // Starts a migration orchestrated here and sends its first messages (sealing the daemon's identity
    // to the target first when asked). `retry` picks the texts of a restart after NotReady.
    virtual Result<void, MigrationError> start(uint64_t origin, uint64_t source_node, uint64_t target_node,
                                               bool transport_identity, bool retry) = 0;
    virtual std::optional<MigrationPhase> phase_of(uint64_t origin) const = 0;
    // Removes the record and tells the source and the target.
    virtual Result<void, MigrationError> abort(uint64_t origin, MigrationFailureReason reason) = 0;
    virtual std::shared_ptr<rt::NodeClock> clock() const = 0;
    // The deadline of each phase of a migration whose caller gave none (the node's call deadline).
    virtual std::chrono::nanoseconds phase_deadline() const { return kDefaultPhaseDeadline; }
    // The failed send of a migration's first messages, taken once: sends complete after start
    // returned, so the waiter learns of them here. A layer without such sends has none.
    virtual std::optional<MigrationError> take_send_failure(uint64_t /*origin*/) { return std::nullopt; }

    // Node liveness for the runtime's groups: `listener` hears of each failure of a watched node
    // while the returned subscription is held. Watches count (each watch_node is undone by one
    // unwatch_node). A layer without liveness gives no subscription and never calls back.
    virtual std::shared_ptr<void> subscribe_node_failures(std::function<void(uint64_t node)> /*listener*/) {
        return nullptr;
    }
    virtual void watch_node(uint64_t /*node*/) {}
    virtual void unwatch_node(uint64_t /*node*/) {}
};

struct MigrationOpts {
    // How long wait keeps restarting a migration whose target answered NotReady; none: no restart.
    std::optional<std::chrono::milliseconds> retry_not_ready = std::chrono::milliseconds(30'000);
    // Seal the daemon's keypair into the snapshot for the target.
    bool transport_identity = true;
    // How long one phase may wait for its peer's answer; none: the migration layer's default.
    std::optional<std::chrono::nanoseconds> phase_deadline;
};

inline constexpr std::chrono::milliseconds kMigrationPollPeriod{50};
inline constexpr std::chrono::milliseconds kNotReadyBackoffBase{500};
inline constexpr uint32_t kNotReadyBackoffMaxShift = 5;

// The pause before restart number `attempts` (1-based): 500 ms << min(attempts - 1, 5).
std::chrono::milliseconds not_ready_backoff(uint8_t attempts) noexcept;

class MigrationHandle {
public:
    MigrationHandle(uint64_t origin, uint64_t source_node, uint64_t target_node, MigrationOpts opts,
                    std::shared_ptr<DaemonRuntime> runtime)
        : origin_(origin), source_(source_node), target_(target_node), opts_(opts), runtime_(std::move(runtime)) {}

    uint64_t origin_hash() const noexcept { return origin_; }
    uint64_t source_node() const noexcept { return source_; }
    uint64_t target_node() const noexcept { return target_; }
    const MigrationOpts& opts() const noexcept { return opts_; }

    // None once the record is gone, after success and after an abort alike.
    std::optional<MigrationPhase> phase() const;
    // Nothing on success; bounded by the phase deadline only. Once the record is gone every wait of
    // the handle gives the same outcome.
    rt::Task<Result<void, DaemonRuntimeError>> wait() const;
    // As wait, aborting the record when `timeout` has passed while it is still in flight.
    rt::Task<Result<void, DaemonRuntimeError>> wait_with_timeout(std::chrono::nanoseconds timeout) const;
    // Aborts the record and tells the source and the target, unless the migration reached Cutover
    // (then it runs to its end and cancel succeeds without effect). No record: DaemonNotFound.
    Result<void, DaemonRuntimeError> cancel() const;

private:
    // Takes its own copy of the handle, so the caller's may go before the task runs.
    static rt::Task<Result<void, DaemonRuntimeError>> wait_until(MigrationHandle self,
                                                                 std::optional<uint64_t> deadline_ns);
    // For the handle's later waits: the outcome of a record this wait ended itself (its abort's
    // reason is dropped from the runtime's table).
    void keep_outcome(const Result<void, DaemonRuntimeError>& outcome) const;

    uint64_t origin_;
    uint64_t source_;
    uint64_t target_;
    MigrationOpts opts_;
    std::shared_ptr<DaemonRuntime> runtime_;
    // The outcome a wait took once the record was gone (shared by the handle's copies): the runtime
    // hands each outcome to one waiter only, so a later wait of the same handle answers from here.
    struct Outcome {
        std::mutex mu;
        std::optional<Result<void, DaemonRuntimeError>> value;
    };
    std::shared_ptr<Outcome> outcome_ = std::make_shared<Outcome>();
};

}  // namespace qel::compute
