#pragma once
// Reassembly of a migrating daemon's snapshot from its SnapshotReady chunks.
//
// Chunks may come in any order, twice, or mixed with chunks of an older or newer snapshot of the same
// daemon. One SnapshotReassembler per daemon origin keeps the pending sets (origin, seq_through) ->
// chunks, lets the newest seq_through win, drops sets that stalled for 300 s (checked when the next
// chunk of the origin arrives, and by `expire`, which the handler's tick calls, so that a set whose
// chunks stopped for good does not hold its bytes of the node cap for ever) and hands the joined snapshot back exactly
// once, when its last missing chunk arrives. One set holds at most 64 MiB; the whole table at most `node_cap_bytes`
// (256 MiB by default), so chunks for many daemons at once cannot grow a node's memory without bound.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/sharded_map.hpp"
#include "runtime/node_clock.hpp"

namespace qel::compute::migration {

inline constexpr uint32_t kMaxSnapshotChunkSize = 7000;
inline constexpr uint32_t kMaxTotalChunks = 700000;
inline constexpr uint64_t kMaxPendingSnapshotBytes = 67'108'864;  // 64 MiB per pending set
inline constexpr uint64_t kReassemblyNodeCapBytes = 268'435'456;  // 256 MiB per node
inline constexpr uint64_t kReassemblyStaleNs = 300ULL * 1'000'000'000ULL;

struct ReassemblyError {
    enum class Kind : uint8_t {
        ZeroTotalChunks,
        ChunkIndexOutOfRange,
        TotalChunksTooLarge,
        ChunkTooLarge,
        TotalChunksMismatch,
        StaleSeqThrough,
        TooManyPendingBytes,
    };
    Kind kind = Kind::ZeroTotalChunks;
    // By kind: ChunkIndexOutOfRange (a = chunk_index, b = total_chunks), TotalChunksTooLarge (a =
    // total_chunks), ChunkTooLarge (a = len), TotalChunksMismatch (a = got, b = expected),
    // StaleSeqThrough (a = got, b = latest), TooManyPendingBytes (a = buffered, b = incoming, c = cap).
    uint64_t a = 0, b = 0, c = 0;

    // "ZeroTotalChunks", "ChunkIndexOutOfRange { chunk_index: 5, total_chunks: 3 }", ...
    std::string debug() const;
    // "snapshot reassembly failed: <debug form>", the text of the StateFailed error it becomes.
    std::string to_string() const;
    friend bool operator==(const ReassemblyError&, const ReassemblyError&) = default;
};

class SnapshotReassembler;

class ReassemblyTable {
public:
    explicit ReassemblyTable(std::shared_ptr<rt::NodeClock> clock, uint64_t node_cap_bytes = kReassemblyNodeCapBytes);
    ~ReassemblyTable();
    ReassemblyTable(const ReassemblyTable&) = delete;
    ReassemblyTable& operator=(const ReassemblyTable&) = delete;

    // Takes in one chunk. Nothing yet (stored), the complete snapshot (its chunks joined in index
    // order; the origin's reassembler is then gone), or the refusal (the chunk dropped, the state
    // kept, a newer seq_through recorded before the refusal included).
    Result<std::optional<Bytes>, ReassemblyError> accept_chunk(uint64_t daemon_origin, Bytes chunk,
                                                               uint64_t seq_through, uint32_t chunk_index,
                                                               uint32_t total_chunks);
    // Drops the origin's reassembler with its pending sets and newest sequence; true when there was one.
    bool remove(uint64_t daemon_origin);
    // Drops the sets whose last chunk came 300 s or more ago; an origin left with nothing pending goes
    // with them. Returns those origins.
    std::vector<uint64_t> expire();
    bool contains(uint64_t daemon_origin) const { return map_.contains(daemon_origin); }
    size_t size() const { return map_.size(); }
    // Bytes held in pending sets across the table.
    uint64_t pending_bytes() const noexcept { return total_->load(std::memory_order_acquire); }

private:
    std::shared_ptr<rt::NodeClock> clock_;
    uint64_t node_cap_;
    // Shared with the reassemblers, which give their bytes back when they go.
    std::shared_ptr<std::atomic<uint64_t>> total_;
    ShardedMap<uint64_t, std::shared_ptr<SnapshotReassembler>> map_;
};

}  // namespace qel::compute::migration
