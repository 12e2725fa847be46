#include "zereos/event_loop.hpp"

#include "zereos/wait.hpp"

namespace qel::zereos {

EventLoop::EventLoop(LoopPolicy policy, std::shared_ptr<rt::NodeClock> clock, SourceReceiver events,
                     ActionQueue actions, LoopShared shared, uint64_t runtime_epoch_id)
    : policy_(policy),
      clock_(std::move(clock)),
      events_(std::move(events)),
      actions_(std::move(actions)),
      shared_(std::move(shared)),
      epoch_(runtime_epoch_id),
      step_(policy.this_node, clock_, shared_.failures),
      stable_instant_(clock_->monotonic_ns()) {}

void EventLoop::handle_item(SourceItem item) {
    AuditOutcome verdict;
    const bool applied = step_.handle(state_, std::move(item.event), item.verdict ? &verdict : nullptr);
    if (item.applied) (void)item.applied->send(applied);
    if (item.verdict) item.verdict->decided(verdict);
    if (after_event_) after_event_();
}

void EventLoop::publish(Instant now) {
    if (step_.audit_version() != audit_array_version_) {
        const auto& ring = step_.audit_ring();
        audit_array_ = std::make_shared<const std::vector<AdminAuditRecord>>(ring.begin(), ring.end());
        audit_array_version_ = step_.audit_version();
    }
    if (step_.log_version() != log_array_version_) {
        const auto& ring = step_.log_ring();
        log_array_ = std::make_shared<const std::vector<LogRecord>>(ring.begin(), ring.end());
        log_array_version_ = step_.log_version();
    }
    ZereOsSnapshot::Inputs in{state_,
                              step_.desired().counts,
                              recent_,
                              shared_.failures ? shared_.failures->copy() : std::vector<FailureRecord>{},
                              shared_.in_flight ? shared_.in_flight() : std::vector<MigrationRecordView>{},
                              audit_array_,
                              log_array_,
                              policy_.this_node};
    auto live = std::make_shared<ZereOsSnapshot>(ZereOsSnapshot::build(in, now));
    live->runtime_epoch_id = epoch_;
    shared_.latest->store(std::move(live));
    ZereOsSnapshot stable = ZereOsSnapshot::build(in, stable_instant_);
    stable.runtime_epoch_id = epoch_;
    if (!previous_stable_ || !(*previous_stable_ == stable)) {
        previous_stable_ = std::move(stable);
        shared_.changes->send_modify([](uint64_t& v) { ++v; });
    }
}

bool EventLoop::tick_pass() {
    const uint64_t me = policy_.this_node;
    state_.apply(ev::Tick{}, me, clock_->monotonic_ns());
    step_.after_tick(state_);
    refresh_peer_observations(state_, *shared_.sources);
    shared_.poll_list->poll_all();
    const Instant now = state_.state_now(clock_->monotonic_ns());
    std::shared_ptr<PlacementScorer> scorer = shared_.scorer->get();
    if (scorer) refresh_chain_scores(scores_, state_, me, *scorer, now, policy_.chain_score_refresh_ns);

    ReconcileInputs rin{state_,
                        step_.desired(),
                        me,
                        policy_.rtt,
                        policy_.recovery_hold_ns,
                        policy_.heat,
                        scorer ? &scores_.holder_scores : nullptr,
                        scorer.get(),
                        now};
    std::vector<ZereOsAction> plan = reconcile(rin);
    record_action_effects(state_, plan, now);
    state_.pending_evictions.clear();
    state_.pending_cutovers.clear();
    ++tick_count_;

    uint64_t dropped = 0;
    for (auto& action : plan) {
        const uint64_t id = next_action_id_++;
        ZereOsAction copy = action;
        if (actions_.try_push(ActionEnvelope{std::move(action), now, id}))
            recent_.push_back(ActionEnvelope{std::move(copy), now, id});
        else
            ++dropped;
    }
    if (dropped) shared_.dropped_actions->fetch_add(dropped, std::memory_order_relaxed);

    publish(now);
    while (recent_.size() > policy_.action_queue_capacity) recent_.pop_front();

    for (size_t i = 0; i < kDrainPerPass; ++i) {
        auto got = events_.try_recv();
        if (!got) {
            if (got.error().kind == rt::mpsc::TryRecvError::Kind::Disconnected) return true;
            break;
        }
        if (std::holds_alternative<ev::LoopShutdown>(got->event)) return true;
        handle_item(std::move(*got));
    }
    return false;
}

rt::Task<uint64_t> EventLoop::run() {
    const uint64_t period = policy_.tick_interval_ns;
    // The schedule starts when the loop was built (by start), not when its task first runs.
    Instant next_tick = add_saturating(stable_instant_, period);
    for (;;) {
        const Instant now = clock_->monotonic_ns();
        if (now >= next_tick) {
            // The tick wins over a waiting event. A late tick is not made up: the next one is a full
            // period after this one was taken.
            next_tick = add_saturating(now > add_saturating(next_tick, 5 * kNsPerMs) ? now : next_tick, period);
            if (tick_pass()) break;
            continue;
        }
        auto got = events_.try_recv();
        if (got) {
            if (std::holds_alternative<ev::LoopShutdown>(got->event)) break;
            handle_item(std::move(*got));
            continue;
        }
        if (got.error().kind == rt::mpsc::TryRecvError::Kind::Disconnected) break;
        auto r = co_await detail::recv_or_deadline(events_, *clock_, next_tick);
        if (r.closed) break;
        if (r.value) {
            if (std::holds_alternative<ev::LoopShutdown>(r.value->event)) break;
            handle_item(std::move(*r.value));
        }
    }
    // Closing the receiving end now: later sends fail, and what is still queued goes with it.
    events_.close();
    co_return tick_count_;
}

}  // namespace qel::zereos
