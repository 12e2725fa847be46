#pragma once
// The stored state of a ZereOS runtime: a journal in a persistent RedEX file "zereos/<node id, 16
// hex digits>", synced after every append, written by the loop before it applies a change.
//
// Entry layout (one RedEX entry each):
//   kind u8 | body | link [32] | signature [64]
//   link      = BLAKE3(previous link | kind | body); the first entry's previous link is 32 zero bytes
//   signature = Ed25519 over the link by the node's key
// Kinds and bodies (compact record encoding, base/record_codec.hpp):
//   1 table      stamp_ms u64, tag u8 (10 desired count: chain u64, count u32; 11 daemon: id u64,
//                name string, intent u8, option<u64> placement; 12 chain flag: chain u64, flag u8)
//   2 audit      seq u64, committed_at_ms u64 (the stamp), admin event, operator ids list<u64>,
//                outcome u8 (0 accepted, 1 rejected + kind string + message string, 2 unverified),
//                option<u64> issued_at_ms, option<[32]> blast hash, list<(operator id u64, bytes)>
//   3 maintenance  stamp_ms u64, node u64, variant u8, since_ms u64, option<u64> deadline_ms,
//                reason string (times as wall-clock milliseconds)
// Opening checks every entry (contiguous sequence numbers, a RedEX checksum failure counting as
// corruption, the links, the signatures, whole bodies); any fault refuses the start as
// "store_corrupt" naming the entry. With a checkpoint (zereos/checkpoint.hpp) the state it signs
// stands for the entries it covers, so a start costs the tail after it, however long the journal:
// a covered entry the RedEX open found damaged (its checksum, which the open checks for every
// entry) still refuses the start, the last covered entry's link, recomputed from the one before it,
// must be the head the checkpoint signs, and the covered entries' bytes must hash to the digest the
// checkpoint signs (one BLAKE3 pass over them, nothing parsed or verified), so a covered entry
// rewritten with a fresh checksum refuses the start too; the entries after it are checked whole.
//
// Covered digest: BLAKE3 over, for every retained entry in order, seq u64 LE | payload length u32 LE
// | payload (the entry as stored: kind, body, link, signature).

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crypto/blake3.hpp"
#include "redex/file.hpp"
#include "runtime/node_clock.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zereos/events.hpp"
#include "zereos/snapshot.hpp"
#include "zereos/source_step.hpp"

namespace qel::zereos {

struct ZereOsError;
struct JournalCheckpoint;

struct StoreConfig {
    std::filesystem::path dir;           // the persistent RedEX directory
    zere::EntityKeypair key;             // the node's identity: signs every entry
    uint64_t checkpoint_every = 10'000;  // entries between checkpoints of the state (0: only at shutdown)
};

// One verified journal entry, decoded.
struct JournalEntry {
    enum class Kind : uint8_t { Table = 1, Audit = 2, Maintenance = 3 };
    Kind kind = Kind::Table;
    uint64_t seq = 0;
    uint64_t stamp_ms = 0;
    ZereOsEvent table;             // Table: event 10, 11 or 12; Maintenance: event 16 (times in wall ms)
    AdminAuditRecord audit;        // Audit
    CommandProvenance provenance;  // Audit
};

// The body of an entry (between its kind byte and its link), and back; nothing for a body that does
// not decode whole, or an entry that has no body form.
std::optional<std::vector<uint8_t>> encode_journal_body(const JournalEntry& entry);
std::optional<JournalEntry> decode_journal_body(uint8_t kind, std::span<const uint8_t> body);

// The link of an entry: BLAKE3(previous link | kind | body).
std::array<uint8_t, 32> journal_link(const std::array<uint8_t, 32>& previous, uint8_t kind,
                                     std::span<const uint8_t> body) noexcept;

// The covered digest, built entry by entry. Entries are gathered into a buffer and hashed in large
// pieces, which BLAKE3 takes many chunks at a time.
class CoveredDigest {
public:
    void add(uint64_t seq, std::span<const uint8_t> payload);
    std::array<uint8_t, 32> value();

private:
    crypto::Blake3Hasher hasher_;
    std::vector<uint8_t> pending_;
};

class Journal {
public:
    // Opens (creating) the node's journal and checks it; the verified entries come with it. From a
    // checkpoint (already verified under the node key), the entries it covers are not walked: none
    // may be damaged, and the last one's link must be its head; the entries after it are checked
    // whole and returned.
    static Result<std::pair<std::shared_ptr<Journal>, std::vector<JournalEntry>>, ZereOsError> open(
        const StoreConfig& config, uint64_t this_node, rt::RuntimeHandle runtime, std::shared_ptr<rt::NodeClock> clock,
        const JournalCheckpoint* from = nullptr);

    // Writes `cp` as the node's checkpoint; false when the file could not be written (the journal
    // goes on, and the next start replays more).
    bool write_checkpoint(const JournalCheckpoint& cp);
    // Entries the newest checkpoint written or loaded covers.
    uint64_t checkpointed() const;

    // Each appends one entry and syncs it; false when the file refused (nothing is then applied).
    bool append_table(const ZereOsEvent& event);
    bool append_audit(const AdminAuditRecord& record, const CommandProvenance& provenance);

    uint64_t entries() const;
    // The number of entries and the newest entry's link (32 zero bytes while empty), read together.
    std::pair<uint64_t, std::array<uint8_t, 32>> tip() const;
    // The same with the covered digest of those entries, for a checkpoint.
    struct Tip {
        uint64_t count = 0;
        std::array<uint8_t, 32> link{};
        std::array<uint8_t, 32> digest{};
    };
    Tip checkpoint_tip() const;
    static std::string file_name(uint64_t this_node);
    // The open file and the key that signs its entries (for a walk of the whole chain).
    const std::shared_ptr<redex::RedexFile>& file() const noexcept { return file_; }
    zere::EntityId node_key() const noexcept { return key_.entity_id(); }

private:
    explicit Journal(zere::EntityKeypair key) : key_(key) {}
    std::filesystem::path dir_;
    uint64_t node_ = 0;
    uint64_t checkpointed_ = 0;
    bool append(uint8_t kind, const std::vector<uint8_t>& body);

    zere::EntityKeypair key_;
    std::shared_ptr<redex::RedexFile> file_;
    std::shared_ptr<rt::NodeClock> clock_;
    mutable std::mutex mutex_;
    std::array<uint8_t, 32> last_link_{};
    mutable CoveredDigest digest_;  // of every entry so far, under mutex_
};

// The journal as the loop's audit sink (another sink, when given, hears every record too).
class JournalAuditSink final : public AuditSink {
public:
    JournalAuditSink(std::shared_ptr<Journal> journal, std::shared_ptr<AuditSink> also)
        : journal_(std::move(journal)), also_(std::move(also)) {}
    bool append(const AdminAuditRecord& record, const CommandProvenance& provenance) override;

private:
    std::shared_ptr<Journal> journal_;
    std::shared_ptr<AuditSink> also_;
};

// Monotonic instants <-> wall-clock milliseconds, as the clock stands now.
uint64_t instant_to_wall_ms(const rt::NodeClock& clock, Instant mono);
Instant wall_ms_to_instant(const rt::NodeClock& clock, uint64_t wall_ms);

// Replays verified entries into a loop's state before it runs: each at the monotonic instant of its
// stamp (now - (wall now - stamp), at least 0), with the recorded outcomes, no sinks and no notices.
void replay_journal(const std::vector<JournalEntry>& entries, SourceStep& step, ClusterState& state,
                    const rt::NodeClock& clock);

}  // namespace qel::zereos
