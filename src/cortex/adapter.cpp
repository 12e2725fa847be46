#include "cortex/adapter.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "cortex/record.hpp"
#include "runtime/time.hpp"

namespace qel::cortex {

namespace {

std::optional<uint64_t> opt(uint64_t v) noexcept {
    if (v == kNone) return std::nullopt;
    return v;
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
      rewinds_seen_(file_->rewinds()),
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
            CortexAdapterError::from(redex::RedexError::encode("snapshot last_seq at u64::MAX; cannot resume")));
    }
    return StartPosition::from_seq(*last_seq + 1);
}

redex::RedexFileConfig model_file_config(bool persistent) {
    redex::RedexFileConfig c;
    c.persistent = persistent;
    return c;
}

}  // namespace qel::cortex