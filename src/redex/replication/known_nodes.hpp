#pragma once
// The nodes a node has known in the mesh, counted by every channel it opens under "standard".
//
// A list is agreed only once a majority of the nodes the opening node knew has been heard holding it
// (members.hpp). What the mesh's tables hold fades: a peer cut off is evicted, an announcement not
// renewed expires. A side of a mesh cut long enough before a channel opens would then count only
// itself and agree alone, beside the other side. So the manager keeps every node it has seen since
// replication was enabled (itself, its peers and, where only signed announcements are taken, every
// node whose announcement it held), sampled from the mesh's tables when replication is enabled, every
// kKnownSampleInterval of the mesh's clock (well within an announcement's life and a peer's eviction
// time-out) and at every open, and a channel opened under "standard" counts all of them.
//
// Nothing on the wire says whether a node runs replication before it has a channel open (a node
// without it drops replication messages silently), so every node seen counts, as it did when only
// the tables were read: a node left out that does run replication could let two sides agree apart.
//
// Bound: the kMaxKnownNodes smallest ids (a smaller id seen later pushes the largest out). A node
// never leaves the set: a node gone for good cannot be told from one on the far side of a cut. That
// costs availability, never an acknowledged write: a mesh that shrank for good below a majority of
// the nodes it held (or whose nodes take a new id at every start over a kept directory) agrees on no
// new list under "standard" until the operator deletes the file with the node stopped; lists agreed
// before are kept and act as ever (members.hpp), and "pinned" channels count nobody.
//
// A manager with a persistent directory keeps the set in `KNOWN_NODES` there (upper case: no
// channel's directory can take the name): 16-byte records, each the u64 id and the XXH3-64 of its 8
// bytes (little-endian), ascending, rewritten whole (a temporary, synced, renamed, the directory
// synced) whenever the set grows, before the open that grew it goes on. A record that fails its
// checksum, or a cut-short tail, is a node whose id was lost: it still counts toward the majority
// (it can never be heard holding a list), is kept in the file as an unreadable record, and never
// leaves. A missing file is an empty set.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "redex/replication/error.hpp"

namespace qel::redex::replication {

inline constexpr const char* kKnownNodesFile = "KNOWN_NODES";
inline constexpr size_t kKnownRecordBytes = 16;
inline constexpr std::chrono::seconds kKnownSampleInterval{5};

// The known ids, ascending, and the nodes counted whose ids were lost to damage.
struct KnownSet {
    std::vector<uint64_t> ids;
    size_t lost = 0;
    size_t size() const noexcept { return ids.size() + lost; }
    friend bool operator==(const KnownSet&, const KnownSet&) = default;
};

KnownSet parse_known_nodes(std::span<const uint8_t> bytes);
std::vector<uint8_t> encode_known_nodes(const KnownSet& set);
// Adds `ids` to `set` within the bound (lost nodes stay); true when the set changed.
bool add_known(KnownSet& set, std::span<const uint64_t> ids);

class KnownNodes {
public:
    // In memory only (a manager without a persistent directory).
    KnownNodes() = default;
    // Reads `path` (a missing file is an empty set; a file that differs from what it holds is
    // rewritten). A file that cannot be read leaves the set unreadable: `snapshot` refuses.
    static std::shared_ptr<KnownNodes> open(std::filesystem::path path);

    // Adds `ids`; when the set grew (or an earlier write failed), writes it. The set keeps them in
    // memory whatever the write did; its error is returned.
    Result<void, ReplicationError> learn(std::span<const uint64_t> ids);
    // The set, or why it could not be read.
    Result<KnownSet, ReplicationError> snapshot() const;

private:
    Result<void, ReplicationError> write_locked();

    mutable std::mutex lock_;
    std::optional<std::filesystem::path> path_;
    KnownSet set_;
    bool dirty_ = false;
    std::optional<std::string> unreadable_;
};

}  // namespace qel::redex::replication
