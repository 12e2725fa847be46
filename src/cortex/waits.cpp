// The waits on the fold: a caller's wait for a sequence or a write token, in a task or blocking, and
// the registry of waiters that a fold wakes when its marks move past what they wait for.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "cortex/adapter.hpp"
#include "cortex/spin.hpp"
#include "runtime/time.hpp"

namespace qel::cortex {

// ---------------------------------------------------------------------------------------------------
// Waiters

std::optional<AdapterCore::WaitSlot> AdapterCore::take_wait_slot() const noexcept {
    if (!wait_limited_) return WaitSlot();
    uint64_t free = wait_slots_.load(std::memory_order_acquire);
    while (free != 0) {
        if (wait_slots_.compare_exchange_weak(free, free - 1, std::memory_order_acq_rel)) return WaitSlot(&wait_slots_);
    }
    return std::nullopt;
}

struct AdapterCore::SeqWaiter {
    SeqWaiter(Mark m, uint64_t s) : mark(m), seq(s) {}
    const Mark mark;
    const uint64_t seq;
    // Under waiters_mutex_.
    bool linked = false;
    WaiterMap::iterator pos;
    // Async waiters only: notify_one keeps its signal for a waiter that has not suspended yet.
    std::optional<rt::Notify> wake;
};

bool AdapterCore::mark_reached(Mark mark, uint64_t seq) const noexcept {
    const uint64_t v = (mark == Mark::Folded ? folded_through_ : applied_through_).load(std::memory_order_seq_cst);
    return v != kNone && v >= seq;
}

void AdapterCore::unlink_locked(SeqWaiter& w) const {
    if (!w.linked) return;
    (w.mark == Mark::Folded ? folded_waiters_ : applied_waiters_).erase(w.pos);
    w.linked = false;
}

void AdapterCore::wake_waiters(bool all) {
    // One fence for every watermark stored since the last look: a waiter counts itself in `waiting_`
    // and then reads a watermark (both sequentially consistent), the fold stores its watermarks,
    // fences, and then reads `waiting_`, so one of the two sees the other.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waiting_.load(std::memory_order_seq_cst) == 0) return;
    std::vector<std::shared_ptr<SeqWaiter>> async;
    bool blocking = false;
    {
        std::lock_guard lock(waiters_mutex_);
        auto pop = [&](WaiterMap& map, uint64_t mark) {
            while (!map.empty() && (all || (mark != kNone && map.begin()->first <= mark))) {
                auto w = std::move(map.begin()->second);
                map.erase(map.begin());
                w->linked = false;
                if (w->wake)
                    async.push_back(std::move(w));
                else
                    blocking = true;
            }
        };
        pop(folded_waiters_, folded_through_.load(std::memory_order_seq_cst));
        pop(applied_waiters_, applied_through_.load(std::memory_order_seq_cst));
    }
    if (blocking) waiters_cv_.notify_all();
    for (auto& w : async) w->wake->notify_one();
}

void AdapterCore::block_until_mark(Mark mark, uint64_t seq,
                                   std::optional<std::chrono::steady_clock::time_point> deadline) const {
    auto w = std::make_shared<SeqWaiter>(mark, seq);
    waiting_.fetch_add(1, std::memory_order_seq_cst);
    {
        std::unique_lock lock(waiters_mutex_);
        if (!mark_reached(mark, seq) && running_now()) {
            WaiterMap& map = mark == Mark::Folded ? folded_waiters_ : applied_waiters_;
            w->pos = map.emplace(seq, w);
            w->linked = true;
            while (w->linked) {
                if (!deadline) {
                    waiters_cv_.wait(lock);
                } else if (waiters_cv_.wait_until(lock, *deadline) == std::cv_status::timeout) {
                    unlink_locked(*w);
                }
            }
        }
    }
    waiting_.fetch_sub(1, std::memory_order_seq_cst);
}

rt::Task<void> AdapterCore::sleep_until_mark(std::shared_ptr<const AdapterCore> self, Mark mark, uint64_t seq) {
    const AdapterCore& a = *self;
    auto w = std::make_shared<SeqWaiter>(mark, seq);
    w->wake.emplace();
    a.waiting_.fetch_add(1, std::memory_order_seq_cst);
    // Unlinks and uncounts the waiter however the wait ends (woken, timed out or cancelled).
    struct Registration {
        const AdapterCore& a;
        SeqWaiter& w;
        ~Registration() {
            {
                std::lock_guard lock(a.waiters_mutex_);
                a.unlink_locked(w);
            }
            a.waiting_.fetch_sub(1, std::memory_order_seq_cst);
        }
    } registration{a, *w};
    {
        std::lock_guard lock(a.waiters_mutex_);
        if (a.mark_reached(mark, seq) || !a.running_now()) co_return;
        WaiterMap& map = mark == Mark::Folded ? a.folded_waiters_ : a.applied_waiters_;
        w->pos = map.emplace(seq, w);
        w->linked = true;
    }
    auto waiting = w->wake->wait();
    co_await std::move(waiting);
}

// ---------------------------------------------------------------------------------------------------
// Waits

// The waits hold the adapter for as long as they run, so a wait spawned on its own outlives every
// handle safely.
rt::Task<SeqWait> AdapterCore::wait_for_seq(uint64_t seq) const { return wait_seq_impl(shared_from_this(), seq); }

rt::Task<Result<void, TokenWaitError>> AdapterCore::wait_for_token(WriteToken token, uint64_t timeout_ms) const {
    return wait_token_impl(shared_from_this(), token, timeout_ms);
}

rt::Task<SeqWait> AdapterCore::wait_seq_impl(std::shared_ptr<const AdapterCore> self, uint64_t seq) {
    const AdapterCore& a = *self;
    if (seq < a.start_seq_) co_return SeqWait{true, std::nullopt};
    for (;;) {
        if (a.mark_reached(Mark::Folded, seq)) co_return SeqWait{true, std::nullopt};
        if (!a.running_now()) {
            // The fold may have reached the sequence in its last batch.
            if (a.mark_reached(Mark::Folded, seq)) co_return SeqWait{true, std::nullopt};
            co_return SeqWait{false, a.folded_through()};
        }
        if (a.helped_to(Mark::Folded, seq)) continue;
        auto sleeping = sleep_until_mark(self, Mark::Folded, seq);
        co_await std::move(sleeping);
    }
}

namespace {

using Clock = std::chrono::steady_clock;

// Now + timeout; milliseconds that overflow the clock's range mean no deadline.
std::optional<Clock::time_point> deadline_after(uint64_t timeout_ms) {
    const auto now = Clock::now();
    const auto room = Clock::time_point::max() - now;
    const auto room_ms = std::chrono::duration_cast<std::chrono::milliseconds>(room).count();
    if (room_ms >= 0 && timeout_ms <= static_cast<uint64_t>(room_ms)) {
        return now + std::chrono::milliseconds(static_cast<int64_t>(timeout_ms));
    }
    return std::nullopt;
}

}  // namespace

std::optional<Result<void, TokenWaitError>> AdapterCore::token_outcome(uint64_t seq) const {
    using K = TokenWaitError::Kind;
    // The wait's own outcome first: a result and a deadline due at the same wake-up give the result.
    if (!mark_reached(Mark::Applied, seq)) {
        if (running_now()) return std::nullopt;
        // The fold task's last batch may have reached the sequence before it ended.
        if (!mark_reached(Mark::Applied, seq))
            return Result<void, TokenWaitError>(std::unexpected(TokenWaitError{K::Stopped, 0, 0, applied_through()}));
    }
    // Passed over, not applied: the write never reached the state.
    if (has_skips_.load(std::memory_order_acquire)) {
        if (auto why = skip_reason(seq))
            return Result<void, TokenWaitError>(std::unexpected(TokenWaitError::not_applied(std::move(*why))));
    }
    return Result<void, TokenWaitError>{};
}

rt::Task<Result<void, TokenWaitError>> AdapterCore::wait_token_impl(std::shared_ptr<const AdapterCore> self,
                                                                    WriteToken token, uint64_t timeout_ms) {
    using K = TokenWaitError::Kind;
    const AdapterCore& a = *self;
    if (token.origin_hash != a.origin_hash_) {
        co_return std::unexpected(TokenWaitError{K::OriginMismatch, token.origin_hash, a.origin_hash_, {}});
    }
    const std::optional<WaitSlot> slot = a.take_wait_slot();
    if (!slot) co_return std::unexpected(TokenWaitError{K::QueueSaturated, 0, 0, {}});
    const std::optional<Clock::time_point> deadline = deadline_after(timeout_ms);
    if (token.seq < a.start_seq_) co_return Result<void, TokenWaitError>{};
    for (;;) {
        if (auto done = a.token_outcome(token.seq)) co_return std::move(*done);
        if (a.helped_to(Mark::Applied, token.seq)) continue;
        if (!deadline) {
            auto sleeping = sleep_until_mark(self, Mark::Applied, token.seq);
            co_await std::move(sleeping);
            continue;
        }
        const auto t = Clock::now();
        if (t >= *deadline) co_return std::unexpected(TokenWaitError{K::TimedOut, 0, 0, {}});
        // One timer for the whole wait: the waiter is woken only when the applied watermark passes
        // its sequence or the fold task ends.
        auto waited = rt::timeout(*deadline - t, sleep_until_mark(self, Mark::Applied, token.seq));
        (void)co_await std::move(waited);
    }
}

Result<void, TokenWaitError> AdapterCore::poll_token(WriteToken token) const {
    using K = TokenWaitError::Kind;
    if (token.origin_hash != origin_hash_) {
        return std::unexpected(TokenWaitError{K::OriginMismatch, token.origin_hash, origin_hash_, {}});
    }
    if (token.seq < start_seq_) return {};
    if (auto done = token_outcome(token.seq)) return std::move(*done);
    if (helped_to(Mark::Applied, token.seq)) {
        if (auto done = token_outcome(token.seq)) return std::move(*done);
    }
    return std::unexpected(TokenWaitError{K::TimedOut, 0, 0, {}});
}

SeqWait AdapterCore::wait_for_seq_blocking(uint64_t seq) const {
    if (rt::on_runtime_worker()) rt::detail::abort_with_refusal();
    if (seq < start_seq_) return SeqWait{true, std::nullopt};
    bool spun = false;  // once per wait: a fold that stays away longer is slept on
    for (;;) {
        if (mark_reached(Mark::Folded, seq)) return SeqWait{true, std::nullopt};
        if (!running_now()) {
            if (mark_reached(Mark::Folded, seq)) return SeqWait{true, std::nullopt};
            return SeqWait{false, folded_through()};
        }
        if (helped_to(Mark::Folded, seq)) continue;
        if (!spun && spin::spin_until([&] { return mark_reached(Mark::Folded, seq) || !running_now(); })) continue;
        spun = true;
        block_until_mark(Mark::Folded, seq, std::nullopt);
    }
}

Result<void, TokenWaitError> AdapterCore::wait_for_token_blocking(WriteToken token, uint64_t timeout_ms) const {
    using K = TokenWaitError::Kind;
    if (rt::on_runtime_worker()) rt::detail::abort_with_refusal();
    if (token.origin_hash != origin_hash_) {
        return std::unexpected(TokenWaitError{K::OriginMismatch, token.origin_hash, origin_hash_, {}});
    }
    const std::optional<WaitSlot> slot = take_wait_slot();
    if (!slot) return std::unexpected(TokenWaitError{K::QueueSaturated, 0, 0, {}});
    if (token.seq < start_seq_) return {};
    // Already applied: decided without reading the clock.
    if (auto done = token_outcome(token.seq)) return std::move(*done);
    if (helped_to(Mark::Applied, token.seq)) {
        if (auto done = token_outcome(token.seq)) return std::move(*done);
    }
    const std::optional<Clock::time_point> deadline = deadline_after(timeout_ms);
    bool spun = false;  // once per wait: a fold that stays away longer is slept on
    for (;;) {
        if (auto done = token_outcome(token.seq)) return std::move(*done);
        if (helped_to(Mark::Applied, token.seq)) continue;
        if (deadline && Clock::now() >= *deadline) return std::unexpected(TokenWaitError{K::TimedOut, 0, 0, {}});
        if (!spun && spin::spin_until([&] { return mark_reached(Mark::Applied, token.seq) || !running_now(); }))
            continue;
        spun = true;
        block_until_mark(Mark::Applied, token.seq, deadline);
    }
}

}  // namespace qel::cortex
