#include "zere/blob/chunk_source.hpp"

#include "crypto/blake3.hpp"

namespace qel::zere::blob {

Hash32 MemoryChunkStore::put(Bytes bytes) {
    const Hash32 h = crypto::blake3_hash(bytes.span());
    std::lock_guard lock(mu_);
    chunks_.insert_or_assign(h, Entry{std::move(bytes), true});
    return h;
}

void MemoryChunkStore::put_raw(const Hash32& hash, Bytes bytes) {
    std::lock_guard lock(mu_);
    chunks_.insert_or_assign(hash, Entry{std::move(bytes), false});
}

rt::Task<Result<Bytes, ChunkReadError>> MemoryChunkStore::read_local(Hash32 hash) {
    std::optional<Entry> found;
    {
        std::lock_guard lock(mu_);
        if (auto it = chunks_.find(hash); it != chunks_.end()) found = it->second;
    }
    if (!found)
        co_return std::unexpected(ChunkReadError{ChunkReadError::Kind::NoSuchChunk, "zere://" + hex_digest(hash)});
    if (!found->hashed_on_put && crypto::blake3_hash(found->bytes.span()) != hash)
        co_return std::unexpected(
            ChunkReadError{ChunkReadError::Kind::HashMismatch, "chunk hash mismatch: zere://" + hex_digest(hash)});
    co_return std::move(found->bytes);
}

}  // namespace qel::zere::blob
