#pragma once
// Applying a sync response to a replica's file (the catch-up), on the blocking pool.
//
// Outcomes: 0 ChannelMismatch, 1 Gap (seqs not consecutive), 2 StartMismatch (first_seq is not the
// first entry's seq), 3 Overlap (starts below the local next_seq), 4 Behind (starts above it: skip to
// `skip_to` first), 5 Error (the append or the durable sync failed), 6 Diverged (the entry this
// replica verified the leader against differs or is missing: the log is left untouched), 255 Applied.
//
// Verification: the first response from a leader answers a request that starts at next_seq - 1; when
// `verify_seq` is given, the response's entry at that seq must equal the local one byte for byte (it
// is then dropped and the rest applied). A leader that no longer retains that seq cannot be compared
// and is trusted. Entries the replica holds past the verified one are compared byte for byte too
// (a log whose last labels are unvouched for is checked from below them): verified only once the
// comparison reached its next_seq. A persistent replica syncs after every apply, whatever its fsync policy, so the
// next_seq it reports is durable.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "redex/file.hpp"
#include "redex/replication/error.hpp"
#include "redex/replication/wire.hpp"
#include "runtime/runtime.hpp"

namespace qel::redex::replication {

enum class ApplyKind : uint8_t {
    ChannelMismatch = 0,
    Gap = 1,
    StartMismatch = 2,
    Overlap = 3,
    Behind = 4,
    Error = 5,
    Diverged = 6,
    Applied = 255,
};

struct ApplyOutcome {
    ApplyKind kind = ApplyKind::Applied;
    uint64_t next_seq = 0;      // Applied: the file's next_seq after the apply
    uint64_t skip_to = 0;       // Behind: where to skip to
    uint64_t diverged_seq = 0;  // Diverged: the seq that differs
    std::string error;          // Error
    bool verified = false;      // the verification entry matched (or could not be compared)
    // Verification: the seq up to which (exclusive) the local log was found equal to the leader's
    // (the verified entry and what it holds past it; 0 when nothing was compared). An Overlap that
    // is not verified stopped comparing there.
    uint64_t compared_to = 0;
};

ApplyOutcome apply_sync_response(RedexFile& file, const SyncResponse& resp, const ChannelId& expected_channel,
                                 std::optional<uint64_t> verify_seq = std::nullopt);

// The same on the runtime's blocking pool; a worker that ends abnormally gives outcome 5 with a text
// that names apply_sync_response_async.
rt::Task<ApplyOutcome> apply_sync_response_async(rt::RuntimeHandle runtime, std::shared_ptr<RedexFile> file,
                                                 std::shared_ptr<const SyncResponse> resp, ChannelId expected_channel,
                                                 std::optional<uint64_t> verify_seq = std::nullopt);

// Writes back, on the blocking pool, those of `entries` (consecutive, from a member that holds them
// verified) that `file` numbers but cannot serve (RedexFile::repair_entry). Returns how many were
// written and the first failure's text (empty when none).
struct RepairOutcome {
    uint64_t written = 0;
    std::string error;
};
rt::Task<RepairOutcome> repair_entries_async(rt::RuntimeHandle runtime, std::shared_ptr<RedexFile> file,
                                             std::vector<SyncEntry> entries);

// Where a member's entries go that were never on a majority (its tail that disagreed with its
// leader): `<channel dir>.quarantine/<name>`, a RedEX channel of its own that the RedEX reader opens
// (persistent directory `<channel dir>.quarantine`, channel name `<name>`). Nothing here is ever
// deleted. The name is the first and the end seq of the moved entries (20 digits each, so names
// sort by seq) and the wall clock of the move in Unix ms: "00000000000000000012-00000000000000000015-1735400000000".
// The moved entries are numbered from 0 in it, in their order.
std::filesystem::path quarantine_root(const std::filesystem::path& channel_dir);
std::string quarantine_name(uint64_t first_seq, uint64_t end_seq, uint64_t unix_ms);

// A tail moved to quarantine: its name (quarantine_name) and the channel holding it (persistent
// under the quarantine root, or in memory for a heap-only file).
struct QuarantinedTail {
    std::string name;
    std::shared_ptr<RedexFile> file;
};

// Moves the entries of `file` from `keep` on into a new quarantine channel, then cuts the file to
// `keep` entries. With a `root` the channel is persistent under it (synced and closed before anything
// is cut; `file` of the result is null); without one (a heap-only file) it is a heap-only channel of
// that name, returned, which its holder keeps. Returns the count moved (none moved: no channel).
// Blocking.
struct QuarantineMove {
    uint64_t moved = 0;
    QuarantinedTail tail;
};
Result<QuarantineMove, ReplicationError> quarantine_tail(RedexFile& file, uint64_t keep,
                                                         const std::optional<std::filesystem::path>& root,
                                                         uint64_t unix_ms);

// Moves a replica that fell behind the leader's retention to `target`: a heap-only file skips, a
// persistent one drops everything below `target` as a new generation and raises its next_seq (after
// a restart it recovers a lower next_seq and skips again on its first catch-up).
Result<void, RedexError> skip_replica_to(RedexFile& file, uint64_t target);

}  // namespace qel::redex::replication
