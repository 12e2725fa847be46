#pragma once
// The epoch under which each range of a channel's entries was written.
//
// A persistent channel keeps them in `entry_epochs` beside its `manifest`: 24-byte records, each
// u64 first seq, u64 epoch and the XXH3-64 of those 16 bytes (little-endian), ascending in both
// first seq and epoch; the entries from a record's first seq up to the next record's were written
// under its epoch. A record is appended and synced before an entry of its epoch is reported or
// acknowledged; one that names no entry yet (first seq at or above the log's next_seq) is dropped
// when the channel is opened again. The RedEX files themselves do not change. A heap-only channel
// keeps the list in memory only.
//
// Two logs whose entries at one seq carry the same epoch hold the same entries up to that seq: a
// leader writes each seq at most once per epoch, and a member appends only on a prefix it verified
// against its leader. Entries written before this list existed read as epoch 0.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "redex/replication/error.hpp"
#include "redex/replication/wire.hpp"

namespace qel::redex::replication {

inline constexpr size_t kEntryEpochRecordBytes = 24;
inline constexpr const char* kEntryEpochsFile = "entry_epochs";

// What reading the records kept and why it stopped.
struct EntryEpochsRead {
    std::vector<EpochPair> pairs;
    bool torn = false;          // a partial record or one failing its checksum ended the list
    bool out_of_order = false;  // a record not above the one before ended the list
    size_t beyond = 0;          // records naming no entry (first seq >= next_seq), dropped
    // Records damaged at rest: those one flipped bit away from a whole record that fits between its
    // neighbours are kept as that record (corrected); others are stepped over, and the entries from
    // just past the record before them up to the next whole record's first seq (the log's end for a
    // damaged last record) are unvouched for (their epoch is not known: [lo, hi)). Only a partial
    // record ends the list as a torn append.
    size_t corrected = 0;
    size_t skipped = 0;
    std::vector<std::pair<uint64_t, uint64_t>> unvouched;
};

// The records of `bytes` as a log with `next_seq` entries keeps them.
EntryEpochsRead parse_entry_epochs(std::span<const uint8_t> bytes, uint64_t next_seq);
std::vector<uint8_t> encode_entry_epochs(std::span<const EpochPair> pairs);

// The epoch of the entry at `seq` under `pairs` (0 before the first pair).
uint64_t epoch_at(std::span<const EpochPair> pairs, uint64_t seq) noexcept;

// How many leading entries two logs share, by their epoch ranges: the largest p at most
// min(a_next, b_next) such that the entry at p - 1 carries the same epoch in both (0 when none).
// `b_known_from`: b's ranges say nothing below it (a capped list), so no seq below agrees.
uint64_t agreed_prefix(std::span<const EpochPair> a, uint64_t a_next, std::span<const EpochPair> b, uint64_t b_next,
                       uint64_t b_known_from = 0) noexcept;

class EntryEpochs {
public:
    // In memory only (heap-only channels).
    EntryEpochs() = default;
    // Reads `path` for a log of `next_seq` entries; a file whose kept records differ from what it
    // holds (torn tail, out of order, records beyond next_seq) is rewritten to them. A missing file
    // is an empty list. Fails only when the file exists but cannot be read or rewritten.
    static Result<EntryEpochs, ReplicationError> open(std::filesystem::path path, uint64_t next_seq);

    const std::vector<EpochPair>& pairs() const noexcept { return pairs_; }
    // Entries whose epoch the file could not vouch for (a damaged record), [lo, hi) each, ascending.
    const std::vector<std::pair<uint64_t, uint64_t>>& unvouched() const noexcept { return unvouched_; }
    // A log verified against a leader up to `verified_next` holds that leader's entries there: the
    // unvouched ranges below it take the leader's labels (`leader_pairs`, which say nothing below
    // `known_from`: a capped list), and the file is rewritten.
    Result<void, ReplicationError> vouch(std::span<const EpochPair> leader_pairs, uint64_t verified_next,
                                         uint64_t known_from = 0);
    // Entries [lo, hi) that were found equal, byte for byte, to a leader's on a log verified against
    // it below `lo`: the unvouched parts of them take the leader's labels (as vouch does) and the file
    // is rewritten. What lies past `hi` stays unvouched.
    Result<void, ReplicationError> vouch_compared(std::span<const EpochPair> leader_pairs, uint64_t lo, uint64_t hi,
                                                  uint64_t known_from = 0);
    // An agreed prefix found by these labels, cut back to the first unvouched entry below it (an
    // unvouched label agrees with nothing).
    uint64_t vouched_prefix(uint64_t prefix) const noexcept;
    // Where a log that disagrees with a leader is cut, given the prefix its labels agree on. An
    // agreement at a vouched entry holds for every entry below it, unvouched ones too (they are
    // relabelled once the log is checked). Within an unvouched range, or just past the vouched
    // entry below one, the labels say nothing: the whole range is kept (the entries above it,
    // vouched and disagreeing, are not), so the next check compares its entries byte for byte from
    // below it and only those from the first that differs go.
    uint64_t keep_after_divergence(uint64_t prefix) const noexcept;
    // Whether the label of the entry at `seq` is vouched for.
    bool vouches(uint64_t seq) const noexcept;
    // Where a log of `next_seq` entries is checked against a leader: its last entry, or, when that
    // entry's label is unvouched, the last entry below the unvouched range (0 when none is below it;
    // the entries from there on are then compared byte for byte). 0 for an empty log.
    uint64_t check_seq(uint64_t next_seq) const noexcept;
    uint64_t epoch_of(uint64_t seq) const noexcept { return epoch_at(pairs_, seq); }
    // The epoch of the last of `next_seq` entries (0 for an empty log).
    uint64_t last_epoch(uint64_t next_seq) const noexcept { return next_seq == 0 ? 0 : epoch_of(next_seq - 1); }

    // Records that the entries from `first_seq` on are of `epoch` (durable before it returns). A
    // record at or above `first_seq` is replaced (it named entries that are not there). Refused
    // when an entry below `first_seq` carries a later epoch.
    Result<void, ReplicationError> mark(uint64_t first_seq, uint64_t epoch);
    // Forgets the ranges of entries at and above `seq` (the log was cut to `seq` entries).
    Result<void, ReplicationError> truncate(uint64_t seq);

private:
    Result<void, ReplicationError> rewrite();
    // Our labels for [lo, hi) replaced by the leader's.
    void relabel(std::span<const EpochPair> leader_pairs, uint64_t lo, uint64_t hi);

    std::optional<std::filesystem::path> path_;
    std::vector<EpochPair> pairs_;
    std::vector<std::pair<uint64_t, uint64_t>> unvouched_;
};

}  // namespace qel::redex::replication
