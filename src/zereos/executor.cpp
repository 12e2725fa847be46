#include "zereos/executor.hpp"

#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/invariant.hpp"
#include "base/random.hpp"
#include "zereos/wait.hpp"

namespace qel::zereos {

bool ActionQueue::try_push(ActionEnvelope env) const {
    // Counted before the send, so the receiver never sees a value it cannot uncount.
    pending->fetch_add(1, std::memory_order_relaxed);
    if (tx.try_send(std::move(env))) return true;
    pending->fetch_sub(1, std::memory_order_relaxed);
    return false;
}

std::pair<ActionQueue, ActionQueueEnd> action_queue(size_t capacity) {
    auto [tx, rx] = rt::mpsc::channel<ActionEnvelope>(capacity);
    auto pending = std::make_shared<std::atomic<size_t>>(0);
    return {ActionQueue{std::move(tx), pending}, ActionQueueEnd{std::move(rx), pending}};
}

// ---- deferred heap ---------------------------------------------------------------------------------

void DeferredHeap::sift_up(size_t i) {
    while (i > 0) {
        const size_t parent = (i - 1) / 2;
        if (!(items_[i].due < items_[parent].due)) break;
        std::swap(items_[i], items_[parent]);
        i = parent;
    }
}

void DeferredHeap::push(DeferredAction a) {
    items_.push_back(std::move(a));
    sift_up(items_.size() - 1);
}

DeferredAction DeferredHeap::pop() {
    QEL_INVARIANT(!items_.empty(), "deferred heap non-empty");
    DeferredAction out = std::move(items_.front());
    DeferredAction last = std::move(items_.back());
    items_.pop_back();
    if (items_.empty()) return out;
    // The hole at the root moves to the bottom along the child due earlier; the right one on a tie.
    size_t hole = 0;
    const size_t n = items_.size();
    for (;;) {
        const size_t left = 2 * hole + 1;
        if (left >= n) break;
        size_t child = left;
        if (left + 1 < n && items_[left + 1].due <= items_[left].due) child = left + 1;
        items_[hole] = std::move(items_[child]);
        hole = child;
    }
    items_[hole] = std::move(last);
    sift_up(hole);
    return out;
}

// ---- executor ----------------------------------------------------------------------------------------

Executor::Executor(ActionQueueEnd queue, ExecutorConfig config, std::shared_ptr<ActionDispatcher> dispatcher,
                   std::shared_ptr<FailureRecorder> failures, std::shared_ptr<ExecutorMetrics> metrics,
                   std::shared_ptr<ReportSink> reports, std::shared_ptr<rt::NodeClock> clock)
    : queue_(std::move(queue)),
      config_(config),
      dispatcher_(std::move(dispatcher)),
      failures_(std::move(failures)),
      metrics_(std::move(metrics)),
      reports_(std::move(reports)),
      clock_(std::move(clock)),
      rng_(random_u64() | 1) {}

uint64_t Executor::next_random() {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    return rng_;
}

void Executor::update_backpressure() {
    const size_t depth = queue_.pending->load(std::memory_order_relaxed) + heap_.size();
    if (!backpressure_ && depth >= config_.queue_high_water) {
        backpressure_ = true;
        metrics_->backpressure_engaged.fetch_add(1, std::memory_order_relaxed);
    } else if (backpressure_ && depth <= config_.queue_low_water) {
        backpressure_ = false;
        metrics_->backpressure_released.fetch_add(1, std::memory_order_relaxed);
    }
}

void Executor::send_report(const ActionEnvelope& env, ActionOutcome outcome) {
    ActionReport r{std::move(outcome), action_kind_name(env.action), env.id, wall_ms(*clock_)};
    if (!reports_->report(std::move(r))) metrics_->reports_dropped.fetch_add(1, std::memory_order_relaxed);
}

void Executor::fail_final(const ActionEnvelope& env, std::string reason) {
    metrics_->actions_failed.fetch_add(1, std::memory_order_relaxed);
    failures_->record_failure("action-id:" + std::to_string(env.id), reason);
    send_report(env, ActionOutcome{ActionOutcome::Kind::Failed, std::move(reason), std::nullopt});
}

void Executor::defer(ActionEnvelope env, uint32_t attempts, Instant now, uint64_t delay_ns) {
    const uint32_t next = attempts == UINT32_MAX ? attempts : attempts + 1;
    if (next > config_.max_defer_count) {
        fail_final(env, "deferred " + std::to_string(next) + " times — exceeds max_defer_count " +
                            std::to_string(config_.max_defer_count));
        return;
    }
    metrics_->actions_deferred.fetch_add(1, std::memory_order_relaxed);
    heap_.push(DeferredAction{std::move(env), add_or_base(now, delay_ns), next});
}

rt::Task<void> Executor::handle(ActionEnvelope env, uint32_t attempts) {
    const Instant now = clock_->monotonic_ns();
    std::erase_if(daemon_backoff_, [now](const auto& kv) { return kv.second <= now; });
    std::erase_if(chain_cooldowns_, [now](const auto& kv) { return kv.second <= now; });
    if (now >= kNsPerSec)
        std::erase_if(migration_window_, [now](const auto& e) { return e.second <= now - kNsPerSec; });
    update_backpressure();

    const ZereOsAction& a = env.action;
    switch (a.index()) {
        case 0:
        case 1:
        case 9: {
            DaemonKey key;
            if (const auto* s = std::get_if<act::StartDaemon>(&a)) key = {s->name, s->id};
            if (const auto* s = std::get_if<act::StopDaemon>(&a)) key = {s->name, s->id};
            if (const auto* s = std::get_if<act::ApplyBackoff>(&a)) key = {s->name, s->id};
            if (auto it = daemon_backoff_.find(key); it != daemon_backoff_.end() && it->second > now) {
                const uint64_t remaining = ms_since(it->second, now);
                metrics_->actions_gated.fetch_add(1, std::memory_order_relaxed);
                failures_->record_failure("action-id:" + std::to_string(env.id),
                                          "gated (daemon-backoff) for " + std::to_string(remaining) + " ms");
                send_report(env, ActionOutcome{ActionOutcome::Kind::Gated, "daemon-backoff", remaining});
                co_return;
            }
            break;
        }
        case 2: {
            const uint64_t chain = std::get<act::PullReplica>(a).chain;
            if (auto it = chain_cooldowns_.find(chain); it != chain_cooldowns_.end() && it->second > now) {
                defer(std::move(env), attempts, now, it->second - now);
                co_return;
            }
            if (last_pull_) {
                const Instant free_at = add_or_base(last_pull_->at, config_.pull_replica_spacing_ns);
                if (free_at > now) {
                    defer(std::move(env), attempts, now, free_at - now);
                    co_return;
                }
            }
            last_pull_ = LastPull{env.id, now};
            chain_cooldowns_[chain] = add_or_base(now, config_.replica_cooldown_ns);
            break;
        }
        case 3: {
            const uint64_t chain = std::get<act::DropReplica>(a).chain;
            if (auto it = chain_cooldowns_.find(chain); it != chain_cooldowns_.end() && it->second > now) {
                defer(std::move(env), attempts, now, it->second - now);
                co_return;
            }
            chain_cooldowns_[chain] = add_or_base(now, config_.replica_cooldown_ns);
            break;
        }
        case 6:
            if (migration_window_.size() >= config_.max_blob_migrations_per_sec) {
                defer(std::move(env), attempts, now, kMigrationDeferNs);
                co_return;
            }
            migration_window_.emplace_back(env.id, now);
            break;
        default: break;
    }
    co_await dispatch(std::move(env), attempts);
}

rt::Task<void> Executor::dispatch(ActionEnvelope env, uint32_t attempts) {
    std::optional<Result<void, DispatchError>> answer;
    try {
        answer.emplace(co_await dispatcher_->dispatch(env.action));
    } catch (const boost::system::system_error& e) {
        // The executor's own cancellation passes on; anything else the dispatcher threw is its failure.
        if (e.code() == boost::asio::error::operation_aborted) throw;
        answer.emplace(std::unexpected(DispatchError{"dispatcher panicked", std::nullopt}));
    } catch (...) {
        answer.emplace(std::unexpected(DispatchError{"dispatcher panicked", std::nullopt}));
    }
    if (*answer) {
        metrics_->actions_succeeded.fetch_add(1, std::memory_order_relaxed);
        send_report(env, ActionOutcome{ActionOutcome::Kind::Succeeded, {}, std::nullopt});
        co_return;
    }
    DispatchError err = std::move(answer->error());
    if (const auto* p = std::get_if<act::PullReplica>(&env.action)) {
        if (last_pull_ && last_pull_->id == env.id) last_pull_.reset();
        chain_cooldowns_.erase(p->chain);
    } else if (const auto* d = std::get_if<act::DropReplica>(&env.action)) {
        chain_cooldowns_.erase(d->chain);
    } else if (std::holds_alternative<act::MigrateBlob>(env.action)) {
        std::erase_if(migration_window_, [&](const auto& e) { return e.first == env.id; });
    }
    update_backpressure();
    if (!err.retry_after_ns) {
        fail_final(env, std::move(err.message));
        co_return;
    }
    const uint32_t next = attempts == UINT32_MAX ? attempts : attempts + 1;
    if (next > config_.max_defer_count) {
        fail_final(env, "dispatch retry budget exhausted after " + std::to_string(next) + " attempts");
        co_return;
    }
    metrics_->actions_retried.fetch_add(1, std::memory_order_relaxed);
    send_report(env, ActionOutcome{ActionOutcome::Kind::Failed, err.message, ms_of(*err.retry_after_ns)});
    const Instant due = add_or_base(clock_->monotonic_ns(), *err.retry_after_ns);
    heap_.push(DeferredAction{std::move(env), due, next});
}

rt::Task<std::shared_ptr<ExecutorMetrics>> Executor::run() {
    Instant next_tick = clock_->monotonic_ns();  // the first tick is due at once
    for (;;) {
        // The three branches have no priority: the check starts at a random one each time.
        const unsigned start = static_cast<unsigned>(next_random() % 3);
        bool done = false, closed = false;
        for (unsigned k = 0; k < 3 && !done; ++k) {
            const Instant now = clock_->monotonic_ns();
            switch ((start + k) % 3) {
                case 0: {
                    auto got = queue_.rx.try_recv();
                    if (got) {
                        queue_.pending->fetch_sub(1, std::memory_order_relaxed);
                        co_await handle(std::move(*got), 0);
                        done = true;
                    } else if (got.error().kind == rt::mpsc::TryRecvError::Kind::Disconnected) {
                        closed = done = true;
                    }
                    break;
                }
                case 1:
                    if (!heap_.empty() && heap_.top().due <= now) {
                        DeferredAction d = heap_.pop();
                        co_await handle(std::move(d.envelope), d.attempts);
                        done = true;
                    }
                    break;
                case 2:
                    if (next_tick <= now) {
                        update_backpressure();
                        // A late tick is not made up: the next one comes a full period after it.
                        next_tick =
                            add_saturating(next_tick + kExecutorTickNs > now ? next_tick : now, kExecutorTickNs);
                        done = true;
                    }
                    break;
            }
        }
        if (closed) break;
        if (done) continue;
        Instant deadline = next_tick;
        if (!heap_.empty() && heap_.top().due < deadline) deadline = heap_.top().due;
        auto r = co_await detail::recv_or_deadline(queue_.rx, *clock_, deadline);
        if (r.closed) break;
        if (r.value) {
            queue_.pending->fetch_sub(1, std::memory_order_relaxed);
            co_await handle(std::move(*r.value), 0);
        }
    }
    co_return metrics_;
}

}  // namespace qel::zereos
