#pragma once
// A journal checkpoint: the state a ZereOS runtime rebuilds from its journal, as it stood after the
// first `count` entries, with the link of entry count-1 (the chain head) and the verifier's memory,
// signed by the node key. It lives in a file next to the journal, "zereos/<node id, 16 hex
// digits>.checkpoint", replaced whole each time (the journal itself is never rewritten).
//
// File layout: "ZOSCKPT1" | body | signature [64]
//   signature = Ed25519 by the node key over BLAKE3("qel zereos journal checkpoint v1" | body)
//   body (compact record encoding): count u64, head [32], written_at_ms u64,
//     desired counts list<(chain u64, count u32)>, chain flags list<(chain u64, flag u8)>,
//     intents list<(id u64, name string, intent u8)>, placements list<(id u64, name string, node u64)>,
//     audit_seq u64, audit ring list<bytes> (each an audit entry body of the journal),
//     local maintenance (variant u8, since_ms u64, option<u64> deadline_ms, reason string),
//     peer maintenance list<(node u64, state u8)>, option<u64> freeze_until_ms,
//     replay guard list<(issued_at_ms u64, digest [32])>, option<u64> cluster cooldown until,
//     node cooldowns list<(node u64, until u64)>, covered digest [32] (zereos/store.hpp)
//   (times are wall-clock milliseconds; instants mean nothing to the next process)
//
// A start loads the newest checkpoint, checks that the last entry it covers links to its head and
// that the covered entries hash to its covered digest (they are read once, not parsed or verified),
// and verifies and replays only the entries after it. A checkpoint written before it carried the
// covered digest (the body ends after the node cooldowns) is not used: the start walks the whole
// journal, and the next checkpoint carries the digest.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "runtime/node_clock.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zereos/reconcile.hpp"
#include "zereos/snapshot.hpp"
#include "zereos/source_step.hpp"
#include "zereos/state.hpp"
#include "zereos/verifier.hpp"

namespace qel::zereos {

struct JournalCheckpoint {
    uint64_t count = 0;              // entries covered: 0 .. count-1
    std::array<uint8_t, 32> head{};  // link of entry count-1 (zeros when count is 0)
    uint64_t written_at_ms = 0;
    DesiredState desired;
    uint64_t audit_seq = 0;
    std::vector<AdminAuditRecord> audit_ring;
    LocalMaintenance local_maintenance;  // since / deadline in wall ms
    std::vector<std::pair<uint64_t, uint8_t>> peer_maintenance;
    std::optional<uint64_t> freeze_until_ms;
    AdminVerifier::Memory verifier;
    std::optional<std::array<uint8_t, 32>> covered_digest;  // absent in a checkpoint of an older writer
};

std::filesystem::path checkpoint_path(const std::filesystem::path& persistent_dir, uint64_t this_node);

// What the loop rebuilds from the journal, taken from a live step and state.
JournalCheckpoint capture_checkpoint(uint64_t count, const std::array<uint8_t, 32>& head, const SourceStep& step,
                                     const ClusterState& state, const AdminVerifier* verifier,
                                     const rt::NodeClock& clock);
// Puts a checkpoint's state into a fresh step and state (before the entries after it replay).
void restore_checkpoint(const JournalCheckpoint& cp, SourceStep& step, ClusterState& state, AdminVerifier* verifier,
                        const rt::NodeClock& clock);

std::vector<uint8_t> encode_checkpoint(const JournalCheckpoint& cp, const zere::EntityKeypair& key);
// The file's bytes for an encoded body: the magic, the body and the node key's signature.
std::vector<uint8_t> seal_checkpoint_body(std::span<const uint8_t> body, const zere::EntityKeypair& key);
// Nothing unless the signature holds under `node_key` and the body decodes whole.
std::optional<JournalCheckpoint> decode_checkpoint(std::span<const uint8_t> bytes, const zere::EntityId& node_key);

// Writes the file (atomically replaced); the error text when it could not.
Result<void, std::string> write_checkpoint(const std::filesystem::path& persistent_dir, uint64_t this_node,
                                           const JournalCheckpoint& cp, const zere::EntityKeypair& key);
// Reads the node's checkpoint: nothing when there is no file; an error text when it is there and
// unreadable, unsigned by `node_key` or undecodable.
Result<std::optional<JournalCheckpoint>, std::string> read_checkpoint(const std::filesystem::path& persistent_dir,
                                                                      uint64_t this_node,
                                                                      const zere::EntityId& node_key);

}  // namespace qel::zereos
