#include "cortex/adapter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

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

uint64_t load_u64_le(const uint8_t* p) noexcept {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The next tail item, or nullopt when `signal` fired first. The receive is cancellation-safe: when the
// signal wins, no item is taken out of the tail.
rt::Task<std::optional<std::optional<TailItem>>> recv_or_signal(const TailReceiver& tail, const rt::Notified& signal) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto recv = rt::detail::wrap_optional(tail.recv());
    auto wait = signal.wait();
    namespace asio = boost::asio;
    auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(recv), asio::deferred),
                                                         asio::co_spawn(ex, std::move(wait), asio::deferred));
    auto [order, recv_ex, value, wait_ex] =
        co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)wait_ex;
    if (!recv_ex && value) co_return std::move(*value);
    co_return std::nullopt;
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
// AdapterCore

AdapterCore::AdapterCore(std::shared_ptr<redex::RedexFile> file, rt::RuntimeHandle runtime, uint64_t start_seq,
                         const CortexAdapterConfig& config, std::shared_ptr<std::atomic<uint64_t>> event_seq,
                         uint64_t origin_hash)
    : file_(std::move(file)),
      runtime_(std::move(runtime)),
      start_seq_(start_seq),
      policy_(config.fold_error_policy),
      event_seq_(std::move(event_seq)),
      origin_hash_(origin_hash),
      folded_through_(start_seq - 1),
      applied_through_(start_seq - 1),
      last_applied_(start_seq - 1),
      changes_(rt::broadcast::channel<uint64_t>(kChangesCapacity).first) {
    if (config.wait_queue_limit != 0) wait_queue_.emplace(config.wait_queue_limit);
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
    if (it == skipped_ranges_.begin()) return std::nullopt;
    --it;
    if (seq > it->second.last) return std::nullopt;
    return it->second.reason;
}

std::size_t AdapterCore::remembered_skips() const {
    std::lock_guard lock(skip_mutex_);
    return skipped_ranges_.size();
}

void AdapterCore::note_skip(uint64_t first, uint64_t last, std::string text) {
    std::lock_guard lock(skip_mutex_);
    last_skipped_ = SkippedRecord{last, text};
    skipped_ranges_.insert_or_assign(first, SkippedRange{last, std::move(text)});
    // The fold moves forward, so the lowest range is the oldest.
    while (skipped_ranges_.size() > kSkipMemory) skipped_ranges_.erase(skipped_ranges_.begin());
}

void AdapterCore::close() {
    if (closed_.exchange(true, std::memory_order_acq_rel)) return;
    shutdown_.notify_all();
}

AdapterCore::Step AdapterCore::fold_entry(const redex::RedexEvent& ev) {
    const uint64_t s = ev.seq();
    if (s == kNone) return Step::Stop;
    const std::span<const uint8_t> p = ev.payload.span();
    {
        std::unique_lock lock(lock_);
        const uint64_t folded = folded_through_.load(std::memory_order_relaxed);
        const uint64_t expected = folded == kNone ? start_seq_ : folded + 1;
        // Already consumed (a range read and a tail can overlap by an entry): nothing to do.
        if (s < expected) return Step::Go;

        auto r = apply_locked(s, p);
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
            lock.unlock();
            progress_.notify_all();
            return Step::Stop;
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
        if (!applied_frozen_) {
            if (r) last_applied_.store(s, std::memory_order_release);
            applied_through_.store(s, std::memory_order_release);
        }
        folded_through_.store(s, std::memory_order_release);
    }
    progress_.notify_all();
    (void)changes_.send(s);
    return Step::Go;
}

struct FoldTask {
    // Lag recovery: folds the missed range by range reads until the file's end, then replaces the
    // tail with a fresh one from there. False when the fold must end.
    static bool recover(AdapterCore& a, TailReceiver& tail) {
        for (;;) {
            const uint64_t folded = a.folded_through_.load(std::memory_order_acquire);
            const uint64_t i = folded == kNone ? a.start_seq_ : folded + 1;
            const uint64_t e = a.file_->next_seq();
            if (i >= e) {
                tail = a.file_->tail(e);
                return true;
            }
            auto events = a.file_->read_range(i, e);
            if (events.empty()) return false;
            for (const auto& ev : events) {
                if (a.fold_entry(ev) == AdapterCore::Step::Stop) return false;
            }
        }
    }

    static rt::Task<void> run(std::shared_ptr<AdapterCore> self) {
        AdapterCore& a = *self;
        TailReceiver tail = a.file_->tail(a.start_seq_);
        for (;;) {
            if (a.closed_.load(std::memory_order_acquire)) break;
            std::optional<TailItem> item;
            bool ended = false;
            auto ready = tail.try_recv();
            if (ready) {
                item.emplace(std::move(*ready));
            } else if (ready.error().kind == rt::mpsc::TryRecvError::Kind::Disconnected) {
                ended = true;
            } else {
                const rt::Notified signal = a.shutdown_.notified();
                if (a.closed_.load(std::memory_order_acquire)) break;
                auto receiving = recv_or_signal(tail, signal);
                auto got = co_await std::move(receiving);
                if (!got) continue;  // shutdown: looked at on the next turn
                if (*got)
                    item.emplace(std::move(**got));
                else
                    ended = true;
            }
            if (ended) {
                // The file drops a tail whose queue is full without room for the lag notice; while
                // the file is open, an ended tail therefore means this reader fell behind.
                if (a.file_->is_closed() || !recover(a, tail)) break;
                continue;
            }
            if (*item) {
                if (a.fold_entry(**item) == AdapterCore::Step::Stop) break;
                continue;
            }
            if (item->error().kind != RedexError::Kind::Lagged || !recover(a, tail)) break;
        }
        a.running_.store(false, std::memory_order_release);
        a.progress_.notify_all();
        co_return;
    }
};

void AdapterCore::start() {
    rt::spawn(runtime_, FoldTask::run(shared_from_this())).detach();
}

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
        const rt::Notified woken = a.progress_.notified();
        const auto f = a.folded_through();
        if (f && *f >= seq) co_return SeqWait{true, std::nullopt};
        if (!a.is_running()) co_return SeqWait{false, f};
        auto waiting = woken.wait();
        co_await std::move(waiting);
    }
}

rt::Task<Result<void, TokenWaitError>> AdapterCore::wait_token_impl(std::shared_ptr<const AdapterCore> self,
                                                                    WriteToken token, uint64_t timeout_ms) {
    using K = TokenWaitError::Kind;
    const AdapterCore& a = *self;
    if (token.origin_hash != a.origin_hash_) {
        co_return std::unexpected(TokenWaitError{K::OriginMismatch, token.origin_hash, a.origin_hash_, {}});
    }
    std::optional<rt::SemaphorePermit> permit;
    if (a.wait_queue_) {
        auto p = a.wait_queue_->try_acquire();
        if (!p) co_return std::unexpected(TokenWaitError{K::QueueSaturated, 0, 0, {}});
        permit.emplace(std::move(*p));
    }
    using Clock = std::chrono::steady_clock;
    const auto now = Clock::now();
    std::optional<Clock::time_point> deadline;
    {
        // Milliseconds that overflow the clock's range mean no deadline.
        const auto room = Clock::time_point::max() - now;
        const auto room_ms = std::chrono::duration_cast<std::chrono::milliseconds>(room).count();
        if (room_ms >= 0 && timeout_ms <= static_cast<uint64_t>(room_ms)) {
            deadline = now + std::chrono::milliseconds(static_cast<int64_t>(timeout_ms));
        }
    }
    if (token.seq < a.start_seq_) co_return Result<void, TokenWaitError>{};
    for (;;) {
        const rt::Notified woken = a.progress_.notified();
        // The wait's own outcome first: a result and a deadline due at the same wake-up give the result.
        const auto applied = a.applied_through();
        if (applied && *applied >= token.seq) {
            // Passed over, not applied: the write never reached the state.
            if (auto why = a.skip_reason(token.seq)) co_return std::unexpected(TokenWaitError::not_applied(std::move(*why)));
            co_return Result<void, TokenWaitError>{};
        }
        if (!a.is_running()) co_return std::unexpected(TokenWaitError{K::Stopped, 0, 0, applied});
        if (deadline) {
            const auto t = Clock::now();
            if (t >= *deadline) co_return std::unexpected(TokenWaitError{K::TimedOut, 0, 0, {}});
            auto waited = rt::timeout(*deadline - t, woken.wait());
            (void)co_await std::move(waited);
        } else {
            auto waiting = woken.wait();
            co_await std::move(waiting);
        }
    }
}

SeqWait AdapterCore::wait_for_seq_blocking(uint64_t seq) const {
    auto r = rt::block_on_or_abort(runtime_, wait_for_seq(seq));
    if (!r) return SeqWait{false, folded_through()};
    return *r;
}

Result<void, TokenWaitError> AdapterCore::wait_for_token_blocking(WriteToken token, uint64_t timeout_ms) const {
    auto r = rt::block_on_or_abort(runtime_, wait_for_token(token, timeout_ms));
    if (!r) return std::unexpected(TokenWaitError{TokenWaitError::Kind::Stopped, 0, 0, applied_through()});
    return std::move(*r);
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
