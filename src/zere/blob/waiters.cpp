#include "zere/blob/waiters.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "base/sharded_map.hpp"
#include "crypto/blake3.hpp"
#include "runtime/runtime.hpp"
#include "zere/wire/large_blocks.hpp"

namespace qel::zere::blob {

namespace {

constexpr uint64_t kStepChunks = FetchBuffer::kHashStep / crypto::kBlake3ChunkLen;

}  // namespace

// The chaining values of the whole steps of one answer. A step is taken once (by a blocking-pool job
// or by `digest`), so each is hashed exactly once; `wait` hashes a step nobody took itself and
// otherwise waits for the one who did, who is running.
struct FetchBuffer::Steps {
    enum : uint8_t { kWaiting, kTaken, kDone };

    Steps(std::shared_ptr<const void> k, const uint8_t* b, size_t n)
        : keep(std::move(k)),
          base(b),
          count(n),
          state(new std::atomic<uint8_t>[n]),
          cvs(new std::array<uint32_t, 8>[n]) {
        for (size_t i = 0; i < n; ++i) state[i].store(kWaiting, std::memory_order_relaxed);
    }

    void run(size_t k) noexcept {
        uint8_t expected = kWaiting;
        if (!state[k].compare_exchange_strong(expected, kTaken, std::memory_order_acq_rel)) return;
        cvs[k] = crypto::Blake3Hasher().subtree_cv(std::span<const uint8_t>(base + k * kHashStep, kHashStep),
                                                   k * kStepChunks);
        {
            std::lock_guard lock(mu);
            state[k].store(kDone, std::memory_order_release);
        }
        done.notify_all();
    }

    const std::array<uint32_t, 8>& wait(size_t k) {
        run(k);
        std::unique_lock lock(mu);
        done.wait(lock, [&] { return state[k].load(std::memory_order_acquire) == kDone; });
        return cvs[k];
    }

    // Steps nobody took are never hashed now; the call returns once those being hashed are done.
    void drop() {
        for (size_t k = 0; k < count; ++k) {
            uint8_t expected = kWaiting;
            if (state[k].compare_exchange_strong(expected, kDone, std::memory_order_acq_rel)) continue;
            std::unique_lock lock(mu);
            done.wait(lock, [&] { return state[k].load(std::memory_order_acquire) == kDone; });
        }
    }

    std::shared_ptr<const void> keep;  // held by every job, so an abandoned answer stays readable
    const uint8_t* base;
    size_t count;
    std::unique_ptr<std::atomic<uint8_t>[]> state;
    std::unique_ptr<std::array<uint32_t, 8>[]> cvs;
    std::mutex mu;
    std::condition_variable done;
};

FetchBuffer::FetchBuffer(FetchBuffer&& o) noexcept
    : region_(std::move(o.region_)),
      data_(std::exchange(o.data_, nullptr)),
      capacity_(std::exchange(o.capacity_, 0)),
      size_(std::exchange(o.size_, 0)),
      faulted_(std::exchange(o.faulted_, 0)),
      region_bytes_(std::exchange(o.region_bytes_, 0)),
      launched_(std::exchange(o.launched_, 0)),
      steps_(std::move(o.steps_)),
      large_(std::exchange(o.large_, false)),
      placed_(std::exchange(o.placed_, false)) {}

FetchBuffer& FetchBuffer::operator=(FetchBuffer&& o) noexcept {
    if (this != &o) {
        settle();
        region_ = std::move(o.region_);
        data_ = std::exchange(o.data_, nullptr);
        capacity_ = std::exchange(o.capacity_, 0);
        size_ = std::exchange(o.size_, 0);
        faulted_ = std::exchange(o.faulted_, 0);
        region_bytes_ = std::exchange(o.region_bytes_, 0);
        launched_ = std::exchange(o.launched_, 0);
        steps_ = std::move(o.steps_);
        large_ = std::exchange(o.large_, false);
        placed_ = std::exchange(o.placed_, false);
    }
    return *this;
}

FetchBuffer::~FetchBuffer() { settle(); }

void FetchBuffer::settle() noexcept {
    // Only a place is written by someone else afterwards (the caller's next writer of those bytes);
    // a region of the buffer's own is only ever read by the jobs that hold it.
    if (placed_ && steps_ && launched_ > 0) steps_->drop();
    steps_.reset();
}

void FetchBuffer::reserve(size_t len, bool hash_steps) {
    if (region_) return;
    capacity_ = len;
    size_ = 0;
    faulted_ = 0;
    launched_ = 0;
    placed_ = false;
    steps_.reset();
    large_ = len >= kLargeRegion;
    if (!large_) {
        auto small = std::shared_ptr<uint8_t>(new uint8_t[len == 0 ? 1 : len], std::default_delete<uint8_t[]>());
        data_ = small.get();
        region_ = std::move(small);
        return;
    }
    // From the process's pool of large blocks (aligned for huge pages): a reused block was written
    // before, so its pages are mapped already.
    LargeBlocks::Block block = LargeBlocks::shared().take_block(len, true);
    region_bytes_ = block.capacity;
    faulted_ = block.reused ? block.capacity : 0;
    data_ = block.data.get();
    region_ = std::shared_ptr<const void>(std::move(block.data), data_);
    // Whole steps that more bytes follow; the last step of an answer of whole steps may hold the root.
    const size_t steps = hash_steps ? (len - 1) / kHashStep : 0;
    if (steps > 0) steps_ = std::make_shared<Steps>(region_, data_, steps);
}

void FetchBuffer::reserve_in(const AnswerPlace& place, bool hash_steps) {
    if (region_ || !place.keep) return;
    capacity_ = place.len;
    size_ = 0;
    launched_ = 0;
    placed_ = true;
    steps_.reset();
    data_ = place.at;
    region_ = place.keep;
    // The place's owner reserved it; its windows are faulted in here as the writes reach them (the
    // pages of a reused block are mapped already, and faulting them again costs one call a window).
    large_ = place.len >= kLargeRegion;
    region_bytes_ = place.len;
    faulted_ = 0;
    const size_t steps = hash_steps && place.len > 0 ? (place.len - 1) / kHashStep : 0;
    if (steps > 0) steps_ = std::make_shared<Steps>(region_, data_, steps);
}

AnswerPlace FetchBuffer::place(size_t offset, size_t len) const {
    if (!region_ || offset > capacity_ || len > capacity_ - offset) return {};
    return AnswerPlace{region_, data_ + offset, len};
}

bool FetchBuffer::append(std::span<const uint8_t> bytes) {
    if (bytes.size() > capacity_ - size_) return false;
    if (bytes.empty()) return true;
    const size_t end = size_ + bytes.size();
    if (bytes.data() == data_ + size_) {
        // Written in place by whoever had this place: its pages are mapped, its bytes are there.
        faulted_ = std::max(faulted_, end);
    } else {
        if (large_) {
            // Fault in the windows this write reaches, one call each, before the copy touches them.
            while (faulted_ < end) {
                const size_t window = std::min(kWindow, region_bytes_ - faulted_);
                LargeBlocks::prefault(data_ + faulted_, window);
                faulted_ += window;
            }
        }
        std::memcpy(data_ + size_, bytes.data(), bytes.size());
    }
    size_ = end;
    if (steps_) {
        // On a runtime thread the written steps go to the blocking pool; elsewhere digest hashes them.
        while (launched_ < steps_->count && (launched_ + 1) * kHashStep <= size_) {
            const auto rt = rt::RuntimeHandle::current();
            if (!rt || !rt::submit_blocking(*rt, [s = steps_, k = launched_] { s->run(k); })) break;
            ++launched_;
        }
    }
    return true;
}

Hash32 FetchBuffer::digest() {
    crypto::Blake3Hasher hasher;
    size_t hashed = 0;
    if (steps_ && size_ == capacity_) {
        for (size_t k = 0; k < steps_->count; ++k) hasher.push_subtree(steps_->wait(k), kStepChunks);
        hashed = steps_->count * kHashStep;
    }
    hasher.update(std::span<const uint8_t>(data_ + hashed, size_ - hashed));
    return hasher.finalize();
}

size_t FetchBuffer::kept_bytes() { return LargeBlocks::shared().free_bytes(); }
void FetchBuffer::release_kept() { LargeBlocks::shared().release_free(); }

Bytes FetchBuffer::take() {
    if (!region_) return Bytes();
    // Every step of a whole answer was waited for by digest; one taken unfinished is settled first.
    settle();
    Bytes out = Bytes::share(std::move(region_), data_, size_);
    region_.reset();
    data_ = nullptr;
    capacity_ = size_ = faulted_ = launched_ = region_bytes_ = 0;
    placed_ = false;
    return out;
}

namespace {
size_t round_pow2(size_t n) {
    size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}
uint64_t window_end(uint64_t next_seq) noexcept {
    return next_seq > std::numeric_limits<uint64_t>::max() - kReorderWindow ? std::numeric_limits<uint64_t>::max()
                                                                            : next_seq + kReorderWindow;
}
}  // namespace

BlobTransferWaiters::BlobTransferWaiters(size_t shard_count)
    : count_(round_pow2(shard_count == 0 ? default_shard_count() : shard_count)), shards_(new Shard[count_]) {}

BlobTransferWaiters::Shard& BlobTransferWaiters::shard_for(uint64_t stream_id) const noexcept {
    // Transfer ids differ in their low bits: mix them before picking a shard.
    uint64_t x = stream_id * 0x9E3779B97F4A7C15ULL;
    return shards_[(x >> 32) & (count_ - 1)];
}

void BlobTransferWaiters::insert(uint64_t stream_id, PendingFetch fetch) {
    std::optional<PendingFetch> replaced;
    {
        Shard& s = shard_for(stream_id);
        std::lock_guard lock(s.mu);
        auto [it, fresh] = s.map.try_emplace(stream_id);
        if (!fresh) replaced.emplace(std::move(it->second));
        it->second = std::move(fetch);
    }
    if (on_wait_begun_) on_wait_begun_();
    // The replaced entry's reply sender is dropped here, outside the lock.
}

bool BlobTransferWaiters::try_insert(uint64_t stream_id, PendingFetch& fetch) {
    Shard& s = shard_for(stream_id);
    {
        std::lock_guard lock(s.mu);
        auto [it, fresh] = s.map.try_emplace(stream_id);
        if (!fresh) return false;
        it->second = std::move(fetch);
    }
    if (on_wait_begun_) on_wait_begun_();
    return true;
}

bool BlobTransferWaiters::remove(uint64_t stream_id) {
    std::optional<PendingFetch> gone;
    {
        Shard& s = shard_for(stream_id);
        std::lock_guard lock(s.mu);
        auto it = s.map.find(stream_id);
        if (it == s.map.end()) return false;
        gone.emplace(std::move(it->second));
        s.map.erase(it);
    }
    if (on_removed_) on_removed_(stream_id, gone->holder);
    return true;
}

bool BlobTransferWaiters::contains(uint64_t stream_id) const {
    Shard& s = shard_for(stream_id);
    std::lock_guard lock(s.mu);
    return s.map.contains(stream_id);
}

size_t BlobTransferWaiters::size() const {
    size_t n = 0;
    for (size_t i = 0; i < count_; ++i) {
        std::lock_guard lock(shards_[i].mu);
        n += shards_[i].map.size();
    }
    return n;
}

WaitersCounters BlobTransferWaiters::counters() const {
    std::lock_guard lock(counters_mu_);
    return counters_;
}

void BlobTransferWaiters::finish(std::optional<Finished> done) {
    if (!done) return;
    // The job owns what it needs: the entry and a copy of the hook, never this object.
    auto d = std::make_shared<Finished>(std::move(*done));
    // The stream end closes before the waiter hears the result: a fetch that starts as this one ends
    // then finds what the closed stream left for the next one from the same holder.
    auto end = [d, hook = on_removed_] {
        if (hook) hook(d->stream_id, d->fetch.holder);
        if (d->verify) d->result = verified(d->fetch);
        // A failed answer lets its place go before the waiter hears of it (and may try another holder
        // into the same place).
        if (!d->result) d->fetch.buffer = FetchBuffer();
        if (d->fetch.reply) (void)d->fetch.reply->send(std::move(d->result));
    };
    if (d->verify) {
        const auto rt = rt::RuntimeHandle::current();
        // A runtime that refuses the job (shutting down) leaves it to this thread.
        if (rt && rt::submit_blocking(*rt, end)) return;
    }
    end();
}

std::vector<uint64_t> BlobTransferWaiters::streams_of(uint64_t holder) const {
    std::vector<uint64_t> out;
    for (size_t i = 0; i < count_; ++i) {
        std::lock_guard lock(shards_[i].mu);
        for (const auto& [id, f] : shards_[i].map)
            if (f.holder == holder) out.push_back(id);
    }
    return out;
}

void BlobTransferWaiters::holders(std::vector<uint64_t>& out) const {
    for (size_t i = 0; i < count_; ++i) {
        std::lock_guard lock(shards_[i].mu);
        for (const auto& [id, f] : shards_[i].map) out.push_back(f.holder);
    }
}

void BlobTransferWaiters::complete(uint64_t stream_id, FetchResult result) {
    std::optional<Finished> done;
    {
        Shard& s = shard_for(stream_id);
        std::lock_guard lock(s.mu);
        auto it = s.map.find(stream_id);
        if (it == s.map.end()) return;
        done.emplace(Finished{stream_id, std::move(it->second), std::move(result)});
        s.map.erase(it);
    }
    finish(std::move(done));
}

FetchResult BlobTransferWaiters::verified(PendingFetch& f) {
    const Hash32 actual = f.buffer.digest();
    if (actual != f.hash) return FetchResult(std::unexpected(TransferError::mismatch(f.hash, actual)));
    return FetchResult(f.buffer.take());
}

std::optional<FetchResult> BlobTransferWaiters::read_event(PendingFetch& f, std::span<const uint8_t> event,
                                                           bool& whole) {
    if (!f.total_len) {
        auto header = decode_header(event);
        if (!header)
            return FetchResult(
                std::unexpected(TransferError::transport("transfer: bad header: " + header.error().to_string())));
        if (std::holds_alternative<HeaderNotFound>(*header))
            return FetchResult(std::unexpected(TransferError::not_found("transfer: holder NotFound")));
        const uint64_t len = std::get<HeaderFound>(*header).total_len;
        if (len > kMaxChunkLen)
            return FetchResult(std::unexpected(TransferError::transport(fmt::format(
                "transfer: total_len {} exceeds cap of {} bytes (16 MiB) for one blob fetch; store a larger "
                "file with store_dir and fetch it with fetch_dir, which move it in chunks",
                len, kMaxChunkLen))));
        if (f.expected_len && len != *f.expected_len)
            return FetchResult(std::unexpected(TransferError::transport(
                fmt::format("transfer: holder announced {} bytes, expected {}", len, *f.expected_len))));
        f.total_len = len;
        if (f.place && f.place->keep && f.place->len == len)
            f.buffer.reserve_in(*f.place);
        else
            f.buffer.reserve(static_cast<size_t>(len));
    } else {
        if (f.buffer.size() + event.size() > *f.total_len || !f.buffer.append(event))
            return FetchResult(std::unexpected(TransferError::transport("transfer: holder sent more than total_len")));
    }
    whole = f.buffer.size() == *f.total_len;
    return std::nullopt;
}

std::optional<BlobTransferWaiters::Finished> BlobTransferWaiters::accept_locked(Shard& s, Map::iterator it,
                                                                                uint64_t sequence,
                                                                                std::span<const Bytes> events,
                                                                                PathNotes& notes) {
    PendingFetch& f = it->second;
    if (sequence < f.next_seq || f.reorder.contains(sequence) || sequence >= window_end(f.next_seq)) {
        std::lock_guard c(counters_mu_);
        ++counters_.dropped_packets;
        return std::nullopt;
    }
    std::optional<FetchResult> result;
    bool whole = false;
    // The packet that comes next is read at once (the usual case: nothing waits ahead of it); one
    // ahead of a gap waits in `reorder` until the gap fills.
    if (sequence == f.next_seq) {
        if (sequence == 0) notes.first.emplace(f.holder, f.requested_ns);
        ++f.next_seq;
        for (const Bytes& ev : events) {
            result = read_event(f, ev.span(), whole);
            if (result || whole) break;
        }
    } else {
        if (f.reorder.empty()) notes.loss = std::array<uint64_t, 3>{f.holder, f.requested_ns, f.buffer.size()};
        f.reorder.emplace(sequence, std::vector<Bytes>(events.begin(), events.end()));
    }
    while (!result && !whole && !f.reorder.empty()) {
        auto r = f.reorder.find(f.next_seq);
        if (r == f.reorder.end()) break;
        std::vector<Bytes> evs = std::move(r->second);
        f.reorder.erase(r);
        ++f.next_seq;
        for (const Bytes& ev : evs) {
            result = read_event(f, ev.span(), whole);
            if (result || whole) break;
        }
    }
    if (!result && !whole) return std::nullopt;
    Finished done{it->first, std::move(f), result ? std::move(*result) : FetchResult(Bytes()), whole};
    s.map.erase(it);
    return done;
}

void BlobTransferWaiters::handle_packet(uint64_t stream_id, uint64_t sequence, std::span<const Bytes> events) {
    std::optional<Finished> done;
    PathNotes notes;
    {
        Shard& s = shard_for(stream_id);
        std::lock_guard lock(s.mu);
        auto it = s.map.find(stream_id);
        if (it == s.map.end()) {
            std::lock_guard c(counters_mu_);
            counters_.dropped_no_entry += events.size();
            return;
        }
        done = accept_locked(s, it, sequence, events, notes);
    }
    run_path_hooks(notes);
    finish(std::move(done));
}

void BlobTransferWaiters::run_path_hooks(const PathNotes& notes) const {
    if (notes.first && notes.first->second != 0 && path_hooks_.on_first_packet)
        path_hooks_.on_first_packet(notes.first->first, notes.first->second);
    if (notes.loss && path_hooks_.on_loss) path_hooks_.on_loss((*notes.loss)[0], (*notes.loss)[1], (*notes.loss)[2]);
}

void BlobTransferWaiters::handle_event(uint64_t stream_id, uint64_t from_node, uint64_t sequence, uint32_t index,
                                       uint32_t count, Bytes event) {
    std::optional<Finished> done;
    PathNotes notes;
    {
        Shard& s = shard_for(stream_id);
        std::lock_guard lock(s.mu);
        auto it = s.map.find(stream_id);
        if (it == s.map.end()) {
            std::lock_guard c(counters_mu_);
            ++counters_.dropped_no_entry;
            return;
        }
        PendingFetch& f = it->second;
        if (f.holder != from_node) {
            // Another node's data on this fetch's stream: never part of the answer.
            std::lock_guard c(counters_mu_);
            ++counters_.dropped_foreign;
            return;
        }
        if (count <= 1) {
            // A packet of one event (every data frame): read under this same lock.
            done = accept_locked(s, it, sequence, std::span<const Bytes>(&event, 1), notes);
        } else {
            if (sequence < f.next_seq || sequence >= window_end(f.next_seq) || f.reorder.contains(sequence)) {
                std::lock_guard c(counters_mu_);
                ++counters_.dropped_packets;
                return;
            }
            std::vector<Bytes>& part = f.partial[sequence];
            if (index != part.size()) {
                // Events of one packet come in order, once: anything else is a repeated packet.
                if (index == 0)
                    part.clear();
                else
                    return;
            }
            part.push_back(std::move(event));
            if (part.size() < count) return;
            std::vector<Bytes> whole = std::move(part);
            f.partial.erase(sequence);
            done = accept_locked(s, it, sequence, whole, notes);
        }
    }
    run_path_hooks(notes);
    finish(std::move(done));
}

bool BlobTransferWaiters::awaiting_first_packet(uint64_t stream_id) const {
    Shard& s = shard_for(stream_id);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(stream_id);
    if (it == s.map.end()) return false;
    const PendingFetch& f = it->second;
    return f.next_seq == 0 && f.reorder.empty() && f.partial.empty();
}

std::optional<uint64_t> BlobTransferWaiters::holder_of(uint64_t stream_id) const {
    Shard& s = shard_for(stream_id);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(stream_id);
    if (it == s.map.end()) return std::nullopt;
    return it->second.holder;
}

}  // namespace qel::zere::blob
