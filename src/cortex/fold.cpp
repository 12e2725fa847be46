// The fold: the task that follows the channel file and applies its entries to the model (through a
// tail, or standing by for a kick and reading by ranges), the fold a writer or a reader runs on its own
// thread when the task is behind, and the publication of folded entries to the change streams.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/le_bytes.hpp"
#include "cortex/adapter.hpp"
#include "cortex/record.hpp"
#include "cortex/spin.hpp"
#include "runtime/time.hpp"

namespace qel::cortex {

namespace {

using redex::RedexError;
using redex::TailItem;
using redex::TailReceiver;
uint64_t load_u64_le(const uint8_t* p) noexcept { return le::get64(p); }

// Entries a lag recovery or a fold anew reads at a time.
constexpr uint64_t kRecoverySlice = 4096;

}  // namespace

AdapterCore::EntryOutcome AdapterCore::consume_locked(uint64_t s, uint64_t expected, std::span<const uint8_t> p,
                                                      Checksum checksum) {
    auto r = apply_locked(s, p, checksum);
    const bool decode_error = !r && r.error().kind == RedexError::Kind::Decode;
    if ((r || decode_error) && p.size() >= kHeaderLen) {
        const uint64_t origin = load_u64_le(p.data() + 4);
        const uint64_t h = load_u64_le(p.data() + 12);
        if (origin == origin_hash_ && h != kNone) {
            uint64_t cur = event_seq_->load(std::memory_order_relaxed);
            while (cur < h + 1 && !event_seq_->compare_exchange_weak(cur, h + 1, std::memory_order_acq_rel)) {
            }
        }
    }
    if (!r && !decode_error && policy_ == FoldErrorPolicy::Stop) {
        fold_ended_.store(true, std::memory_order_release);
        return EntryOutcome::Stop;
    }
    // Remembered before applied_through moves, so a token wait that sees the watermark finds them.
    if (s > expected) {
        skipped_.fetch_add(s - expected, std::memory_order_acq_rel);
        note_skip(expected, s - 1, fmt::format("sequences {}..{} missing from the channel", expected, s - 1));
    }
    if (decode_error) {
        skipped_.fetch_add(1, std::memory_order_acq_rel);
        note_skip(s, s, r.error().to_string());
    }
    if (!r && !decode_error) applied_frozen_ = true;
    if (r && key_of_) {
        uint64_t key = 0;
        if (key_of_(p, key)) journal_.record(s, key);
    }
    if (!applied_frozen_) {
        if (r) last_applied_.store(s, std::memory_order_release);
        applied_through_.store(s, std::memory_order_release);
    }
    // The fence that orders these stores before the look at `waiting_` is wake_waiters' own, which
    // every fold runs after its entries.
    folded_through_.store(s, std::memory_order_release);
    return EntryOutcome::Consumed;
}

void AdapterCore::release_and_publish(std::unique_lock<std::shared_mutex>& lock, std::span<const uint64_t> seqs) {
    // Without a change stream alive there is nothing to send, and no order to keep: a stream taken
    // after this look was taken after these entries were consumed, so they are not its to see (and a
    // watch that takes it reads the state afterwards, which holds them). Waiters only look at the
    // watermarks, in any order.
    if (seqs.empty() || listeners_->load(std::memory_order_seq_cst) == 0) {
        lock.unlock();
        wake_waiters(false);
        return;
    }
    // Waiters and watches look at the state after the write side is released; the publishing turn
    // is taken first so that no later fold publishes a later sequence in between.
    std::lock_guard publishing(publish_mutex_);
    lock.unlock();
    publish(seqs);
}

void AdapterCore::publish(std::span<const uint64_t> seqs) {
    // The sequences go out on `changes` before the waiters wake, so a waiter that sees its sequence
    // folded also finds it (and everything before it) on a change stream it had subscribed.
    {
        std::lock_guard sending(changes_mutex_);
        if (changes_) {
            for (uint64_t s : seqs) (void)changes_->send(s);
        }
    }
    wake_waiters(false);
}

ChangesStream AdapterCore::changes() const {
    {
        std::lock_guard sending(changes_mutex_);
        if (changes_) {
            class Listening {
            public:
                explicit Listening(std::shared_ptr<std::atomic<uint64_t>> count) : count_(std::move(count)) {
                    count_->fetch_add(1, std::memory_order_seq_cst);
                }
                Listening(const Listening&) = delete;
                Listening& operator=(const Listening&) = delete;
                ~Listening() { count_->fetch_sub(1, std::memory_order_seq_cst); }

            private:
                std::shared_ptr<std::atomic<uint64_t>> count_;
            };
            auto listening = std::make_shared<const Listening>(listeners_);
            return ChangesStream(changes_->subscribe(), std::move(listening));
        }
    }
    // The fold has ended: a stream that is over at once.
    auto [tx, rx] = rt::broadcast::channel<uint64_t>(1);
    return ChangesStream(std::move(rx));
}

void AdapterCore::end_changes() {
    // Taken after the write side was released by the ending fold: a write that folded its own records
    // before the fold ended holds the publishing turn until its sequences are out, so every consumed
    // sequence reaches the subscribers before the end does.
    std::lock_guard publishing(publish_mutex_);
    std::lock_guard sending(changes_mutex_);
    changes_.reset();
}

bool AdapterCore::fold_to_end_locked(std::vector<uint64_t>& consumed) {
    for (;;) {
        const uint64_t folded = folded_through_.load(std::memory_order_relaxed);
        const uint64_t i = folded == kNone ? start_seq_ : folded + 1;
        const uint64_t e = file_->next_seq();
        if (i >= e) return true;
        auto events = file_->read_range(i, std::min(e, i + kRecoverySlice));
        // A slice that lies wholly in a hole: the rest of the range decides.
        if (events.empty() && e - i > kRecoverySlice) events = file_->read_range(i, e);
        if (events.empty()) return false;
        for (const redex::RedexEvent& ev : events) {
            const uint64_t s = ev.seq();
            if (s == kNone) return false;
            const uint64_t f = folded_through_.load(std::memory_order_relaxed);
            const uint64_t expected = f == kNone ? start_seq_ : f + 1;
            if (s < expected) continue;
            if (consume_locked(s, expected, ev.payload.span()) == EntryOutcome::Stop) return false;
            consumed.push_back(s);
        }
    }
}

bool AdapterCore::rebuild_if_rewound_locked(std::vector<uint64_t>& consumed) {
    uint64_t rewinds = file_->rewinds();
    if (rewinds == rewinds_seen_.load(std::memory_order_relaxed)) return false;
    for (;;) {
        rewinds_seen_.store(rewinds, std::memory_order_release);
        rebuilds_.fetch_add(1, std::memory_order_acq_rel);
        if (start_seq_ != 0) {
            fold_ended_.store(true, std::memory_order_release);
            return true;
        }
        reset_state_locked();
        folded_through_.store(kNone, std::memory_order_release);
        applied_through_.store(kNone, std::memory_order_release);
        last_applied_.store(kNone, std::memory_order_release);
        applied_frozen_ = false;
        skipped_.store(0, std::memory_order_release);
        {
            std::lock_guard skips(skip_mutex_);
            last_skipped_.reset();
            skipped_ranges_.clear();
            skips_forgotten_through_ = kNone;
            has_skips_.store(false, std::memory_order_release);
        }
        journal_ = ChangeJournal{};
        consumed.clear();
        if (!fold_to_end_locked(consumed)) {
            fold_ended_.store(true, std::memory_order_release);
            return true;
        }
        // Cut again while folding: what was read may be gone too.
        rewinds = file_->rewinds();
        if (rewinds == rewinds_seen_.load(std::memory_order_relaxed)) return true;
    }
}

rt::Task<void> AdapterCore::rebuild_after_rewind(std::weak_ptr<AdapterCore> adapter) {
    // Off the truncating thread first: the fold anew is this runtime's work, not the caller's.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    auto a = adapter.lock();
    if (!a || a->closed_.load(std::memory_order_acquire) || a->fold_ended_.load(std::memory_order_acquire)) co_return;
    std::unique_lock lock(a->lock_);
    if (a->fold_ended_.load(std::memory_order_acquire) || !a->running_.load(std::memory_order_acquire)) co_return;
    std::vector<uint64_t> consumed;
    (void)a->rebuild_if_rewound_locked(consumed);
    const bool ended = a->fold_ended_.load(std::memory_order_acquire);
    a->release_and_publish(lock, consumed);
    // The fold task ends at its next turn (cancelled out of an idle wait); it wakes every waiter.
    if (ended) a->fold_task_.abort();
}

AdapterCore::Step AdapterCore::fold_batch(std::span<const redex::RedexEvent> events, uint64_t rewinds) {
    consumed_.clear();
    if (events.empty()) return Step::Go;
    // Every entry already folded by the writes that appended them: nothing to take the lock for
    // (unless the channel was cut back since, when the lock decides).
    const bool uncut = rewinds == file_->rewinds() && rewinds == rewinds_seen_.load(std::memory_order_acquire);
    if (uncut) {
        const uint64_t last = events.back().seq();
        const uint64_t folded = folded_through_.load(std::memory_order_acquire);
        if (last != kNone && folded != kNone && last <= folded) {
            return fold_ended_.load(std::memory_order_acquire) ? Step::Stop : Step::Go;
        }
    }
    Step step = Step::Go;
    // The write side is mostly held by a waiter folding its own few entries, which this batch then
    // finds consumed: wait for that briefly before sleeping on the lock, so that neither side has to
    // wake the other through the kernel.
    std::unique_lock lock(lock_, std::try_to_lock);
    if (!lock.owns_lock()) {
        const uint64_t last = events.back().seq();
        const bool covered = spin::spin_until([&] {
            const uint64_t folded = folded_through_.load(std::memory_order_acquire);
            return (uncut && last != kNone && folded != kNone && last <= folded) || lock.try_lock();
        });
        if (covered && !lock.owns_lock()) return fold_ended_.load(std::memory_order_acquire) ? Step::Stop : Step::Go;
        if (!lock.owns_lock()) lock.lock();
    }
    if (fold_ended_.load(std::memory_order_acquire)) return Step::Stop;
    if (rebuild_if_rewound_locked(consumed_) || rewinds != file_->rewinds()) {
        step = fold_ended_.load(std::memory_order_acquire) ? Step::Stop : Step::Rewound;
        release_and_publish(lock, consumed_);
        return step;
    }
    for (const redex::RedexEvent& ev : events) {
        const uint64_t s = ev.seq();
        if (s == kNone) {
            step = Step::Stop;
            break;
        }
        const uint64_t folded = folded_through_.load(std::memory_order_relaxed);
        const uint64_t expected = folded == kNone ? start_seq_ : folded + 1;
        // Already consumed (by a write that folded its own record, or where a range read and a
        // tail overlap): nothing to do.
        if (s < expected) continue;
        if (consume_locked(s, expected, ev.payload.span()) == EntryOutcome::Stop) {
            step = Step::Stop;
            break;
        }
        consumed_.push_back(s);
    }
    release_and_publish(lock, consumed_);
    return step;
}

bool AdapterCore::helped_to(Mark mark, uint64_t seq) const {
    // Waits hold the adapter as const; the help changes the state as the fold task would, under
    // the write side (the adapter itself is never a const object).
    const_cast<AdapterCore*>(this)->help_fold(seq);
    return mark_reached(mark, seq);
}

bool AdapterCore::fold_here(uint64_t target, std::optional<std::span<const uint8_t>> own) {
    // Cheap looks first: nothing to do, too far behind, not written yet, or a fold that ended.
    uint64_t folded = folded_through_.load(std::memory_order_acquire);
    uint64_t expected = folded == kNone ? start_seq_ : folded + 1;
    if (target < expected) return true;
    if (closed_.load(std::memory_order_acquire) || fold_ended_.load(std::memory_order_acquire)) return true;
    if (target - expected >= kHelpLimit || (!own && target >= file_->next_seq())) return false;
    // A write folds only its own entry, and only when it is the next one: entries of other writes
    // before it are theirs or the fold task's (reading them back here would make the writes contend
    // for the file a second time).
    if (own && target != expected) return false;
    // A waiter reads the entries before taking the write side, so readers do not wait on the file.
    const uint64_t rewinds = file_->rewinds();
    std::vector<redex::RedexEvent> events;
    if (!own) events = file_->read_range(expected, target + 1);
    std::unique_lock lock(lock_, std::try_to_lock);
    if (!lock.owns_lock()) return false;  // the fold task, another write or a reader is at work
    if (closed_.load(std::memory_order_acquire) || fold_ended_.load(std::memory_order_acquire) ||
        !running_.load(std::memory_order_acquire)) {
        return true;
    }
    // The channel was cut back: the state is folded anew here, or what was read is left unused.
    if (std::vector<uint64_t> rebuilt; rebuild_if_rewound_locked(rebuilt) || rewinds != file_->rewinds()) {
        const bool ended = fold_ended_.load(std::memory_order_acquire);
        folded = folded_through_.load(std::memory_order_relaxed);
        release_and_publish(lock, rebuilt);
        if (ended) fold_task_.abort();
        return ended || (folded != kNone && folded >= target);
    }
    // At most kHelpLimit entries read back, then the own one.
    std::array<uint64_t, kHelpLimit + 1> helped;
    std::size_t n = 0;
    bool stopped = false;
    auto next_expected = [this] {
        const uint64_t f = folded_through_.load(std::memory_order_relaxed);
        return f == kNone ? start_seq_ : f + 1;
    };
    for (const redex::RedexEvent& ev : events) {
        const uint64_t s = ev.seq();
        expected = next_expected();
        if (s < expected) continue;
        // A missing entry (one the file skipped or no longer holds) is the fold task's matter.
        if (s != expected) break;
        if (n == kHelpLimit) break;
        if (consume_locked(s, expected, ev.payload.span()) == EntryOutcome::Stop) {
            stopped = true;
            break;
        }
        helped[n++] = s;
    }
    if (own && !stopped && next_expected() == target) {
        // The bytes this write built and summed itself: their checksum holds.
        if (consume_locked(target, target, *own, Checksum::Sealed) == EntryOutcome::Stop)
            stopped = true;
        else
            helped[n++] = target;
    }
    folded = folded_through_.load(std::memory_order_relaxed);
    const bool reached = stopped || (folded != kNone && folded >= target);
    // Only counted here, under the write side: no read-modify-write needed.
    if (n != 0) outside_folds_.store(outside_folds_.load(std::memory_order_relaxed) + n, std::memory_order_release);
    release_and_publish(lock, std::span<const uint64_t>(helped.data(), n));
    // The fold task ends at its next turn (cancelled out of an idle wait); it wakes every waiter.
    if (stopped) fold_task_.abort();
    return reached;
}

bool AdapterCore::holds_own_record(std::span<const redex::RedexEvent> events) const noexcept {
    return std::any_of(events.begin(), events.end(), [this](const redex::RedexEvent& ev) {
        const auto p = ev.payload.span();
        return p.size() >= kHeaderLen && load_u64_le(p.data() + 4) == origin_hash_;
    });
}

void AdapterCore::fold_written(uint64_t seq, std::span<const uint8_t> record, uint64_t rewinds) {
    // fold_here for one own record and nothing read back, without its range read and its buffers:
    // this runs after every write.
    const uint64_t folded = folded_through_.load(std::memory_order_acquire);
    const uint64_t expected = folded == kNone ? start_seq_ : folded + 1;
    if (seq < expected) return;
    if (closed_.load(std::memory_order_acquire) || fold_ended_.load(std::memory_order_acquire)) return;
    std::unique_lock lock(lock_, std::defer_lock);
    // Only the next entry to fold, and only when the write side is free at once.
    if (seq != expected || !lock.try_lock()) {
        missed_folds_.fetch_add(1, std::memory_order_acq_rel);
        kick();
        return;
    }
    if (closed_.load(std::memory_order_acquire) || fold_ended_.load(std::memory_order_acquire) ||
        !running_.load(std::memory_order_acquire)) {
        return;
    }
    // The channel was cut back around the append: the entry at `seq` is what the file holds now,
    // which a fold anew reads from there (or the fold task does).
    if (std::vector<uint64_t> rebuilt; rebuild_if_rewound_locked(rebuilt) || rewinds != file_->rewinds()) {
        const bool ended = fold_ended_.load(std::memory_order_acquire);
        release_and_publish(lock, rebuilt);
        if (ended) {
            fold_task_.abort();
        } else {
            missed_folds_.fetch_add(1, std::memory_order_acq_rel);
            kick();
        }
        return;
    }
    // Another fold may have taken the entry between the look and the lock.
    const uint64_t now = folded_through_.load(std::memory_order_relaxed);
    if ((now == kNone ? start_seq_ : now + 1) != seq) {
        release_and_publish(lock, {});
        return;
    }
    // The bytes this write built and summed itself: their checksum holds.
    const bool stopped = consume_locked(seq, seq, record, Checksum::Sealed) == EntryOutcome::Stop;
    if (!stopped) outside_folds_.store(outside_folds_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    release_and_publish(lock, stopped ? std::span<const uint64_t>() : std::span<const uint64_t>(&seq, 1));
    // The fold task ends at its next turn (cancelled out of an idle wait); it wakes every waiter.
    if (stopped) fold_task_.abort();
}

void AdapterCore::kick() {
    // A fold task that follows its tail hears of the entry from there; one that stands by is woken
    // here, once until it looks again.
    if (!kicked_.exchange(true, std::memory_order_seq_cst)) kick_.notify_one();
}

// Entries folded under one hold of the write side: bounds how long readers wait behind a burst.
constexpr std::size_t kFoldBatch = 256;
// Quiet stand-by turns after which the fold task follows the file through a tail again.
constexpr int kQuietTurns = 8;

struct FoldTask {
    // Rewound ends the batches early: the caller reads the file again.
    static AdapterCore::Step fold_in_batches(AdapterCore& a, std::span<const redex::RedexEvent> events,
                                             uint64_t rewinds) {
        while (!events.empty()) {
            const std::size_t n = std::min(events.size(), kFoldBatch);
            const AdapterCore::Step step = a.fold_batch(events.first(n), rewinds);
            if (step != AdapterCore::Step::Go) return step;
            events = events.subspan(n);
        }
        return AdapterCore::Step::Go;
    }

    // The fold anew after a cut, here and now, when nobody did it yet. False when the fold must end.
    static bool rebuild_now(AdapterCore& a) {
        std::unique_lock lock(a.lock_);
        if (a.fold_ended_.load(std::memory_order_acquire)) return false;
        (void)a.rebuild_if_rewound_locked(a.consumed_);
        const bool ended = a.fold_ended_.load(std::memory_order_acquire);
        a.release_and_publish(lock, a.consumed_);
        a.consumed_.clear();
        return !ended;
    }

    // Folds, by range reads, every entry from the first one not folded to the file's end. False when
    // the fold must end (an entry stopped it, or the missed entries are no longer retained).
    static bool catch_up(AdapterCore& a) {
        for (;;) {
            const uint64_t rewinds = a.file_->rewinds();
            if (rewinds != a.rewinds_seen_.load(std::memory_order_acquire) && !rebuild_now(a)) return false;
            const uint64_t folded = a.folded_through_.load(std::memory_order_acquire);
            const uint64_t i = folded == kNone ? a.start_seq_ : folded + 1;
            const uint64_t e = a.file_->next_seq();
            if (i >= e) {
                if (rewinds == a.file_->rewinds()) return true;
                continue;
            }
            // Read in slices: a gap of many entries is never held in memory all at once.
            auto events = a.file_->read_range(i, std::min(e, i + kRecoverySlice));
            // A slice that lies wholly in a hole: the rest of the gap decides.
            if (events.empty() && e - i > kRecoverySlice) events = a.file_->read_range(i, e);
            if (events.empty() && rewinds != a.file_->rewinds()) continue;  // cut meanwhile
            if (events.empty()) return false;
            if (fold_in_batches(a, events, rewinds) == AdapterCore::Step::Stop) return false;
        }
    }

    // Lag recovery, and the end of a stand-by: folds the missed range, then follows the file through a
    // fresh tail from there. Nothing when the fold must end.
    // `rewinds`: set to the file's rewinds() read before the tail was opened.
    static std::optional<TailReceiver> recover(AdapterCore& a, uint64_t& rewinds) {
        if (!catch_up(a)) return std::nullopt;
        rewinds = a.file_->rewinds();
        const uint64_t folded = a.folded_through_.load(std::memory_order_acquire);
        // The tail delivers what is retained from there on, so nothing appended since is missed.
        return a.file_->tail(folded == kNone ? a.start_seq_ : folded + 1);
    }

    // The stand-by beside folding writes (see the header): turns of a catch-up and a wait for a kick
    // or kStandbyTurn, until a turn in which nothing outside the task folded. False when the fold
    // must end.
    static rt::Task<bool> stand_by(AdapterCore& a) {
        // Turns in a row in which nothing outside the task folded: a writer that was only kept off
        // its processor for a turn does not bring back the tail, whose deliveries cost every append.
        int quiet = 0;
        for (;;) {
            if (a.closed_.load(std::memory_order_acquire) || a.fold_ended_.load(std::memory_order_acquire))
                co_return false;
            // Cleared before looking, so a write that could not fold after this look wakes the wait.
            a.kicked_.exchange(false, std::memory_order_seq_cst);
            if (!catch_up(a)) co_return false;
            const uint64_t seen = a.outside_folds_.load(std::memory_order_acquire);
            // A write that could not fold since the look: look again at once, without a timer.
            if (a.kicked_.load(std::memory_order_seq_cst)) continue;
            auto waiting = rt::timeout(kStandbyTurn, a.kick_.wait());
            auto woken = co_await std::move(waiting);
            if (a.closed_.load(std::memory_order_acquire) || a.fold_ended_.load(std::memory_order_acquire))
                co_return false;
            if (woken || a.outside_folds_.load(std::memory_order_acquire) != seen) {
                quiet = 0;
            } else if (++quiet >= kQuietTurns) {
                co_return true;
            }
        }
    }

    // Ends the fold (see AdapterCore::end_fold) when the task's frame goes, however that happens:
    // after the loop broke off, when the task was aborted before its body ever ran (a close right
    // after an open whose writes the waiters folded themselves, so the task had no reason to run
    // yet), and when a runtime shutdown destroys the task unstarted. A guard inside the body would
    // miss the last two; as the task's parameter it lives in the frame from the moment it is made.
    class Ending {
    public:
        explicit Ending(std::shared_ptr<AdapterCore> a) : a_(std::move(a)) {}
        Ending(Ending&& other) noexcept : a_(std::move(other.a_)) {}
        Ending(const Ending&) = delete;
        Ending& operator=(const Ending&) = delete;
        Ending& operator=(Ending&&) = delete;
        ~Ending() {
            if (a_) a_->end_fold();
        }
        AdapterCore& adapter() const noexcept { return *a_; }

    private:
        std::shared_ptr<AdapterCore> a_;
    };

    static rt::Task<void> run(Ending ending) {
        AdapterCore& a = ending.adapter();
        // What the tail delivers is of the channel as it stood after this many cuts.
        uint64_t tail_rewinds = a.file_->rewinds();
        std::optional<TailReceiver> tail(a.file_->tail(a.start_seq_));
        std::vector<redex::RedexEvent> batch;
        batch.reserve(kFoldBatch);
        uint64_t outside_seen = a.outside_folds_.load(std::memory_order_acquire);
        uint64_t missed_seen = a.missed_folds_.load(std::memory_order_acquire);
        for (;;) {
            if (a.closed_.load(std::memory_order_acquire) || a.fold_ended_.load(std::memory_order_acquire)) break;
            if (!tail) {
                auto standing = stand_by(a);
                if (!co_await std::move(standing)) break;
                tail = recover(a, tail_rewinds);
                if (!tail) break;
                continue;
            }
            batch.clear();
            std::optional<RedexError> tail_error;  // ends the batch
            bool ended = false;
            auto take = [&](TailItem&& item) {
                if (item)
                    batch.push_back(std::move(*item));
                else
                    tail_error.emplace(std::move(item.error()));
            };
            auto ready = tail->try_recv();
            if (ready) {
                take(std::move(*ready));
            } else if (ready.error().kind == rt::mpsc::TryRecvError::Kind::Disconnected) {
                ended = true;
            } else {
                // Idle: wait for the next entry; close() cancels this wait.
                auto receiving = tail->recv();
                auto got = co_await std::move(receiving);
                if (a.closed_.load(std::memory_order_acquire) || a.fold_ended_.load(std::memory_order_acquire)) break;
                if (got)
                    take(std::move(*got));
                else
                    ended = true;
            }
            // Whatever else is ready joins the batch: a burst is folded under one hold of the lock.
            while (!ended && !tail_error && batch.size() < kFoldBatch) {
                auto more = tail->try_recv();
                if (more) {
                    take(std::move(*more));
                } else {
                    ended = more.error().kind == rt::mpsc::TryRecvError::Kind::Disconnected;
                    break;
                }
            }
            const AdapterCore::Step step = batch.empty() ? AdapterCore::Step::Go : a.fold_batch(batch, tail_rewinds);
            if (step == AdapterCore::Step::Stop) break;
            if (step == AdapterCore::Step::Rewound) {
                // The channel was cut back after the tail took these: follow it afresh.
                tail = recover(a, tail_rewinds);
                if (!tail) break;
                continue;
            }
            if (ended) {
                // The file drops a tail whose queue is full without room for the lag notice; while
                // the file is open, an ended tail therefore means this reader fell behind.
                if (a.file_->is_closed()) break;
                tail = recover(a, tail_rewinds);
                if (!tail) break;
                continue;
            }
            if (tail_error) {
                if (tail_error->kind != RedexError::Kind::Lagged) break;
                tail = recover(a, tail_rewinds);
                if (!tail) break;
                continue;
            }
            // Everything it brought was folded already by the writes (or by waiters), the writes
            // folded at least as many entries of their own since the last batch as this batch took, or
            // the batch holds records of this adapter's own writes while none of them missed its fold
            // since the last batch (the task woke for them and beat the writes, which fold what they
            // append, to them): the writes are doing the folding, so the tail only costs them a
            // delivery and this task a wake-up each. (Concurrent writes that keep missing their turn
            // leave their entries to this task, which then keeps following the file.)
            const uint64_t outside_now = a.outside_folds_.load(std::memory_order_acquire);
            const uint64_t missed_now = a.missed_folds_.load(std::memory_order_acquire);
            if (!batch.empty() && (outside_now - outside_seen >= a.consumed_.size() ||
                                   (missed_now == missed_seen && a.holds_own_record(batch))))
                tail.reset();
            missed_seen = missed_now;
            outside_seen = outside_now;
        }
        co_return;
    }
};

void AdapterCore::start() {
    // A cut that no entry follows is heard of here; the fold anew runs on this adapter's runtime.
    rewind_listener_ = std::make_shared<const std::function<void()>>(
        [w = weak_from_this(), runtime = runtime_] { rt::spawn(runtime, rebuild_after_rewind(w)).detach(); });
    file_->add_rewind_listener(rewind_listener_);
    fold_task_ = rt::spawn(runtime_, FoldTask::run(FoldTask::Ending(shared_from_this())));
}

}  // namespace qel::cortex
