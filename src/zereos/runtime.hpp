#pragma once
// A ZereOS runtime: the source channel, the event loop task, the executor task and the shared cells
// the daemon SDK and the Deck read. `start` wires them; `shutdown` consumes the runtime and stops the
// two tasks in order, each within a bounded wait.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "runtime/channel.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zereos/bookkeeping.hpp"
#include "zereos/event_loop.hpp"
#include "zereos/executor.hpp"
#include "zereos/sdk/handle.hpp"
#include "zereos/sdk/launchers.hpp"
#include "zereos/sdk/router.hpp"
#include "zereos/sinks.hpp"
#include "zereos/snapshot.hpp"
#include "zereos/source_step.hpp"
#include "zereos/store.hpp"
#include "zereos/verifier.hpp"

namespace qel::zereos {

// A failure of a ZereOS operation: a fixed kind ("invalid_config", "loop_closed", ...) and a message.
struct ZereOsError {
    std::string kind;
    std::string message;
    const std::string& to_string() const noexcept { return message; }
};

struct SubmitError {
    enum class Kind : uint8_t { LoopClosed, QueueFull };
    Kind kind = Kind::LoopClosed;
    const char* kind_text() const noexcept { return kind == Kind::LoopClosed ? "loop_closed" : "queue_full"; }
    std::string to_string() const { return kind_text(); }
    friend bool operator==(const SubmitError&, const SubmitError&) = default;
};

// The largest bound a channel can take.
inline constexpr uint64_t kMaxChannelCapacity = (1ULL << 61) - 1;

struct ZereOsConfig {
    uint64_t this_node = 0;
    uint64_t tick_interval_ms = 500;
    uint64_t event_queue_capacity = 1024;
    uint64_t action_queue_capacity = 1024;
    size_t control_capacity = 8;
    std::shared_ptr<rt::NodeClock> clock;  // the system clock when empty
    // The daemon table; a new one when empty. Its lifecycle sink is replaced by the runtime's.
    std::shared_ptr<compute::DaemonRegistry> registry;
    // With a store, the desired tables, the audit records and this node's maintenance reports are
    // journalled before they apply, and a start replays them (errors "store_corrupt", "store_failed").
    std::optional<StoreConfig> store;
    // The cluster's operator policy: signed commands and ICE commits are verified under it, unsigned
    // ones refused. With a store, what the journal shows accepted is remembered again at start.
    std::optional<OperatorPolicy> operator_policy;
    // Without an operator policy, signed commands and ICE commits are still held to these windows and
    // applied once each (the policy's own windows apply when there is one).
    uint64_t freshness_window_ms = kDefaultFreshnessWindowMs;
    uint64_t future_skew_ms = kDefaultFutureSkewMs;
    LoopPolicy policy_defaults() const;
};

// Hooks of the loop that `start` installs before the loop task runs (all optional).
struct LoopHooks {
    std::shared_ptr<CommandVerifier> verifier;
    std::shared_ptr<AuditSink> audit_sink;
    std::shared_ptr<LogSink> log_sink;
    std::shared_ptr<MigrationAbortDispatcher> aborter;
    std::function<std::vector<MigrationRecordView>()> in_flight;
    std::shared_ptr<ReportSink> reports;
};

struct ShutdownReport {
    uint64_t actions_succeeded = 0, actions_failed = 0, actions_deferred = 0, actions_gated = 0, actions_retried = 0,
             backpressure_engaged = 0, backpressure_released = 0, reports_dropped = 0;
    uint64_t loop_ticks = 0;
    uint64_t actions_dropped = 0;
};

struct ShutdownError {
    enum class Kind : uint8_t { LoopTimeout, LoopJoinError, ExecutorTimeout, ExecutorJoinError };
    Kind kind = Kind::LoopTimeout;
    std::string task_failure;  // the join errors
    std::string to_string() const;
    // What front ends report: "runtime shutdown failed: " and the text form.
    std::string message() const { return "runtime shutdown failed: " + to_string(); }
};

inline constexpr uint64_t kShutdownWaitNs = 2 * kNsPerSec;

class ZereOsRuntime {
public:
    // Starts the loop and executor tasks on `rt`. The dispatcher carries the executor's actions out
    // behind the SDK's own (which tells a daemon to shut down before its stop goes on).
    static Result<std::unique_ptr<ZereOsRuntime>, ZereOsError> start(rt::RuntimeHandle rt, ZereOsConfig config,
                                                                     std::shared_ptr<ActionDispatcher> dispatcher,
                                                                     LoopHooks hooks = {});
    ~ZereOsRuntime();

    // Waits for room; fails only with LoopClosed.
    rt::Task<Result<void, SubmitError>> submit(ZereOsEvent event) const;
    // Never waits.
    Result<void, SubmitError> try_submit(ZereOsEvent event) const;
    // Submits and returns once the loop has applied the event (or refused it).
    rt::Task<Result<void, ZereOsError>> submit_applied(ZereOsEvent event) const;

    // The desired-state setters: each returns once the loop has taken the change in.
    rt::Task<Result<void, ZereOsError>> set_desired_count(uint64_t chain, uint32_t count) const;
    rt::Task<Result<void, ZereOsError>> set_chain_flag(uint64_t chain, uint8_t flag) const;
    rt::Task<Result<void, ZereOsError>> set_daemon(DaemonKey daemon, uint8_t intent,
                                                   std::optional<uint64_t> placement) const;

    // Stops the loop, then the executor, each within 2 s; consumes the runtime.
    static rt::Task<Result<ShutdownReport, ShutdownError>> shutdown(std::unique_ptr<ZereOsRuntime> runtime);

    std::shared_ptr<const ZereOsSnapshot> latest_snapshot() const { return latest_->load(); }
    const std::shared_ptr<SnapshotCell>& snapshot_cell() const noexcept { return latest_; }
    rt::watch::Receiver<uint64_t> snapshot_changes() const { return changes_rx_; }
    SourceRegistry& sources() const { return *sources_; }
    PollList& poll_list() const { return *poll_list_; }
    void set_scorer(std::shared_ptr<PlacementScorer> s) const { scorer_->set(std::move(s)); }
    const std::shared_ptr<ControlRouter>& control_router() const noexcept { return router_; }
    const std::shared_ptr<compute::DaemonRegistry>& registry() const noexcept { return sdk_->registry; }
    const std::shared_ptr<SdkShared>& sdk() const noexcept { return sdk_; }
    // Reports the sink could not queue.
    uint64_t undelivered_reports() const noexcept { return sdk_->sink->undelivered(); }

    // Registers a daemon with its own control channel; kind "register_failed" when the table refuses.
    Result<std::shared_ptr<ZereOsDaemonHandle>, SdkError> register_daemon(std::unique_ptr<compute::ZereDaemon> daemon,
                                                                          zere::EntityKeypair keypair) const {
        return zereos::register_daemon(sdk_, std::move(daemon), keypair);
    }
    // How start_daemon actions for `name` build and run the daemon.
    void add_launcher(std::string name, Launcher launcher) const {
        launching_->add_launcher(std::move(name), std::move(launcher));
    }
    const std::shared_ptr<LaunchingDispatcher>& launching() const noexcept { return launching_; }
    const std::shared_ptr<FailureRecorder>& failures() const noexcept { return failures_; }
    const ExecutorMetrics& executor_metrics() const noexcept { return *metrics_; }
    uint64_t dropped_actions() const noexcept { return dropped_actions_->load(std::memory_order_relaxed); }
    const SourceSender& source_sender() const noexcept { return tx_; }
    const std::shared_ptr<rt::NodeClock>& clock() const noexcept { return clock_; }
    uint64_t this_node() const noexcept { return this_node_; }
    size_t control_capacity() const noexcept { return control_capacity_; }
    uint64_t runtime_epoch_id() const noexcept { return epoch_; }
    // Entries in the store's journal (0 without a store).
    uint64_t journal_entries() const { return journal_ ? journal_->entries() : 0; }
    const std::shared_ptr<Journal>& journal() const noexcept { return journal_; }
    // The verifier built from the configuration's operator policy, or the unenforced one that holds
    // signed commands to the freshness window and the replay guard (empty only when a hook's own
    // verifier replaced it).
    const std::shared_ptr<AdminVerifier>& verifier() const noexcept { return verifier_; }

private:
    ZereOsRuntime() = default;

    // The stages of `start`, in their order: the shared tables and the two queues, the loop over them,
    // the command verifier, the journal (its replay and the checkpoint the loop writes), the executor.
    struct Queues {
        SourceReceiver events;
        ActionQueue actions;
        ActionQueueEnd actions_end;
    };
    Queues make_tables(const ZereOsConfig& config);
    std::unique_ptr<EventLoop> make_loop(const ZereOsConfig& config, SourceReceiver events, ActionQueue actions,
                                         std::function<std::vector<MigrationRecordView>()> in_flight);
    void install_verifier(SourceStep& step, ZereOsConfig& config, std::shared_ptr<CommandVerifier> hook);
    Result<std::function<void(bool)>, ZereOsError> open_store(const StoreConfig& store, const rt::RuntimeHandle& rt,
                                                              EventLoop& loop, std::shared_ptr<AuditSink> audit_sink);
    std::unique_ptr<Executor> make_executor(const ZereOsConfig& config, const rt::RuntimeHandle& rt,
                                            std::shared_ptr<ActionDispatcher> dispatcher, ActionQueueEnd actions_end,
                                            std::shared_ptr<ReportSink> reports);

    SourceSender tx_{nullptr};
    std::shared_ptr<SnapshotCell> latest_;
    rt::watch::Receiver<uint64_t> changes_rx_{nullptr, 0};
    std::shared_ptr<SourceRegistry> sources_;
    std::shared_ptr<PollList> poll_list_;
    std::shared_ptr<ScorerSlot> scorer_;
    std::shared_ptr<FailureRecorder> failures_;
    std::shared_ptr<ExecutorMetrics> metrics_;
    std::shared_ptr<std::atomic<uint64_t>> dropped_actions_;
    std::shared_ptr<ControlRouter> router_;
    std::shared_ptr<SdkShared> sdk_;
    std::shared_ptr<LaunchingDispatcher> launching_;
    std::shared_ptr<Journal> journal_;
    std::shared_ptr<AdminVerifier> verifier_;
    std::shared_ptr<rt::NodeClock> clock_;
    rt::JoinHandle<uint64_t> loop_task_;
    rt::JoinHandle<std::shared_ptr<ExecutorMetrics>> exec_task_;
    uint64_t this_node_ = 0;
    size_t control_capacity_ = 8;
    uint64_t epoch_ = 0;
};

// Draws a runtime epoch id from the operating system's random generator.
uint64_t draw_runtime_epoch_id(const rt::NodeClock& clock) noexcept;

}  // namespace qel::zereos
