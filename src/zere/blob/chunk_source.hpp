#pragma once
// Where a holder reads the chunks it serves: the blob adapter's local chunk read. A read hands back
// the bytes only after checking that they hash (BLAKE3) to the requested hash.

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "runtime/runtime.hpp"
#include "zere/blob/protocol.hpp"

namespace qel::zere::blob {

struct ChunkReadError {
    enum class Kind : uint8_t { NoSuchChunk, HashMismatch, Storage };
    Kind kind = Kind::NoSuchChunk;
    std::string message;
    std::string to_string() const { return message; }
};

class ChunkSource {
public:
    virtual ~ChunkSource() = default;
    virtual rt::Task<Result<Bytes, ChunkReadError>> read_local(Hash32 hash) = 0;
};

// Chunks held in memory under the hash they were stored with. `put_raw` stores bytes under any hash
// (a damaged store), which a read then refuses.
class MemoryChunkStore final : public ChunkSource {
public:
    // Stores `bytes` under their BLAKE3 hash and returns it.
    Hash32 put(Bytes bytes);
    void put_raw(const Hash32& hash, Bytes bytes);
    rt::Task<Result<Bytes, ChunkReadError>> read_local(Hash32 hash) override;

private:
    struct HashOf {
        size_t operator()(const Hash32& h) const noexcept {
            size_t v;
            static_assert(sizeof(v) <= 32);
            std::memcpy(&v, h.data(), sizeof(v));
            return v;
        }
    };
    struct Entry {
        Bytes bytes;
        // Stored by `put`, under the hash of these very bytes (which never change): a read need not
        // hash them again. Entries of `put_raw` are checked on every read.
        bool hashed_on_put = false;
    };
    std::mutex mu_;
    boost::unordered_flat_map<Hash32, Entry, HashOf> chunks_;
};

}  // namespace qel::zere::blob
