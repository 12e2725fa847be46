#include "cortex/adapter.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/le_bytes.hpp"
#include "cortex/record.hpp"
#include "runtime/time.hpp"

namespace qel::cortex {

namespace {

using redex::RedexError;
using redex::TailItem;
using redex::TailReceiver;

std::optional<uint64_t> opt(uint64_t v) noexcept {
    if (v == kNone) return std::nullopt;
    return v;
}

uint64_t load_u64_le(const uint8_t* p) noexcept { return le::get64(p); }

void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// How long a wait whose counterpart is at work on another thread looks again before it sleeps: a
// fold of a few entries ends well within it, and a sleep and its wake-up cost more.
constexpr auto kSpinFor = std::chrono::microseconds(20);

// Polls `done` until it holds or `d` has passed; the clock is read every 64 polls.
template <class Done>
bool spin_until(Done&& done, std::chrono::steady_clock::duration d = kSpinFor) {
    const auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
            cpu_pause();
        }
        if (std::chrono::steady_clock::now() >= until) return done();
    }
}

// The open adapters of each channel file: the last one to close closes a persistent file.
std::mutex g_holders_mutex;
std::unordered_map<const redex::RedexFile*, size_t>& holders() {
    static auto* map = new std::unordered_map<const redex::RedexFile*, size_t>();
    return *map;
}

void hold(const redex::RedexFile* f) {
    std::lock_guard lock(g_holders_mutex);
    ++holders()[f];
}

// True when `f` has no open adapter left.
bool unhold(const redex::RedexFile* f) {
    std::lock_guard lock(g_holders_mutex);
    auto it = holders().find(f);
    if (it == holders().end()) return true;
    if (--it->second != 0) return false;
    holders().erase(it);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// ChangesStream

rt::Task<std::optional<uint64_t>> ChangesStream::recv() const {
    for (;;) {
        auto next = rx_.recv();
        auto r = co_await std::move(next);
        if (r) co_return *r;
        if (!r.error().is_lagged()) co_return std::nullopt;
    }
}

std::optional<uint64_t> ChangesStream::try_recv(bool& ended) const {
    for (;;) {
        auto r = rx_.try_recv();
        if (r) return *r;
        switch (r.error().kind) {
            case rt::broadcast::TryRecvError::Kind::Lagged: continue;
            case rt::broadcast::TryRecvError::Kind::Closed: ended = true; return std::nullopt;
            case rt::broadcast::TryRecvError::Kind::Empty: return std::nullopt;
        }
    }
}

std::optional<uint64_t> ChangesStream::blocking_recv() const {
    for (;;) {
        auto r = rx_.blocking_recv();
        if (r) return *r;
        if (!r.error().is_lagged()) return std::nullopt;
    }
}

// ---------------------------------------------------------------------------------------------------
// ChangeJournal

void ChangeJournal::record(uint64_t seq, uint64_t key) {
    if (ring_.size() < kCapacity) {
        ring_.emplace_back(seq, key);
        return;
    }
    forgotten_through_ = ring_[next_].first;
    ring_[next_] = {seq, key};
    next_ = (next_ + 1) % kCapacity;
}

bool ChangeJournal::keys_after(uint64_t after, std::vector<uint64_t>& out) const {
    // Sequences only grow, so kNone ("nothing seen yet") sorts before every entry.
    auto later = [after](uint64_t seq) { return after == kNone || seq > after; };
    if (forgotten_through_ != kNone && later(forgotten_through_)) return false;
    // Newest first, back to the first entry not after `after`.
    const std::size_t n = ring_.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto& [seq, key] = ring_[(next_ + n - 1 - i) % n];
        if (!later(seq)) break;
        out.push_back(key);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------
// AdapterCore

AdapterCore::AdapterCore(std::shared_ptr<redex::RedexFile> file, std::weak_ptr<redex::Redex> manager,
                         rt::RuntimeHandle runtime, uint64_t start_seq, const CortexAdapterConfig& config,
                         std::shared_ptr<std::atomic<uint64_t>> event_seq, uint64_t origin_hash, KeyOf key_of)
    : file_(std::move(file)),
      manager_(std::move(manager)),
      runtime_(std::move(runtime)),
      start_seq_(start_seq),
      policy_(config.fold_error_policy),
      event_seq_(std::move(event_seq)),
      origin_hash_(origin_hash),
      folded_through_(start_seq - 1),
      applied_through_(start_seq - 1),
      last_applied_(start_seq - 1),
      key_of_(key_of),
      changes_(rt::broadcast::channel<uint64_t>(kChangesCapacity).first) {
    if (config.wait_queue_limit != 0) {
        wait_limited_ = true;
        wait_slots_.store(config.wait_queue_limit, std::memory_order_relaxed);
    }
    hold(file_.get());
}

// An adapter dropped without close gives up its hold and closes nothing.
AdapterCore::~AdapterCore() {
    if (!closed_.load(std::memory_order_acquire)) (void)unhold(file_.get());
}

std::optional<uint64_t> AdapterCore::folded_through() const noexcept {
    return opt(folded_through_.load(std::memory_order_acquire));
}

std::optional<uint64_t> AdapterCore::applied_through() const noexcept {
    return opt(applied_through_.load(std::memory_order_acquire));
}

std::optional<uint64_t> AdapterCore::last_applied() const noexcept {
    return opt(last_applied_.load(std::memory_order_acquire));
}

std::optional<SkippedRecord> AdapterCore::last_skipped() const {
    std::lock_guard lock(skip_mutex_);
    return last_skipped_;
}

std::optional<std::string> AdapterCore::skip_reason(uint64_t seq) const {
    std::lock_guard lock(skip_mutex_);
    auto it = skipped_ranges_.upper_bound(seq);
    if (it != skipped_ranges_.begin()) {
        --it;
        if (seq <= it->second.last) return it->second.reason;
    }
    // Below the ranges that were dropped nothing can be told apart any more: refused, not vouched for.
    if (skips_forgotten_through_ != kNone && seq <= skips_forgotten_through_)
        return fmt::format(
            "cannot tell: more than {} stepped-over ranges, and those through sequence {} are no longer remembered",
            kSkipMemory, skips_forgotten_through_);
    return std::nullopt;
}

std::size_t AdapterCore::remembered_skips() const {
    std::lock_guard lock(skip_mutex_);
    return skipped_ranges_.size();
}

void AdapterCore::note_skip(uint64_t first, uint64_t last, std::string text) {
    std::lock_guard lock(skip_mutex_);
    last_skipped_ = SkippedRecord{last, text};
    // A skip that continues the newest range for the same reason extends it (a run of refused
    // records costs one range).
    if (!skipped_ranges_.empty()) {
        auto newest = std::prev(skipped_ranges_.end());
        if (first > 0 && newest->second.last == first - 1 && newest->second.reason == text) {
            newest->second.last = last;
            has_skips_.store(true, std::memory_order_release);
            return;
        }
    }
    skipped_ranges_.insert_or_assign(first, SkippedRange{last, std::move(text)});
    // The fold moves forward, so the lowest range is the oldest.
    while (skipped_ranges_.size() > kSkipMemory) {
        auto oldest = skipped_ranges_.begin();
        if (skips_forgotten_through_ == kNone || oldest->second.last > skips_forgotten_through_)
            skips_forgotten_through_ = oldest->second.last;
        skipped_ranges_.erase(oldest);
    }
    has_skips_.store(true, std::memory_order_release);
}

void AdapterCore::end_fold() {
    if (fold_finished_.exchange(true, std::memory_order_acq_rel)) return;
    {
        // Under the write side: a wait folding its own entry either finishes first or sees the fold
        // ended.
        std::unique_lock lock(lock_);
        fold_ended_.store(true, std::memory_order_release);
        running_.store(false, std::memory_order_seq_cst);
    }
    // Nothing is consumed any more, so the change stream ends too: the watches make their last
    // evaluation and end instead of waiting for good.
    end_changes();
    wake_waiters(true);
}

void AdapterCore::close() {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    // The fold task looks at `closed_` before every batch; one that waits on an idle tail is
    // cancelled out of that wait.
    fold_task_.abort();
    if (!unhold(file_.get()) || !file_->is_persistent() || file_->config().replication) return;
    // The file's close ends its tails (the fold task's among them) and releases the writer lock.
    (void)file_->close();
    if (auto manager = manager_.lock()) (void)manager->forget_closed(*file_);
}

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
// The fold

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

AdapterCore::Step AdapterCore::fold_batch(std::span<const redex::RedexEvent> events) {
    consumed_.clear();
    if (events.empty()) return Step::Go;
    // Every entry already folded by the writes that appended them: nothing to take the lock for.
    {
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
        const bool covered = spin_until([&] {
            const uint64_t folded = folded_through_.load(std::memory_order_acquire);
            return (last != kNone && folded != kNone && last <= folded) || lock.try_lock();
        });
        if (covered && !lock.owns_lock()) return fold_ended_.load(std::memory_order_acquire) ? Step::Stop : Step::Go;
        if (!lock.owns_lock()) lock.lock();
    }
    if (fold_ended_.load(std::memory_order_acquire)) return Step::Stop;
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
    std::vector<redex::RedexEvent> events;
    if (!own) events = file_->read_range(expected, target + 1);
    std::unique_lock lock(lock_, std::try_to_lock);
    if (!lock.owns_lock()) return false;  // the fold task, another write or a reader is at work
    if (closed_.load(std::memory_order_acquire) || fold_ended_.load(std::memory_order_acquire) ||
        !running_.load(std::memory_order_acquire)) {
        return true;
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

void AdapterCore::fold_written(uint64_t seq, std::span<const uint8_t> record) {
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
// Entries a lag recovery reads at a time.
constexpr uint64_t kRecoverySlice = 4096;

struct FoldTask {
    static bool fold_in_batches(AdapterCore& a, std::span<const redex::RedexEvent> events) {
        while (!events.empty()) {
            const std::size_t n = std::min(events.size(), kFoldBatch);
            if (a.fold_batch(events.first(n)) == AdapterCore::Step::Stop) return false;
            events = events.subspan(n);
        }
        return true;
    }

    // Folds, by range reads, every entry from the first one not folded to the file's end. False when
    // the fold must end (an entry stopped it, or the missed entries are no longer retained).
    static bool catch_up(AdapterCore& a) {
        for (;;) {
            const uint64_t folded = a.folded_through_.load(std::memory_order_acquire);
            const uint64_t i = folded == kNone ? a.start_seq_ : folded + 1;
            const uint64_t e = a.file_->next_seq();
            if (i >= e) return true;
            // Read in slices: a gap of many entries is never held in memory all at once.
            auto events = a.file_->read_range(i, std::min(e, i + kRecoverySlice));
            // A slice that lies wholly in a hole: the rest of the gap decides.
            if (events.empty() && e - i > kRecoverySlice) events = a.file_->read_range(i, e);
            if (events.empty()) return false;
            if (!fold_in_batches(a, events)) return false;
        }
    }

    // Lag recovery, and the end of a stand-by: folds the missed range, then follows the file through a
    // fresh tail from there. Nothing when the fold must end.
    static std::optional<TailReceiver> recover(AdapterCore& a) {
        if (!catch_up(a)) return std::nullopt;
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
                tail = recover(a);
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
            if (!batch.empty() && a.fold_batch(batch) == AdapterCore::Step::Stop) break;
            if (ended) {
                // The file drops a tail whose queue is full without room for the lag notice; while
                // the file is open, an ended tail therefore means this reader fell behind.
                if (a.file_->is_closed()) break;
                tail = recover(a);
                if (!tail) break;
                continue;
            }
            if (tail_error) {
                if (tail_error->kind != RedexError::Kind::Lagged) break;
                tail = recover(a);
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

void AdapterCore::start() { fold_task_ = rt::spawn(runtime_, FoldTask::run(FoldTask::Ending(shared_from_this()))); }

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
        if (!spun && spin_until([&] { return mark_reached(Mark::Folded, seq) || !running_now(); })) continue;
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
        if (!spun && spin_until([&] { return mark_reached(Mark::Applied, token.seq) || !running_now(); })) continue;
        spun = true;
        block_until_mark(Mark::Applied, token.seq, deadline);
    }
}

// ---------------------------------------------------------------------------------------------------
// Model open helpers

rt::Task<Result<void, CortexAdapterError>> await_open_backlog(std::shared_ptr<AdapterCore> adapter) {
    const uint64_t n = adapter->file()->next_seq();
    if (n == 0) co_return Result<void, CortexAdapterError>{};
    auto waiting = adapter->wait_for_seq(n - 1);
    const SeqWait w = co_await std::move(waiting);
    if (!w.reached) co_return std::unexpected(CortexAdapterError::fold_stopped_before(n - 1, w.folded_through));
    co_return Result<void, CortexAdapterError>{};
}

Result<StartPosition, CortexAdapterError> resume_position(std::optional<uint64_t> last_seq) {
    if (!last_seq) return StartPosition::from_beginning();
    if (*last_seq == kNone) {
        return std::unexpected(
            CortexAdapterError::from(RedexError::encode("snapshot last_seq at u64::MAX; cannot resume")));
    }
    return StartPosition::from_seq(*last_seq + 1);
}

redex::RedexFileConfig model_file_config(bool persistent) {
    redex::RedexFileConfig c;
    c.persistent = persistent;
    return c;
}

}  // namespace qel::cortex
