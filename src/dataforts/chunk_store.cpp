#include "dataforts/chunk_store.hpp"

#include <boost/asio/error.hpp>

#include "base/invariant.hpp"
#include "crypto/blake3.hpp"

namespace qel::dataforts {

BlobError chunk_not_found(const Hash& hash) { return BlobError::not_found("zere://" + hash_hex(hash)); }

rt::Task<BlobResult<Bytes>> MemoryChunkStore::fetch_chunk(Hash hash) {
    Bytes b;
    {
        std::lock_guard lock(mu_);
        auto it = chunks_.find(hash);
        if (it == chunks_.end()) co_return fail(chunk_not_found(hash));
        b = it->second;
    }
    const Hash actual = co_await hash_bytes_shared(b);
    if (actual != hash) co_return fail(BlobError::hash_mismatch(hash, actual));
    co_return b;
}

rt::Task<BlobResult<void>> MemoryChunkStore::put_chunk(Hash hash, Bytes bytes) {
    Bytes existing;
    bool present = false;
    {
        std::lock_guard lock(mu_);
        if (auto it = chunks_.find(hash); it != chunks_.end()) {
            existing = it->second;
            present = true;
        }
    }
    if (present) {
        const Hash stored = co_await hash_bytes_shared(existing);
        if (stored == hash) co_return BlobResult<void>{};
    }
    std::lock_guard lock(mu_);
    chunks_.insert_or_assign(hash, std::move(bytes));
    ++writes_;
    co_return BlobResult<void>{};
}

BlobResult<bool> MemoryChunkStore::has_chunk(const Hash& hash) {
    std::lock_guard lock(mu_);
    return chunks_.contains(hash);
}

void MemoryChunkStore::set_raw(const Hash& hash, Bytes bytes) {
    std::lock_guard lock(mu_);
    chunks_.insert_or_assign(hash, std::move(bytes));
}

bool MemoryChunkStore::remove(const Hash& hash) {
    std::lock_guard lock(mu_);
    return chunks_.erase(hash) > 0;
}

size_t MemoryChunkStore::size() const {
    std::lock_guard lock(mu_);
    return chunks_.size();
}

uint64_t MemoryChunkStore::writes() const {
    std::lock_guard lock(mu_);
    return writes_;
}

std::vector<Hash> MemoryChunkStore::hashes() const {
    std::lock_guard lock(mu_);
    std::vector<Hash> out;
    for (const auto& [h, b] : chunks_) out.push_back(h);
    return out;
}

rt::Task<std::pair<Hash, std::vector<uint8_t>>> hash_bytes_owned(std::vector<uint8_t> bytes) {
    auto rt = rt::RuntimeHandle::current();
    if (bytes.size() < kBlockingHashThreshold || !rt) {
        const Hash h = crypto::blake3_hash(bytes);
        co_return std::pair{h, std::move(bytes)};
    }
    try {
        // The buffer goes through a named local (see the g++ 12 note in runtime/runtime.hpp).
        std::vector<uint8_t> local = std::move(bytes);
        auto job = [b = std::move(local)]() mutable {
            const Hash h = crypto::blake3_hash(b);
            return std::pair{h, std::move(b)};
        };
        co_return co_await rt::spawn_blocking(*rt, std::move(job));
    } catch (const boost::system::system_error& e) {
        // The caller's own cancellation goes on to it; anything else means the pool lost the job.
        if (e.code() == boost::asio::error::operation_aborted && !rt->is_running()) throw;
        QEL_BUG("blocking BLAKE3 job for an owned chunk buffer failed");
    } catch (...) {
        QEL_BUG("blocking BLAKE3 job for an owned chunk buffer failed");
    }
}

rt::Task<Hash> hash_bytes_shared(Bytes bytes) {
    auto rt = rt::RuntimeHandle::current();
    if (bytes.size() < kBlockingHashThreshold || !rt) co_return crypto::blake3_hash(bytes.span());
    std::optional<Hash> h;
    try {
        // A new reference through an explicit copy (see the g++ 12 note in runtime/runtime.hpp).
        auto job = [b = Bytes(bytes)]() { return crypto::blake3_hash(b.span()); };
        h = co_await rt::spawn_blocking(*rt, std::move(job));
    } catch (...) {
        // A failed job is not fatal: the caller still has the buffer.
    }
    if (!h) h = crypto::blake3_hash(bytes.span());
    co_return *h;
}

}  // namespace qel::dataforts
