#include "zere/blob/waiters.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "base/sharded_map.hpp"
#include "crypto/blake3.hpp"

namespace qel::zere::blob {

void FetchBuffer::reserve(size_t len) {
    if (region_) return;
    capacity_ = len;
    size_ = 0;
    faulted_ = 0;
    large_ = len >= kLargeRegion;
    if (!large_) {
        region_ = std::shared_ptr<uint8_t>(new uint8_t[len == 0 ? 1 : len], std::default_delete<uint8_t[]>());
        return;
    }
    const size_t rounded = (len + kWindow - 1) / kWindow * kWindow;
    void* p = std::aligned_alloc(kWindow, rounded);
    if (!p) throw std::bad_alloc();
    // Advice only: without huge pages (or on a kernel that does not know the advice) the region is
    // ordinary memory.
    (void)::madvise(p, rounded, MADV_HUGEPAGE);
    region_ = std::shared_ptr<uint8_t>(static_cast<uint8_t*>(p), [](uint8_t* q) { std::free(q); });
}

bool FetchBuffer::append(std::span<const uint8_t> bytes) {
    if (bytes.size() > capacity_ - size_) return false;
    if (bytes.empty()) return true;
    if (large_) {
        // Fault in the windows this write reaches, one call each, before the copy touches them.
        const size_t end = size_ + bytes.size();
        while (faulted_ < end) {
            const size_t window = std::min(kWindow, (capacity_ + kWindow - 1) / kWindow * kWindow - faulted_);
#ifdef MADV_POPULATE_WRITE
            (void)::madvise(region_.get() + faulted_, window, MADV_POPULATE_WRITE);
#endif
            faulted_ += window;
        }
    }
    std::memcpy(region_.get() + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
    if (size_ - hashed_ >= kHashStep) {
        // Whole steps only: each update then starts on a chunk boundary and takes the hasher's
        // side-by-side path; the tail waits for more bytes or for digest().
        const size_t n = (size_ - hashed_) / kHashStep * kHashStep;
        hasher_.update(std::span<const uint8_t>(region_.get() + hashed_, n));
        hashed_ += n;
    }
    return true;
}

Hash32 FetchBuffer::digest() {
    if (size_ > hashed_) {
        hasher_.update(std::span<const uint8_t>(region_.get() + hashed_, size_ - hashed_));
        hashed_ = size_;
    }
    return hasher_.finalize();
}

Bytes FetchBuffer::take() {
    if (!region_) return Bytes();
    uint8_t* data = region_.get();
    Bytes out = Bytes::share(std::shared_ptr<const void>(std::move(region_), data), data, size_);
    region_.reset();
    capacity_ = size_ = faulted_ = hashed_ = 0;
    hasher_ = crypto::Blake3Hasher();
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
    // The replaced entry's reply sender is dropped here, outside the lock.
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
    if (done->fetch.reply) (void)done->fetch.reply->send(std::move(done->result));
    if (on_removed_) on_removed_(done->stream_id, done->fetch.holder);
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

std::optional<FetchResult> BlobTransferWaiters::read_event(PendingFetch& f, std::span<const uint8_t> event) {
    if (!f.total_len) {
        auto header = decode_header(event);
        if (!header)
            return FetchResult(std::unexpected(TransferError::transport("transfer: bad header: " + header.error().to_string())));
        if (std::holds_alternative<HeaderNotFound>(*header))
            return FetchResult(std::unexpected(TransferError::not_found("transfer: holder NotFound")));
        const uint64_t len = std::get<HeaderFound>(*header).total_len;
        if (len > kMaxChunkLen)
            return FetchResult(std::unexpected(TransferError::transport(fmt::format("transfer: total_len {} exceeds cap", len))));
        if (f.expected_len && len != *f.expected_len)
            return FetchResult(std::unexpected(
                TransferError::transport(fmt::format("transfer: holder announced {} bytes, expected {}", len, *f.expected_len))));
        f.total_len = len;
        f.buffer.reserve(static_cast<size_t>(len));
    } else {
        if (f.buffer.size() + event.size() > *f.total_len || !f.buffer.append(event))
            return FetchResult(std::unexpected(TransferError::transport("transfer: holder sent more than total_len")));
    }
    if (f.buffer.size() < *f.total_len) return std::nullopt;
    const Hash32 actual = f.buffer.digest();
    if (actual != f.hash) return FetchResult(std::unexpected(TransferError::mismatch(f.hash, actual)));
    return FetchResult(f.buffer.take());
}

void BlobTransferWaiters::handle_packet(uint64_t stream_id, uint64_t sequence, std::span<const Bytes> events) {
    std::optional<Finished> done;
    {
        Shard& s = shard_for(stream_id);
        std::lock_guard lock(s.mu);
        auto it = s.map.find(stream_id);
        if (it == s.map.end()) {
            std::lock_guard c(counters_mu_);
            counters_.dropped_no_entry += events.size();
            return;
        }
        PendingFetch& f = it->second;
        if (sequence < f.next_seq || f.reorder.contains(sequence) || sequence >= window_end(f.next_seq)) {
            std::lock_guard c(counters_mu_);
            ++counters_.dropped_packets;
            return;
        }
        f.reorder.emplace(sequence, std::vector<Bytes>(events.begin(), events.end()));
        std::optional<FetchResult> result;
        while (!result) {
            auto r = f.reorder.find(f.next_seq);
            if (r == f.reorder.end()) break;
            std::vector<Bytes> evs = std::move(r->second);
            f.reorder.erase(r);
            ++f.next_seq;
            for (const Bytes& ev : evs) {
                result = read_event(f, ev.span());
                if (result) break;
            }
        }
        if (result) {
            done.emplace(Finished{stream_id, std::move(f), std::move(*result)});
            s.map.erase(it);
        }
    }
    finish(std::move(done));
}

void BlobTransferWaiters::handle_event(uint64_t stream_id, uint64_t from_node, uint64_t sequence, uint32_t index,
                                       uint32_t count, Bytes event) {
    std::vector<Bytes> whole;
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
            whole.push_back(std::move(event));
        } else {
            if (sequence < f.next_seq || sequence >= window_end(f.next_seq) || f.reorder.contains(sequence)) {
                std::lock_guard c(counters_mu_);
                ++counters_.dropped_packets;
                return;
            }
            std::vector<Bytes>& part = f.partial[sequence];
            if (index != part.size()) {
                // Events of one packet come in order, once: anything else is a repeated packet.
                if (index == 0) part.clear();
                else return;
            }
            part.push_back(std::move(event));
            if (part.size() < count) return;
            whole = std::move(part);
            f.partial.erase(sequence);
        }
    }
    handle_packet(stream_id, sequence, whole);
}

std::optional<uint64_t> BlobTransferWaiters::holder_of(uint64_t stream_id) const {
    Shard& s = shard_for(stream_id);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(stream_id);
    if (it == s.map.end()) return std::nullopt;
    return it->second.holder;
}

}  // namespace qel::zere::blob
