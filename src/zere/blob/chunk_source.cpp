#include "zere/blob/chunk_source.hpp"

#include "crypto/blake3.hpp"

namespace qel::zere::blob {

Hash32 MemoryChunkStore::put(Bytes bytes) {
    const Hash32 h = crypto::blake3_hash(bytes.span());
    put_raw(h, std::move(bytes));
    return h;
}

void MemoryChunkStore::put_raw(const Hash32& hash, Bytes bytes) {
    std::lock_guard lock(mu_);
    chunks_.insert_or_assign(hash, std::move(bytes));
}

rt::Task<Result<Bytes, ChunkReadError>> MemoryChunkStore::read_local(Hash32 hash) {
    std::optional<Bytes> found;
    {
        std::lock_guard lock(mu_);
        if (auto it = chunks_.find(hash); it != chunks_.end()) found = it->second;
    }
    if (!found) co_return std::unexpected(ChunkReadError{ChunkReadError::Kind::NoSuchChunk, "zere://" + hex_digest(hash)});
    if (crypto::blake3_hash(found->span()) != hash)
        co_return std::unexpected(ChunkReadError{ChunkReadError::Kind::HashMismatch, "chunk hash mismatch: zere://" + hex_digest(hash)});
    co_return std::move(*found);
}

}  // namespace qel::zere::blob
