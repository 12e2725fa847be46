#include "zereos/runtime.hpp"

#include <unistd.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/invariant.hpp"
#include "base/random.hpp"
#include "zereos/audit_chain.hpp"
#include "zereos/checkpoint.hpp"
#include "zereos/sdk/dispatchers.hpp"

namespace qel::zereos {

std::string ShutdownError::to_string() const {
    switch (kind) {
        case Kind::LoopTimeout: return "LoopTimeout";
        case Kind::LoopJoinError: return "LoopJoinError(" + task_failure + ")";
        case Kind::ExecutorTimeout: return "ExecutorTimeout";
        case Kind::ExecutorJoinError: return "ExecutorJoinError(" + task_failure + ")";
    }
    return {};
}

LoopPolicy ZereOsConfig::policy_defaults() const {
    LoopPolicy p;
    p.this_node = this_node;
    p.tick_interval_ns = tick_interval_ms * kNsPerMs;
    p.action_queue_capacity = static_cast<size_t>(action_queue_capacity);
    return p;
}

uint64_t draw_runtime_epoch_id(const rt::NodeClock&) noexcept { return random_u64(); }

namespace {

ZereOsError invalid(std::string message) { return ZereOsError{"invalid_config", std::move(message)}; }

// `at_exit` runs on the loop's task once the loop has stopped (the journal's last checkpoint).
rt::Task<uint64_t> run_loop(std::unique_ptr<EventLoop> loop, std::function<void(bool)> checkpoint) {
    const uint64_t ticks = co_await loop->run();
    if (checkpoint) checkpoint(true);
    co_return ticks;
}

rt::Task<std::shared_ptr<ExecutorMetrics>> run_executor(std::unique_ptr<Executor> exec) {
    co_return co_await exec->run();
}

// The task's result, or nothing when the deadline on the node clock came first.
template <class T>
rt::Task<std::optional<Result<T, rt::JoinError>>> join_or_deadline(const rt::JoinHandle<T>& task, rt::NodeClock& clock,
                                                                   Instant deadline) {
    namespace asio = boost::asio;
    if (task.is_finished()) co_return co_await task.join();
    auto ex = co_await asio::this_coro::executor;
    auto [order, join_ex, joined, sleep_ex, slept] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, task.join(), asio::deferred),
            asio::co_spawn(ex, clock.sleep_until_unless_cancelled(deadline), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order, (void)sleep_ex, (void)slept;
    if (!join_ex) co_return std::move(joined);
    co_return std::nullopt;
}

}  // namespace

namespace {

// Refused here instead of a loop that fails at once or a channel that cannot be made.
Result<void, ZereOsError> check_start(const ZereOsConfig& config, const rt::RuntimeHandle& rt) {
    if (config.tick_interval_ms == 0) return std::unexpected(invalid("tick_interval_ms must be greater than 0"));
    if (config.tick_interval_ms > UINT64_MAX / kNsPerMs)
        return std::unexpected(invalid("tick_interval_ms is too large"));
    if (config.event_queue_capacity == 0 || config.event_queue_capacity > kMaxChannelCapacity)
        return std::unexpected(invalid("event_queue_capacity must be between 1 and 2305843009213693951"));
    if (config.action_queue_capacity == 0 || config.action_queue_capacity > kMaxChannelCapacity)
        return std::unexpected(invalid("action_queue_capacity must be between 1 and 2305843009213693951"));
    if (config.control_capacity == 0) return std::unexpected(invalid("control_capacity must be greater than 0"));
    if (!rt) return std::unexpected(ZereOsError{"no_runtime", "ZereOS must be started on a running runtime"});
    return {};
}

}  // namespace

Result<std::unique_ptr<ZereOsRuntime>, ZereOsError> ZereOsRuntime::start(rt::RuntimeHandle rt, ZereOsConfig config,
                                                                         std::shared_ptr<ActionDispatcher> dispatcher,
                                                                         LoopHooks hooks) {
    if (auto checked = check_start(config, rt); !checked) return std::unexpected(std::move(checked.error()));
    if (!dispatcher) dispatcher = std::make_shared<LoggingDispatcher>();

    std::unique_ptr<ZereOsRuntime> r(new ZereOsRuntime());
    auto [rx, aq, aq_end] = r->make_tables(config);
    auto loop = r->make_loop(config, std::move(rx), std::move(aq), std::move(hooks.in_flight));
    SourceStep& step = loop->source_step();
    r->install_verifier(step, config, std::move(hooks.verifier));
    std::function<void(bool)> checkpoint;
    if (config.store) {
        auto opened = r->open_store(*config.store, rt, *loop, hooks.audit_sink);
        if (!opened) return std::unexpected(std::move(opened.error()));
        checkpoint = std::move(*opened);
    }
    if (hooks.audit_sink) step.set_audit_sink(std::move(hooks.audit_sink));
    if (hooks.log_sink) step.set_log_sink(std::move(hooks.log_sink));
    if (hooks.aborter) step.set_aborter(std::move(hooks.aborter));
    auto exec = r->make_executor(config, rt, std::move(dispatcher), std::move(aq_end), std::move(hooks.reports));

    r->loop_task_ = rt::spawn(rt, run_loop(std::move(loop), std::move(checkpoint)));
    r->exec_task_ = rt::spawn(rt, run_executor(std::move(exec)));
    return r;
}

ZereOsRuntime::Queues ZereOsRuntime::make_tables(const ZereOsConfig& config) {
    clock_ = config.clock ? config.clock : rt::system_node_clock();
    this_node_ = config.this_node;
    control_capacity_ = config.control_capacity;
    failures_ = std::make_shared<FailureRecorder>(clock_);
    metrics_ = std::make_shared<ExecutorMetrics>();
    dropped_actions_ = std::make_shared<std::atomic<uint64_t>>(0);
    sources_ = std::make_shared<SourceRegistry>();
    poll_list_ = std::make_shared<PollList>();
    scorer_ = std::make_shared<ScorerSlot>();
    router_ = std::make_shared<ControlRouter>(clock_);

    auto [tx, rx] = rt::mpsc::channel<SourceItem>(static_cast<size_t>(config.event_queue_capacity));
    auto [aq, aq_end] = action_queue(static_cast<size_t>(config.action_queue_capacity));
    tx_ = std::move(tx);
    epoch_ = draw_runtime_epoch_id(*clock_);
    return Queues{std::move(rx), std::move(aq), std::move(aq_end)};
}

std::unique_ptr<EventLoop> ZereOsRuntime::make_loop(const ZereOsConfig& config, SourceReceiver rx, ActionQueue aq,
                                                    std::function<std::vector<MigrationRecordView>()> in_flight) {
    auto empty = std::make_shared<ZereOsSnapshot>();
    empty->runtime_epoch_id = epoch_;
    latest_ = std::make_shared<SnapshotCell>(std::move(empty));
    auto [wtx, wrx] = rt::watch::channel<uint64_t>(0);
    changes_rx_ = std::move(wrx);

    LoopShared shared{latest_,          std::make_shared<rt::watch::Sender<uint64_t>>(std::move(wtx)),
                      sources_,         poll_list_,
                      scorer_,          failures_,
                      dropped_actions_, std::move(in_flight)};
    auto loop = std::make_unique<EventLoop>(config.policy_defaults(), clock_, std::move(rx), std::move(aq),
                                            std::move(shared), epoch_);
    loop->source_step().set_notifier(router_);
    return loop;
}

void ZereOsRuntime::install_verifier(SourceStep& step, ZereOsConfig& config, std::shared_ptr<CommandVerifier> hook) {
    if (config.operator_policy) {
        verifier_ = std::make_shared<AdminVerifier>(std::move(*config.operator_policy));
        step.set_verifier(verifier_);
    } else if (hook) {
        step.set_verifier(std::move(hook));
    } else {
        verifier_ = std::make_shared<AdminVerifier>(
            OperatorPolicy::unenforced(config.freshness_window_ms, config.future_skew_ms));
        step.set_verifier(verifier_);
    }
}

Result<std::function<void(bool)>, ZereOsError> ZereOsRuntime::open_store(const StoreConfig& store,
                                                                         const rt::RuntimeHandle& rt, EventLoop& loop,
                                                                         std::shared_ptr<AuditSink> audit_sink) {
    SourceStep& step = loop.source_step();
    // The newest checkpoint holds what the entries it covers rebuild; only the entries after it
    // are verified and replayed.
    auto cp = read_checkpoint(store.dir, this_node_, store.key.entity_id());
    if (!cp) return std::unexpected(ZereOsError{"store_corrupt", "store_corrupt: journal " + cp.error()});
    // Without the covered digest a checkpoint cannot vouch for the entries it covers: walk them all.
    if (*cp && !(*cp)->covered_digest) cp->reset();
    auto opened = Journal::open(store, this_node_, rt, clock_, *cp ? &**cp : nullptr);
    if (!opened) return std::unexpected(std::move(opened.error()));
    journal_ = std::move(opened->first);
    if (*cp) restore_checkpoint(**cp, step, loop.state(), verifier_.get(), *clock_);
    replay_journal(opened->second, step, loop.state(), *clock_);
    if (verifier_) restore_verifier(*verifier_, opened->second, wall_ms(*clock_));
    // Every `checkpoint_every` entries, and when the loop stops with entries since the last one.
    std::function<void(bool)> checkpoint = [j = journal_, step = &step, state = &loop.state(), verifier = verifier_,
                                            clock = clock_, every = store.checkpoint_every](bool last) {
        const uint64_t count = j->entries();
        const uint64_t done = j->checkpointed();
        if (count == done || (!last && (every == 0 || count - done < every))) return;
        const Journal::Tip tip = j->checkpoint_tip();
        JournalCheckpoint cp = capture_checkpoint(tip.count, tip.link, *step, *state, verifier.get(), *clock);
        cp.covered_digest = tip.digest;
        (void)j->write_checkpoint(cp);
    };
    loop.set_after_event([checkpoint] { checkpoint(false); });
    step.set_audit_sink(std::make_shared<JournalAuditSink>(journal_, std::move(audit_sink)));
    step.set_table_journal([j = journal_](const ZereOsEvent& e) { return j->append_table(e); });
    return checkpoint;
}

std::unique_ptr<Executor> ZereOsRuntime::make_executor(const ZereOsConfig& config, const rt::RuntimeHandle& rt,
                                                       std::shared_ptr<ActionDispatcher> dispatcher,
                                                       ActionQueueEnd aq_end, std::shared_ptr<ReportSink> reports) {
    sdk_ = std::make_shared<SdkShared>(
        SdkShared{config.registry ? config.registry : std::make_shared<compute::DaemonRegistry>(), router_,
                  std::make_shared<DaemonEventSink>(tx_, clock_), tx_, clock_, config.control_capacity});
    sdk_->registry->set_sink(sdk_->sink);
    launching_ = std::make_shared<LaunchingDispatcher>(sdk_, rt, std::move(dispatcher));
    auto sdk = std::make_shared<SdkDispatcher>(router_, clock_, launching_);
    if (!reports) reports = std::make_shared<DiscardingReportSink>();
    return std::make_unique<Executor>(std::move(aq_end), ExecutorConfig{}, std::move(sdk), failures_, metrics_,
                                      std::move(reports), clock_);
}

ZereOsRuntime::~ZereOsRuntime() {
    // A runtime dropped without shutdown stops its tasks; its daemons leave the table.
    loop_task_.abort();
    exec_task_.abort();
    if (launching_) launching_->stop_all();
    if (sdk_) sdk_->registry->set_sink(nullptr);
    if (router_) router_->close_all();
}

rt::Task<Result<void, SubmitError>> ZereOsRuntime::submit(ZereOsEvent event) const {
    // Named before the await (see the g++ 12 note in runtime/runtime.hpp).
    SourceItem item{std::move(event), nullptr};
    auto r = co_await tx_.send(std::move(item));
    if (!r) co_return std::unexpected(SubmitError{SubmitError::Kind::LoopClosed});
    co_return Result<void, SubmitError>{};
}

Result<void, SubmitError> ZereOsRuntime::try_submit(ZereOsEvent event) const {
    auto r = tx_.try_send(SourceItem{std::move(event), nullptr});
    if (r) return {};
    return std::unexpected(
        SubmitError{r.error().is_full() ? SubmitError::Kind::QueueFull : SubmitError::Kind::LoopClosed});
}

rt::Task<Result<void, ZereOsError>> ZereOsRuntime::submit_applied(ZereOsEvent event) const {
    // No structured binding here (see the g++ 12 note in runtime/runtime.hpp).
    auto channel = rt::oneshot::channel<bool>();
    rt::oneshot::Receiver<bool> done_rx = std::move(channel.second);
    auto done_tx = std::make_shared<rt::oneshot::Sender<bool>>(std::move(channel.first));
    SourceItem item{std::move(event), std::move(done_tx)};
    auto sent = co_await tx_.send(std::move(item));
    if (!sent) co_return std::unexpected(ZereOsError{"loop_closed", "ZereOS loop has exited"});
    auto applied = co_await done_rx.recv();
    if (!applied) co_return std::unexpected(ZereOsError{"loop_closed", "ZereOS loop has exited"});
    if (!*applied) co_return std::unexpected(ZereOsError{"store_failed", "the change could not be stored"});
    co_return Result<void, ZereOsError>{};
}

rt::Task<Result<void, ZereOsError>> ZereOsRuntime::set_desired_count(uint64_t chain, uint32_t count) const {
    return submit_applied(ev::DesiredReplicaCount{chain, count});
}

rt::Task<Result<void, ZereOsError>> ZereOsRuntime::set_chain_flag(uint64_t chain, uint8_t flag) const {
    return submit_applied(ev::ChainFlag{chain, flag});
}

rt::Task<Result<void, ZereOsError>> ZereOsRuntime::set_daemon(DaemonKey daemon, uint8_t intent,
                                                              std::optional<uint64_t> placement) const {
    return submit_applied(ev::DaemonTableEntry{std::move(daemon), intent, placement});
}

rt::Task<Result<ShutdownReport, ShutdownError>> ZereOsRuntime::shutdown(std::unique_ptr<ZereOsRuntime> r) {
    ZereOsEvent stop = ev::LoopShutdown{};
    (void)co_await r->submit(std::move(stop));
    QEL_INVARIANT(static_cast<bool>(r->loop_task_), "loop_task taken twice — shutdown is consume-self");
    auto loop_task = std::move(r->loop_task_);
    r->loop_task_ = {};
    auto looped =
        co_await join_or_deadline(loop_task, *r->clock_, add_saturating(r->clock_->monotonic_ns(), kShutdownWaitNs));
    if (!looped) {
        loop_task.abort();
        co_return std::unexpected(ShutdownError{ShutdownError::Kind::LoopTimeout, {}});
    }
    if (!*looped)
        co_return std::unexpected(ShutdownError{ShutdownError::Kind::LoopJoinError, looped->error().to_string()});
    const uint64_t ticks = **looped;

    QEL_INVARIANT(static_cast<bool>(r->exec_task_), "exec_task taken twice — shutdown is consume-self");
    auto exec_task = std::move(r->exec_task_);
    r->exec_task_ = {};
    auto executed =
        co_await join_or_deadline(exec_task, *r->clock_, add_saturating(r->clock_->monotonic_ns(), kShutdownWaitNs));
    if (!executed) {
        exec_task.abort();
        co_return std::unexpected(ShutdownError{ShutdownError::Kind::ExecutorTimeout, {}});
    }
    if (!*executed)
        co_return std::unexpected(ShutdownError{ShutdownError::Kind::ExecutorJoinError, executed->error().to_string()});
    const ExecutorMetrics& m = *r->metrics_;
    auto ld = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
    co_return ShutdownReport{ld(m.actions_succeeded),     ld(m.actions_failed),  ld(m.actions_deferred),
                             ld(m.actions_gated),         ld(m.actions_retried), ld(m.backpressure_engaged),
                             ld(m.backpressure_released), ld(m.reports_dropped), ticks,
                             ld(*r->dropped_actions_)};
}

}  // namespace qel::zereos
