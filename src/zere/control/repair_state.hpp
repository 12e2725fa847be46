#pragma once
// The state of the announcement repair (repair.hpp): what this node took lately, what it last told
// each neighbour, and how it reaches its own announcement.
//
// Bounds. The recent list holds at most kMaxRepairEntries origins (the newest; an older one goes); the
// neighbour table at most kMaxPeers neighbours, one session each (past it an arbitrary entry goes:
// that neighbour may be told this node's own version once more).

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "zere/announce/repair_wire.hpp"

namespace qel::zere::control {

// The signed announcements this node took, newest first, each with the monotonic time it took it.
class RecentAnnouncements {
public:
    static constexpr size_t kCapacity = announce::kMaxRepairEntries;
    // `origin`'s `version` taken from neighbour `sender` at `now_ns`: it goes to the front (an entry of
    // the origin before goes).
    void note(uint64_t origin, uint64_t version, uint64_t sender, uint64_t now_ns);
    // The entries taken within [from_ns, to_ns], newest first, at most `max`, but none taken from
    // `peer` (it has them: it sent them) nor of `peer` itself.
    std::vector<announce::RepairEntry> between(uint64_t from_ns, uint64_t to_ns, uint64_t peer, size_t max) const;
    // Whether any such was taken within [from_ns, to_ns].
    bool any_between(uint64_t from_ns, uint64_t to_ns, uint64_t peer) const;
    size_t size() const;

private:
    struct Item {
        announce::RepairEntry entry;
        uint64_t sender = 0;
        uint64_t at_ns = 0;
        bool for_peer(uint64_t peer) const noexcept { return sender != peer && entry.origin != peer; }
    };
    mutable std::mutex mu_;
    std::deque<Item> items_;  // newest first
};

// How this node's own announcement is read and sent: installed once by the announce layer.
struct OwnAnnouncement {
    // The version of the stored own announcement when it is signed; none before the first.
    std::function<std::optional<uint64_t>()> version;
    // Sends the stored own announcement to a peer (on the node's runtime; must not wait).
    std::function<void(uint64_t peer)> send;
};

class AnnouncementRepair {
public:
    static constexpr size_t kMaxPeers = 4096;
    // A change is offered in every digest of this many heartbeat intervals after it was taken.
    static constexpr uint64_t kWindowBeats = 4;
    // This node's own version goes in the digests of a session's first heartbeats.
    static constexpr uint32_t kOwnBeats = 3;

    // The heartbeat interval the window and the gaps count in.
    void configure(uint64_t heartbeat_ns) noexcept;
    uint64_t window_ns() const noexcept { return window_ns_.load(std::memory_order_relaxed); }
    uint64_t gap_ns() const noexcept { return window_ns() / kWindowBeats / 2; }

    void install_own(OwnAnnouncement own);
    std::shared_ptr<const OwnAnnouncement> own() const { return own_.load(std::memory_order_acquire); }
    // The own version read now, and when it was first read so (a new version starts the window).
    struct OwnVersion {
        uint64_t version = 0;
        uint64_t changed_ns = 0;
    };
    std::optional<OwnVersion> own_version(uint64_t now_ns);

    // A heartbeat of `peer` on `session_id` at `now_ns`: which heartbeat of that session it is (1 for
    // the first), and whether a digest may go to the peer now (none within gap_ns(), half a heartbeat
    // interval: a peer's heartbeats sent close together are told once); when one may, now is recorded.
    struct Beat {
        uint32_t on_session = 0;
        bool digest_due = false;
    };
    Beat beat(uint64_t peer, uint64_t session_id, uint64_t now_ns);
    // Whether a want of `peer` may be answered with this node's own announcement now (one within
    // gap_ns() at most); recorded when it may.
    bool own_answer_due(uint64_t peer, uint64_t now_ns);
    size_t peers() const;

    RecentAnnouncements recent;

private:
    struct Peer {
        uint64_t session_id = 0;
        uint32_t beats = 0;
        uint64_t digest_ns = 0;  // 0: none yet
        uint64_t own_answer_ns = 0;
    };
    Peer& peer_entry(uint64_t peer);  // under mu_

    std::atomic<uint64_t> window_ns_{kWindowBeats * 5'000'000'000ULL};
    std::atomic<std::shared_ptr<const OwnAnnouncement>> own_;
    mutable std::mutex mu_;
    boost::unordered_flat_map<uint64_t, Peer> peers_;
    std::optional<OwnVersion> own_seen_;
};

}  // namespace qel::zere::control
