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
// Only nodes that proved their id enter: this node, peers on a session it dialled with the peer's
// static key or bound to the peer's entity by its signed announcement, and, where only signed
// announcements are taken, the nodes whose announcements it holds (their ids derive from the entity
// that signed). Whoever holds the mesh key can answer a handshake under any id it makes up; such a
// session carries traffic, but counting it would let an insider fill the set (and the majority) with
// ids nobody runs. Nothing on the wire says whether a node runs replication before it has a channel
// open (a node without it drops replication messages silently), so every proven node counts: a node
// left out that does run replication could let two sides agree apart.
//
// Bound: the kMaxKnownNodes smallest ids (a smaller id seen later pushes the largest out), this node
// always among them; the smallest, so that the nodes of a larger mesh come to count the same set. A
// node never leaves the set otherwise: a node gone for good cannot be told from one on the far side
// of a cut. That costs availability, never an acknowledged write: a mesh that shrank for good below a
// majority of the nodes it held (or whose nodes take a new id at every start over a kept directory)
// agrees on no new list under "standard"; lists agreed before are kept and act as ever (members.hpp),
// and "pinned" channels count nobody. Such a mesh counts afresh only by the operator's hand, with
// every node of the mesh connected to this one: replace the file with an empty one (see below).
//
// A manager with a persistent directory keeps the set in `KNOWN_NODES` there (upper case: no
// channel's directory can take the name): 16-byte records, each the u64 id and the XXH3-64 of its 8
// bytes under kKnownRecordSeed (little-endian), ascending, rewritten whole (a temporary, synced,
// renamed, the directory synced) whenever the set grows or the file went missing while the manager
// ran, before the open that grew it goes on. A record that fails its checksum, or a cut-short tail,
// is a node whose id was lost: it still counts toward the majority (it can never be heard holding a
// list) and is kept in the file as an unreadable record, until a node not in the set is learned,
// which takes its place (the lost node may be that one; counting it twice would ask a majority of
// more nodes than the mesh has). Records of the older form (checksums under seed 0, written when
// answered sessions counted, so possibly made-up ids) are kept only for ids a list agreed under the
// folder names; the real nodes are learned again as they prove themselves, and the file is rewritten
// in the present form.
//
// A missing file is an empty set where the folder holds no agreed list (`members`, members.hpp) and no
// channel that counted the set (`counted`, below). Where it holds one, the file was lost (deleted by hand, a restore
// that left it out): counting afresh would count only the nodes seen now, and a side of a cut could agree beside the
// mesh it knew, so every new list under "standard" is refused with a text naming the file and what to do, while
// channels with a kept list open as ever. An empty file is the operator's word to count afresh.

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
// The seed of a record's checksum ("qel-kn-1" as little-endian bytes): records of the older form sum
// under 0 and are told apart by it.
inline constexpr uint64_t kKnownRecordSeed = 0x312d6e6b2d6c6571ULL;
inline constexpr std::chrono::seconds kKnownSampleInterval{5};

// The known ids, ascending, and the nodes counted whose ids were lost to damage.
struct KnownSet {
    std::vector<uint64_t> ids;
    size_t lost = 0;
    size_t size() const noexcept { return ids.size() + lost; }
    friend bool operator==(const KnownSet&, const KnownSet&) = default;
};

// Records of the older form (checksums under seed 0, written when sessions this node only answered
// counted) count only for the ids in `vouched`.
KnownSet parse_known_nodes(std::span<const uint8_t> bytes, std::span<const uint64_t> vouched = {});
std::vector<uint8_t> encode_known_nodes(const KnownSet& set);
// Adds `ids` to `set` within the bound, each new id in the place of a lost record while there is one;
// `keep`, when offered or held, is never pushed out. True when the set changed.
bool add_known(KnownSet& set, std::span<const uint64_t> ids, std::optional<uint64_t> keep = std::nullopt);

// A persistent channel placed "standard" marks its folder with an empty `counted` file when it first
// opens: it counted this set, whatever became of it (an outside reader of a list keeps no `members`),
// so a missing set beside it was lost, not never made.
inline constexpr const char* kCountedFile = "counted";

// The lists agreed on by the channels under a manager's folder: how many `members` files it holds
// (damaged ones included) and the ids the readable ones name; and how many channel folders hold a
// `counted` mark but no `members`.
struct AgreedLists {
    std::vector<uint64_t> ids;
    size_t channels = 0;
    size_t counted = 0;
};
// Marks `channel_dir` with `counted` unless it is there.
Result<void, ReplicationError> mark_counted(const std::filesystem::path& channel_dir);
AgreedLists agreed_lists_under(const std::filesystem::path& dir);

class KnownNodes {
public:
    // In memory only (a manager without a persistent directory). `self` is never pushed out.
    explicit KnownNodes(std::optional<uint64_t> self = std::nullopt);
    // Reads `path`, with the lists agreed under the manager's folder: a missing file where channels
    // agreed before leaves the set unreadable (see above), as does a file that cannot be read;
    // `snapshot` then refuses. A file that differs from what it holds is rewritten.
    static std::shared_ptr<KnownNodes> open(std::filesystem::path path, const AgreedLists& agreed = {},
                                            std::optional<uint64_t> self = std::nullopt);

    // Adds `ids`; when the set grew, the file is missing (deleted while running) or an earlier write
    // failed, writes it. The set keeps them in memory whatever the write did; its error is returned.
    Result<void, ReplicationError> learn(std::span<const uint64_t> ids);
    // The set, or why it could not be read.
    Result<KnownSet, ReplicationError> snapshot() const;

private:
    Result<void, ReplicationError> write_locked();

    mutable std::mutex lock_;
    std::optional<uint64_t> self_;
    std::optional<std::filesystem::path> path_;
    KnownSet set_;
    bool dirty_ = false;
    std::optional<std::string> unreadable_;
};

}  // namespace qel::redex::replication
