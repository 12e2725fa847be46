#pragma once
// The dedup ids of a replicated channel's recent writes: which seq a client's write id was committed
// at, so that a write retried with the same id (on this member or another, after a lost
// acknowledgement or a change of leader) is answered with the seq it already has instead of being
// appended again.
//
// A write is a batch of one or more entries; its id is 16 bytes the client chooses (random, or a
// counter under a client id) and names the batch's first seq. A leader records the id when it appends
// the batch; it sends the ids of the entries it serves with them (wire.hpp, SYNC_RESPONSE), and a
// member records those of the entries it appended, so whichever member leads next knows them.
//
// The table is bounded: the kMaxDedupIds ids of the highest seqs are kept, the lowest go first (a
// retry older than that is appended again). Ids of entries a member cuts from its log (a divergence)
// go with them.
//
// A persistent channel keeps them in `dedup_ids` beside its `manifest`: 32-byte records, each u64
// seq, the 16-byte id and the XXH3-64 of those 24 bytes (little-endian), appended and synced as ids
// are recorded (before the entries they name are synced, reported or acknowledged); a torn or
// damaged tail ends the list, records naming no entry (seq at or above the log's next_seq) are
// dropped at open, and the file is rewritten to the table when it holds twice the cap.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "redex/replication/error.hpp"
#include "redex/replication/wire.hpp"

namespace qel::redex::replication {

inline constexpr size_t kMaxDedupIds = 16384;
inline constexpr size_t kDedupRecordBytes = 32;
inline constexpr const char* kDedupIdsFile = "dedup_ids";

// The records of `bytes` kept for a log of `next_seq` entries (a torn or damaged record ends them).
std::vector<DedupMark> parse_dedup_ids(std::span<const uint8_t> bytes, uint64_t next_seq);
std::vector<uint8_t> encode_dedup_ids(std::span<const DedupMark> marks);

class DedupIds {
public:
    // In memory only (heap-only channels).
    DedupIds() = default;
    // Reads `path` for a log of `next_seq` entries (a missing file is an empty table). A file whose
    // kept records differ from what it holds is rewritten.
    static Result<DedupIds, ReplicationError> open(std::filesystem::path path, uint64_t next_seq);

    DedupIds(DedupIds&&) noexcept;
    DedupIds& operator=(DedupIds&&) noexcept;

    // The seq `id` was recorded at.
    std::optional<uint64_t> find(const DedupId& id) const;
    // Records `id` at `seq` (an id already held keeps its seq). False when the record could not be
    // written (the table keeps it in memory all the same).
    bool record(uint64_t seq, const DedupId& id);
    // Records every mark below `next_seq`.
    bool record_all(std::span<const DedupMark> marks, uint64_t next_seq);
    // The marks with lo <= seq < hi, ascending, at most `max` (the highest).
    std::vector<DedupMark> between(uint64_t lo, uint64_t hi, size_t max) const;
    // Forgets the ids of entries at and above `seq` (the log was cut to `seq` entries).
    bool truncate(uint64_t seq);
    size_t size() const;

private:
    bool record_locked(uint64_t seq, const DedupId& id);
    bool rewrite_locked();

    mutable std::mutex lock_;
    std::optional<std::filesystem::path> path_;
    std::map<DedupId, uint64_t> by_id_;
    std::multimap<uint64_t, DedupId> by_seq_;
    size_t on_file_ = 0;  // records in the file
};

}  // namespace qel::redex::replication
