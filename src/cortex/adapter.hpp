#pragma once
// The generic model adapter: binds one Cortex model (tasks, memories, workflow) to its RedEX channel,
// keeps the model's state, and runs one background fold task that tails the channel and applies
// every entry to the state in sequence order. Writers only append; readers take the read side of the
// state lock for one computation; callers that must see their own write wait on a sequence
// (wait_for_seq) or on a write token (wait_for_token).
//
// Watermarks (u64::MAX = none):
//   folded_through   the last entry the fold task consumed (applied, or passed over);
//   applied_through  the last entry up to which everything the fold consumed went without a
//                    non-decode fold error. An entry refused by the record check or the body decode
//                    (short, checksum, body) and a hole in the sequences (an entry that recovery
//                    dropped, or one evicted before it was folded) are stepped over and counted in
//                    skipped_records, so one bad record does not stall every later writer's token.
//                    Only a fold error of another kind freezes applied_through for the adapter's life.
//   last_applied     the last entry within applied_through that the fold did apply: what a snapshot
//                    reports as its last_seq.
//
// A token whose own sequence was stepped over is not applied: its wait ends with
// TokenWaitError::NotApplied and the reason. The adapter remembers the stepped-over sequences as at
// most kSkipMemory ranges (a hole is one range, a refused record one more; a skip right after a
// remembered range with the same reason extends it). Past that the oldest range is forgotten, and
// the memory fails closed: every sequence up to the last one forgotten answers NotApplied ("cannot
// tell"), also an entry there that was applied, because the adapter can no longer vouch for it.
//
// A write folds what it appended on its own thread: right after its append, when its entry is the next one
// to fold and the write side is free at once (it never waits for it, nor for readers), it folds its record
// from the bytes it just wrote (their checksum, which it computed itself, is not checked again) and
// publishes the sequence, exactly as the fold task would. The state still changes only under the write
// side and strictly in sequence order, and the change stream stays in order; a read of one's own write
// right after it is answered without any thread wake-up. A write that cannot fold (the write side held, an
// entry before its own not folded yet) leaves its entry to the fold task and wakes it (once until the task
// looks again). The change stream is sent to only while a stream taken from changes() is alive.
//
// The fold task is then only the catch-up: while nothing else folds it follows the file through a tail (so
// that entries appended by other means than this adapter's writes are folded), taking every tail entry
// that is ready as one batch under one hold of the write side. When a batch turns out to be folded already
// by the writes, the writes folded at least as many of their own since its last batch as the batch took,
// or the batch holds records of this adapter's own writes while none of them missed its fold since the
// last batch, it lets go of the tail (so that the appends no longer deliver to it nor wake it) and stands
// by: it folds, by range reads, what nobody folded whenever a write that could not fold wakes it and at
// least every kStandbyTurn, and it takes a tail again after several turns in a row in which no write
// folded.
//
// A wait that finds its sequence not yet folded first helps in the same way: when the entries up to it
// are already in the file, the fold is not behind by more than kHelpLimit entries, and the write side
// and the publishing turn are free at once, it reads those entries and folds them on its own thread.
// A timeout-0 token check helps too before it answers from the watermark. A wait that cannot help
// registers by target sequence and is woken only when the watermark it waits on passes it, or when
// the fold task ends; a wait that is already satisfied returns at once (the blocking forms without
// leaving the calling thread, the task forms without suspending or arming a timer), taking no lock.
//
// The models open with FromBeginning and resume from a snapshot with FromSeq; CortexAdapter::open
// accepts all three start positions. CortexAdapterError's FoldStopped and StartPositionNeedsSnapshot
// keep their texts for callers, but nothing here returns them: a stopped fold is reported through
// SeqWait / TokenWaitError::Stopped and, at model open, FoldStoppedBefore.
//
// The fold task ends on close, on a tail error other than lag, on an entry with sequence u64::MAX,
// on a non-decode fold error under FoldErrorPolicy::Stop, and when lag recovery finds the missed
// entries no longer retained. A tail that ends while its file is still open was dropped by the file
// for falling behind; that is handled as a lag, not as an end.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "cortex/errors.hpp"
#include "cortex/record.hpp"
#include "redex/file.hpp"
#include "redex/manager.hpp"
#include "runtime/channel.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace qel::cortex {

inline constexpr uint64_t kNone = UINT64_MAX;
inline constexpr uint64_t kModelWaitQueueLimit = 1024;
inline constexpr std::size_t kChangesCapacity = 64;
// Ranges of stepped-over sequences an adapter remembers for its token waits.
inline constexpr std::size_t kSkipMemory = 1024;
// The most entries a waiter or a write folds on its own thread; further behind, it leaves them to the
// fold task.
inline constexpr uint64_t kHelpLimit = 64;
// How often a fold task that stands by beside folding writes looks for entries nobody folded.
inline constexpr std::chrono::milliseconds kStandbyTurn{1};

struct StartPosition {
    enum class Kind : uint8_t { FromBeginning, FromEnd, FromSeq };
    Kind kind = Kind::FromBeginning;
    uint64_t seq = 0;  // FromSeq

    static StartPosition from_beginning() { return {Kind::FromBeginning, 0}; }
    static StartPosition from_end() { return {Kind::FromEnd, 0}; }
    static StartPosition from_seq(uint64_t s) { return {Kind::FromSeq, s}; }
};

enum class FoldErrorPolicy : uint8_t { Stop = 0, Continue = 1 };

struct CortexAdapterConfig {
    StartPosition start;
    uint64_t wait_queue_limit = kModelWaitQueueLimit;  // 0: no limit; must stay below 2^61
    FoldErrorPolicy fold_error_policy = FoldErrorPolicy::Stop;
};

// The outcome of wait_for_seq.
struct SeqWait {
    bool reached = false;
    std::optional<uint64_t> folded_through;  // when not reached: what the stopped fold consumed
    friend bool operator==(const SeqWait&, const SeqWait&) = default;
};

// The last entry the fold stepped over (a refused record or a hole) and why.
struct SkippedRecord {
    uint64_t seq = 0;
    std::string text;
};

// The sequences the fold task consumes, as wake-ups: a reader more than 64 behind silently loses the
// oldest. recv() yields nullopt once the fold task has ended (closed adapter, stopped fold) and every
// sequence it consumed was received; a stream taken after that is over at once.
class ChangesStream {
public:
    // `listening` is held for as long as the stream (or a copy of it) lives: it keeps the adapter's
    // count of listeners, which lets a fold publish nothing when nobody listens.
    explicit ChangesStream(rt::broadcast::Receiver<uint64_t> rx, std::shared_ptr<const void> listening = nullptr)
        : rx_(std::move(rx)), listening_(std::move(listening)) {}
    rt::Task<std::optional<uint64_t>> recv() const;
    // A sequence already buffered, without waiting; `ended` is set when the adapter is gone.
    std::optional<uint64_t> try_recv(bool& ended) const;
    std::optional<uint64_t> blocking_recv() const;

private:
    rt::broadcast::Receiver<uint64_t> rx_;
    std::shared_ptr<const void> listening_;
};

// The keys (task or memory ids) the fold changed, by RedEX sequence, for the most recent entries:
// what lets a watch look again at the few records a burst touched instead of at the whole state.
// Written by the fold under the write side of the state lock, read under the read side.
class ChangeJournal {
public:
    static constexpr std::size_t kCapacity = 4096;

    void record(uint64_t seq, uint64_t key);
    // Appends to `out` the keys of every recorded entry after sequence `after` (kNone: every entry);
    // false when some of those entries are no longer remembered.
    bool keys_after(uint64_t after, std::vector<uint64_t>& out) const;

private:
    std::vector<std::pair<uint64_t, uint64_t>> ring_;  // (seq, key); oldest at next_ once full
    std::size_t next_ = 0;
    uint64_t forgotten_through_ = kNone;  // the newest sequence overwritten
};

// The key an applied record changed: the first field of its body, the id in every tasks and memories
// event. Reads a record the fold has already checked.
using KeyOf = bool (*)(std::span<const uint8_t> payload, uint64_t& key) noexcept;

// The model-independent part of an adapter: watermarks, fold task, waits and the change stream. The
// model's state and fold live in CortexAdapter<State>, which implements apply_locked.
class AdapterCore : public std::enable_shared_from_this<AdapterCore> {
public:
    virtual ~AdapterCore();
    AdapterCore(const AdapterCore&) = delete;
    AdapterCore& operator=(const AdapterCore&) = delete;

    const std::shared_ptr<redex::RedexFile>& file() const noexcept { return file_; }
    const rt::RuntimeHandle& runtime() const noexcept { return runtime_; }
    uint64_t start_seq() const noexcept { return start_seq_; }
    uint64_t origin_hash() const noexcept { return origin_hash_; }
    const std::shared_ptr<std::atomic<uint64_t>>& event_seq() const noexcept { return event_seq_; }

    std::optional<uint64_t> folded_through() const noexcept;
    std::optional<uint64_t> applied_through() const noexcept;
    std::optional<uint64_t> last_applied() const noexcept;
    bool is_running() const noexcept { return running_.load(std::memory_order_acquire); }
    bool is_closed() const noexcept { return closed_.load(std::memory_order_acquire); }

    // Entries stepped over (refused records and the missing sequences of holes).
    uint64_t skipped_records() const noexcept { return skipped_.load(std::memory_order_acquire); }
    std::optional<SkippedRecord> last_skipped() const;
    // Why the fold stepped over `seq`, when it did and still remembers it.
    std::optional<std::string> skip_reason(uint64_t seq) const;
    // Ranges of stepped-over sequences remembered (at most kSkipMemory).
    std::size_t remembered_skips() const;

    // Free read-your-writes wait slots (UINT64_MAX when the adapter has no limit).
    uint64_t wait_queue_available() const {
        return wait_limited_ ? wait_slots_.load(std::memory_order_acquire) : UINT64_MAX;
    }

    // Always succeeds; only the first call signals the fold task. Closing the last open adapter over
    // a persistent, unreplicated channel file also closes that file, which releases the channel
    // directory's writer lock at once, and drops it from its manager, so that the folder can be opened
    // again at once (by a new manager in this process or by another process) and a later open through
    // the same manager recovers it from disk. Adapters over one file share it: the file stays open
    // while one of them is open. Memory files stay open and registered (nothing locks them, and a
    // later open through the same manager finds their entries).
    void close();

    rt::Task<SeqWait> wait_for_seq(uint64_t seq) const;
    // The read-your-writes wait: applied, or why not. `timeout_ms` 0 is a non-blocking check; a
    // deadline past the clock's range means none.
    rt::Task<Result<void, TokenWaitError>> wait_for_token(WriteToken token, uint64_t timeout_ms) const;
    // The same from a thread that does not drive tasks (refused on a runtime worker: the process
    // stops with the runtime's refusal text).
    SeqWait wait_for_seq_blocking(uint64_t seq) const;
    Result<void, TokenWaitError> wait_for_token_blocking(WriteToken token, uint64_t timeout_ms) const;
    // The read-your-writes check that never waits and takes no wait slot: the origin, then the applied
    // watermark (after helping the fold when it can without waiting), then the running flag: applied,
    // TimedOut while the fold runs, Stopped once it has ended.
    Result<void, TokenWaitError> poll_token(WriteToken token) const;

    ChangesStream changes() const;

    // Called by the model's write right after its append put `record` at `seq`: folds it on the
    // calling thread when that takes no waiting, and otherwise leaves it to the fold task. `rewinds`:
    // the file's rewinds() read before the append.
    void fold_written(uint64_t seq, std::span<const uint8_t> record, uint64_t rewinds);

    // The write side is taken by the fold task, by writes folding their own records and by waits
    // helping the fold; readers use with_read.
    std::shared_mutex& state_lock() const noexcept { return lock_; }

    // Under the read side: the keys the entries folded after `after` changed (see ChangeJournal);
    // false when they are not all known (no journal, or entries forgotten).
    bool changed_keys_after(uint64_t after, std::vector<uint64_t>& out) const {
        return key_of_ != nullptr && journal_.keys_after(after, out);
    }
    // Under the read side: folded_through as the state shows it (kNone when nothing was consumed).
    uint64_t folded_through_raw() const noexcept { return folded_through_.load(std::memory_order_acquire); }
    // Under the read side: how often the state was folded anew from the channel's start after the
    // channel was cut back (see rebuild_if_rewound_locked); a watch evaluates afresh when it moved.
    uint64_t rebuilds() const noexcept { return rebuilds_.load(std::memory_order_acquire); }

protected:
    AdapterCore(std::shared_ptr<redex::RedexFile> file, std::weak_ptr<redex::Redex> manager, rt::RuntimeHandle runtime,
                uint64_t start_seq, const CortexAdapterConfig& config, std::shared_ptr<std::atomic<uint64_t>> event_seq,
                uint64_t origin_hash, KeyOf key_of);

    // Applies one entry to the state; called with the write side held.
    virtual Result<void, redex::RedexError> apply_locked(uint64_t seq, std::span<const uint8_t> payload,
                                                         Checksum checksum) = 0;
    // Puts the state back to the empty one, for a fold anew from the channel's start; called with
    // the write side held.
    virtual void reset_state_locked() = 0;

    // Starts the fold task (once, after construction).
    void start();

private:
    friend struct FoldTask;

    // One pending wait on a watermark. Waits register by target sequence and the fold task wakes
    // exactly those its watermarks have passed (all of them when it ends): a waiter sleeps until the
    // counter it waits on reaches it, and nothing polls.
    enum class Mark : uint8_t { Folded, Applied };
    struct SeqWaiter;
    using WaiterMap = std::multimap<uint64_t, std::shared_ptr<SeqWaiter>>;

    // One slot of the read-your-writes wait queue, held for a token wait's whole run. The queue is a
    // counter taken and given back with one atomic operation each, so that a wait that is satisfied at
    // once takes no lock.
    class WaitSlot {
    public:
        WaitSlot() = default;
        explicit WaitSlot(std::atomic<uint64_t>* slots) noexcept : slots_(slots) {}
        WaitSlot(WaitSlot&& o) noexcept : slots_(std::exchange(o.slots_, nullptr)) {}
        WaitSlot& operator=(WaitSlot&&) = delete;
        WaitSlot(const WaitSlot&) = delete;
        WaitSlot& operator=(const WaitSlot&) = delete;
        ~WaitSlot() {
            if (slots_) slots_->fetch_add(1, std::memory_order_acq_rel);
        }

    private:
        std::atomic<uint64_t>* slots_ = nullptr;
    };
    // A free slot (an empty one when the adapter has no limit), or nullopt when every slot is taken.
    std::optional<WaitSlot> take_wait_slot() const noexcept;

    static rt::Task<SeqWait> wait_seq_impl(std::shared_ptr<const AdapterCore> self, uint64_t seq);
    static rt::Task<Result<void, TokenWaitError>> wait_token_impl(std::shared_ptr<const AdapterCore> self,
                                                                  WriteToken token, uint64_t timeout_ms);
    static rt::Task<void> sleep_until_mark(std::shared_ptr<const AdapterCore> self, Mark mark, uint64_t seq);

    // The outcome of a token wait when it is decided now (applied, passed over or stopped).
    std::optional<Result<void, TokenWaitError>> token_outcome(uint64_t seq) const;
    bool mark_reached(Mark mark, uint64_t seq) const noexcept;
    // Helps the fold up to `seq` (help_fold), then whether the mark has reached it.
    bool helped_to(Mark mark, uint64_t seq) const;
    bool running_now() const noexcept { return running_.load(std::memory_order_seq_cst); }
    // Blocks the calling thread until the mark reaches `seq`, the fold task ends or the deadline
    // passes; the caller looks at the watermarks again afterwards.
    void block_until_mark(Mark mark, uint64_t seq, std::optional<std::chrono::steady_clock::time_point> deadline) const;
    void unlink_locked(SeqWaiter& w) const;
    // Wakes the waiters the watermarks have passed (all of them once the fold task has ended).
    void wake_waiters(bool all);

    // Rewound: nothing of `events` was folded, since the channel was cut back after they were read
    // (the state may have been folded anew meanwhile); the caller reads the file again.
    enum class Step { Go, Stop, Rewound };
    // Folds consecutive tail entries under one hold of the write side, then wakes the waiters and
    // sends the consumed sequences on `changes`. `rewinds`: the file's rewinds() read before the
    // entries were (for a tail: before it was opened).
    Step fold_batch(std::span<const redex::RedexEvent> events, uint64_t rewinds);
    // With the write side held: when the file was cut back (truncate_from, the replication repair of a
    // member whose log diverged from its leader's) since the state last caught up with it, the folded
    // entries from the cut on may be gone or replaced. Entries cannot be taken back out of a fold, so
    // the state goes back to the empty one and the whole retained channel is folded again, under this
    // one hold of the write side (the sequences consumed are added to `consumed`). An adapter resumed
    // from a snapshot cannot do that (the snapshot may hold what was cut) and ends its fold instead,
    // as it does when the channel retains nothing to fold. True when it did either.
    bool rebuild_if_rewound_locked(std::vector<uint64_t>& consumed);
    // The fold of every retained entry after folded_through, with the write side held. False when the
    // fold must end.
    bool fold_to_end_locked(std::vector<uint64_t>& consumed);
    // What a rewind listener call starts: the rebuild when nothing else does it first.
    static rt::Task<void> rebuild_after_rewind(std::weak_ptr<AdapterCore> adapter);
    // The per-entry step with the write side held: applies the entry at `s` (the next one to
    // consume, or later after a hole) and moves the watermarks. Consumed: the entry counts as
    // folded; Stop: the fold must end (the entry is not consumed).
    enum class EntryOutcome { Consumed, Stop };
    EntryOutcome consume_locked(uint64_t s, uint64_t expected, std::span<const uint8_t> p,
                                Checksum checksum = Checksum::Verify);
    // A waiter's help (see above): folds the entries up to `target` when it can without waiting.
    void help_fold(uint64_t target) { (void)fold_here(target, std::nullopt); }
    // Folds the entries up to `target` on the calling thread when that takes no waiting: those before
    // it read from the file and, when `own` is given, `own` as the entry at `target` itself. True when
    // the fold task has nothing left to do for `target` (folded, or the fold has ended).
    bool fold_here(uint64_t target, std::optional<std::span<const uint8_t>> own);
    // Wakes the fold task when it stands by (once until it next looks).
    void kick();
    // Whether one of `events` is a record this adapter's handle wrote (its origin in the header).
    bool holds_own_record(std::span<const redex::RedexEvent> events) const noexcept;
    // Sends consumed sequences on `changes` and wakes the waiters they satisfy; called with
    // publish_mutex_ held (taken before the write side is released, so the stream stays in order).
    void publish(std::span<const uint64_t> seqs);
    // Releases the write side after a fold consumed `seqs`, then publishes them: through the
    // publishing turn while a change stream is alive, and otherwise only the waiters' wake-up.
    void release_and_publish(std::unique_lock<std::shared_mutex>& lock, std::span<const uint64_t> seqs);
    void note_skip(uint64_t first, uint64_t last, std::string text);
    // Ends the change stream once the fold task has ended (after the last publish).
    void end_changes();
    // What the end of the fold task does, once, however the task ends (also aborted or destroyed
    // before it ever ran): no fold after it, is_running() false, the change streams end and every
    // waiter wakes to look at the watermarks again.
    void end_fold();

    const std::shared_ptr<redex::RedexFile> file_;
    const std::weak_ptr<redex::Redex> manager_;  // the manager file_ came from
    const rt::RuntimeHandle runtime_;
    const uint64_t start_seq_;
    const FoldErrorPolicy policy_;
    const std::shared_ptr<std::atomic<uint64_t>> event_seq_;
    const uint64_t origin_hash_;

    mutable std::shared_mutex lock_;
    // Orders the publishing of consumed sequences between the fold task and writes that fold their
    // own record: taken while the write side is still held, released after the sends and wake-ups
    // (only while a change stream is alive; see release_and_publish).
    std::mutex publish_mutex_;
    // Set under the write side when the fold must end (a waiter's help met a stopping error, or the
    // fold task is ending); no fold happens after it.
    std::atomic<bool> fold_ended_{false};
    // A waiter counts itself in `waiting_` and then reads a watermark (sequentially consistent); a
    // fold stores its watermarks, then fences (sequentially consistent) and reads `waiting_`; one of
    // the two sees the other, so no wake-up is lost without the fold taking a lock when nobody waits.
    std::atomic<uint64_t> folded_through_;
    std::atomic<uint64_t> applied_through_;
    std::atomic<uint64_t> last_applied_;
    bool applied_frozen_ = false;  // under the write side
    std::atomic<uint64_t> skipped_{0};
    mutable std::mutex skip_mutex_;
    std::optional<SkippedRecord> last_skipped_;
    struct SkippedRange {
        uint64_t last = 0;
        std::string reason;
    };
    std::map<uint64_t, SkippedRange> skipped_ranges_;  // by first sequence; at most kSkipMemory
    uint64_t skips_forgotten_through_ = kNone;         // the last sequence of the newest range dropped
    std::atomic<bool> has_skips_{false};

    mutable std::atomic<uint64_t> waiting_{0};
    mutable std::mutex waiters_mutex_;
    mutable std::condition_variable waiters_cv_;  // blocking waiters
    mutable WaiterMap folded_waiters_;
    mutable WaiterMap applied_waiters_;
    std::vector<uint64_t> consumed_;  // fold task only: the sequences of one batch
    // A fold task that stands by waits on `kick_`; `kicked_` keeps the writes from waking it more
    // than once before it looks. `outside_folds_` counts the folds made by writes and waiters.
    rt::Notify kick_;
    std::atomic<bool> kicked_{false};
    std::atomic<uint64_t> outside_folds_{0};
    // Writes that could not fold their own entry and left it to the fold task.
    std::atomic<uint64_t> missed_folds_{0};
    const KeyOf key_of_;
    ChangeJournal journal_;  // under the state lock
    // The file's rewinds() the state has caught up with (written under the write side).
    std::atomic<uint64_t> rewinds_seen_{0};
    std::atomic<uint64_t> rebuilds_{0};
    // Registered with the file (which holds it weakly): starts rebuild_after_rewind.
    std::shared_ptr<const std::function<void()>> rewind_listener_;

    // Present while the fold task runs; dropped when it ends, which ends every change stream.
    mutable std::mutex changes_mutex_;
    // The change streams alive (counted up under changes_mutex_ when one is taken, down when its last
    // copy goes): a fold sends on `changes_` only when one may be listening. Shared, since a stream
    // may outlive the adapter.
    const std::shared_ptr<std::atomic<uint64_t>> listeners_ = std::make_shared<std::atomic<uint64_t>>(0);
    std::optional<rt::broadcast::Sender<uint64_t>> changes_;
    rt::JoinHandle<void> fold_task_;  // set once by start(); close() cancels the task's idle wait
    bool wait_limited_ = false;
    mutable std::atomic<uint64_t> wait_slots_{0};  // free slots when wait_limited_
    std::atomic<bool> running_{true};
    std::atomic<bool> closed_{false};
    std::atomic<bool> fold_finished_{false};  // end_fold has run
};

// The adapter of one model: the core plus the model's state and its fold.
template <class State>
class CortexAdapter final : public AdapterCore {
public:
    // The model's fold of one entry; Checksum::Sealed when the entry is a record this adapter's own
    // write built and appended, whose checksum need not be checked again.
    using Fold = Result<void, redex::RedexError> (*)(State&, uint64_t, std::span<const uint8_t>, Checksum);

    // Opens the channel's file through the manager and starts the fold task on the manager's
    // runtime. Nothing is read from the channel here: the fold task opens its tail when it first runs.
    static Result<std::shared_ptr<CortexAdapter>, CortexAdapterError> open(
        const std::shared_ptr<redex::Redex>& redex, const zere::channel::ChannelName& channel,
        redex::RedexFileConfig file_config, CortexAdapterConfig config,
        std::shared_ptr<std::atomic<uint64_t>> event_seq, uint64_t origin_hash, State initial_state, Fold fold,
        KeyOf key_of = nullptr) {
        auto file = redex->open_file(channel, std::move(file_config));
        if (!file) return std::unexpected(CortexAdapterError::from(std::move(file.error())));
        uint64_t start = 0;
        switch (config.start.kind) {
            case StartPosition::Kind::FromBeginning: start = 0; break;
            case StartPosition::Kind::FromEnd: start = (*file)->next_seq(); break;
            case StartPosition::Kind::FromSeq: start = config.start.seq; break;
        }
        // A snapshot's resume point past the channel's end (a memory-only manager in a fresh process, or
        // a channel that never held the snapshot's entries) would leave every new write below the
        // fold's start, acknowledged and never folded. The channel's numbering moves on to the resume
        // point instead, so new writes continue after the snapshot; should that fail, the fold starts
        // at the channel's end.
        if (config.start.kind == StartPosition::Kind::FromSeq && (*file)->next_seq() < start) {
            auto moved = (*file)->is_persistent() ? (*file)->skip_persistent_to(start) : (*file)->skip_to(start);
            if (!moved || (*file)->next_seq() < start) start = (*file)->next_seq();
        }
        std::shared_ptr<CortexAdapter> a(new CortexAdapter(std::move(*file), redex, redex->runtime(), start, config,
                                                           std::move(event_seq), origin_hash, std::move(initial_state),
                                                           fold, key_of));
        a->start();
        return a;
    }

    // Runs f(state, last_applied) under the read side of the state lock.
    template <class F>
    auto with_read(F&& f) const {
        std::shared_lock lock(state_lock());
        return f(static_cast<const State&>(state_), last_applied());
    }

    // The state, for a caller that already holds the read side of state_lock() (a reader that must
    // nest further locks under it, as the trigger engine does).
    const State& state_under_read_lock() const noexcept { return state_; }

private:
    CortexAdapter(std::shared_ptr<redex::RedexFile> file, std::weak_ptr<redex::Redex> manager,
                  rt::RuntimeHandle runtime, uint64_t start_seq, const CortexAdapterConfig& config,
                  std::shared_ptr<std::atomic<uint64_t>> event_seq, uint64_t origin_hash, State state, Fold fold,
                  KeyOf key_of)
        : AdapterCore(std::move(file), std::move(manager), std::move(runtime), start_seq, config, std::move(event_seq),
                      origin_hash, key_of),
          state_(std::move(state)),
          fold_(fold) {}

    Result<void, redex::RedexError> apply_locked(uint64_t seq, std::span<const uint8_t> payload,
                                                 Checksum checksum) override {
        return fold_(state_, seq, payload, checksum);
    }
    void reset_state_locked() override { state_ = State{}; }

    State state_;
    Fold fold_;
};

// The model-open procedure every model follows: opens the adapter, then waits until the fold task
// has consumed every entry the channel held when the open began (FoldStoppedBefore otherwise).
rt::Task<Result<void, CortexAdapterError>> await_open_backlog(std::shared_ptr<AdapterCore> adapter);

// The start of a resume from a snapshot's last_seq: absent -> from the beginning; u64::MAX refused.
Result<StartPosition, CortexAdapterError> resume_position(std::optional<uint64_t> last_seq);

// The RedEX file configuration a model opens its channel with.
redex::RedexFileConfig model_file_config(bool persistent);

}  // namespace qel::cortex
