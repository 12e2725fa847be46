#pragma once
// The state of the announcement repair (repair.hpp): what this node took lately, what it last told
// each neighbour, and how it reaches its own announcement.
//
// Bounds. The recent list holds at most kMaxRepairEntries origins (the newest; an older one goes); the
// content table at most kMaxOrigins origins (past it an arbitrary entry goes: that origin's next
// re-announce counts as a change and is offered once more); the neighbour table at most kMaxPeers
// neighbours, one session each (past it an arbitrary entry goes: that neighbour may be offered what
// was taken lately, and this node's own version, once more).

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
#include "zere/capability/announcement.hpp"

namespace qel::zere::control {

// What an announcement says, apart from what every re-announce changes (its version, time stamp and
// signature) and what relays add (hop count, where the first relay saw the origin): two announcements
// of one origin with the same fingerprint differ only in their age.
uint64_t content_fingerprint(const capability::CapabilityAnnouncement& a);

// The signed announcements this node took with a changed content, newest first, each with the monotonic
// time it took it. A periodic re-announce that changed nothing is no news: a neighbour that missed it
// holds the same content, and its next re-announce (or the hand-over of a session) brings the time to
// live on, as before the repair.
class RecentAnnouncements {
public:
    static constexpr size_t kCapacity = announce::kMaxRepairEntries;
    static constexpr size_t kMaxOrigins = 4096;
    // `origin`'s `version` with content `fingerprint` taken from neighbour `sender` at `now_ns`. A
    // changed content (or the first of the origin) goes to the front (an entry of the origin before
    // goes) and true is returned; the same content only moves an entry of the origin still listed to
    // the newer version (it keeps its time: it is not offered again for it).
    bool note(uint64_t origin, uint64_t version, uint64_t sender, uint64_t now_ns, uint64_t fingerprint);
    // The entries taken within [from_ns, to_ns], newest first, at most `max`, but none taken from
    // `peer` (it has them: it sent them) nor of `peer` itself.
    std::vector<announce::RepairEntry> between(uint64_t from_ns, uint64_t to_ns, uint64_t peer, size_t max) const;
    size_t size() const;
    size_t origins() const;

private:
    struct Item {
        announce::RepairEntry entry;
        uint64_t sender = 0;
        uint64_t at_ns = 0;
        bool for_peer(uint64_t peer) const noexcept { return sender != peer && entry.origin != peer; }
    };
    mutable std::mutex mu_;
    std::deque<Item> items_;                                  // newest first
    boost::unordered_flat_map<uint64_t, uint64_t> contents_;  // origin -> fingerprint of what was taken last
};

// How this node's own announcement is read and sent: installed once by the announce layer.
struct OwnAnnouncement {
    // The version of the stored own announcement when it is signed; none before the first.
    std::function<std::optional<uint64_t>()> version;
    // The content_fingerprint of the stored own announcement (read when its version moved); none when
    // there is none to read (every new version then counts as a change).
    std::function<std::optional<uint64_t>()> fingerprint;
    // Sends the stored own announcement to a peer (on the node's runtime; must not wait).
    std::function<void(uint64_t peer)> send;
};

class AnnouncementRepair {
public:
    static constexpr size_t kMaxPeers = 4096;
    // A change is offered (once to each session) within this many heartbeat intervals after it was
    // taken; a session that begins later is offered only what is still within it.
    static constexpr uint64_t kWindowBeats = 4;

    // The heartbeat interval the window and the gaps count in.
    void configure(uint64_t heartbeat_ns) noexcept;
    uint64_t window_ns() const noexcept { return window_ns_.load(std::memory_order_relaxed); }
    uint64_t gap_ns() const noexcept { return window_ns() / kWindowBeats / 2; }

    void install_own(OwnAnnouncement own);
    std::shared_ptr<const OwnAnnouncement> own() const { return own_.load(std::memory_order_acquire); }
    // The own version read now, and when its content was first read so (a new version with the same
    // content, a periodic re-announce, keeps the time of the change before it).
    struct OwnVersion {
        uint64_t version = 0;
        uint64_t changed_ns = 0;
        uint64_t fingerprint = 0;
    };
    std::optional<OwnVersion> own_version(uint64_t now_ns);

    // A heartbeat of `peer` on `session_id` at `now_ns`: which heartbeat of that session it is (1 for
    // the first), and whether a digest may go to the peer now (none within gap_ns(), half a heartbeat
    // interval: a peer's heartbeats sent close together are told once). When one may, now is recorded
    // and so is what it offers: what was taken up to `offer_to_ns` (`offered_after_ns` is where the
    // digest before stopped: each change is offered to a session once), and whether this node's own
    // content changed at `own_change_ns` goes in (`tell_own`: once a session, and once after each
    // change of it more than half an interval old; 0: no own announcement yet).
    struct Beat {
        uint32_t on_session = 0;
        bool digest_due = false;
        uint64_t offered_after_ns = 0;
        bool tell_own = false;
    };
    Beat beat(uint64_t peer, uint64_t session_id, uint64_t now_ns, uint64_t offer_to_ns, uint64_t own_change_ns);
    // Whether a want of `peer` may be answered with this node's own announcement now (one within
    // gap_ns() at most); recorded when it may.
    bool own_answer_due(uint64_t peer, uint64_t now_ns);

    // The entries of the want just sent to `peer` at `now_ns` (in place of any before). A change is
    // offered once, so a want or an answer lost on the way is asked for again from this side: the want
    // is sent anew at `peer`'s heartbeats, at most kWantRounds times, while any entry is still lacking.
    static constexpr uint32_t kWantRounds = 3;
    void wanted(uint64_t peer, std::vector<announce::RepairEntry> entries, uint64_t now_ns);
    // At a heartbeat of `peer`: the entries of the want sent to it, at least gap_ns() ago, that
    // `lacking` still says are missing, each round counted (none once the rounds are spent).
    std::vector<announce::RepairEntry> want_again(uint64_t peer, uint64_t now_ns,
                                                  const std::function<bool(const announce::RepairEntry&)>& lacking);
    size_t peers() const;

    RecentAnnouncements recent;

private:
    struct Peer {
        uint64_t session_id = 0;
        uint32_t beats = 0;
        uint64_t digest_ns = 0;  // 0: none yet
        uint64_t own_answer_ns = 0;
        uint64_t offered_to_ns = 0;                 // what was taken up to here was offered to this session
        uint64_t own_told_ns = 0;                   // the change of the own content last told this session (0: none)
        std::vector<announce::RepairEntry> wanted;  // the last want sent, at most kMaxRepairEntries
        uint64_t wanted_ns = 0;
        uint32_t want_rounds = 0;
    };
    Peer& peer_entry(uint64_t peer);  // under mu_

    std::atomic<uint64_t> window_ns_{kWindowBeats * 5'000'000'000ULL};
    std::atomic<std::shared_ptr<const OwnAnnouncement>> own_;
    mutable std::mutex mu_;
    boost::unordered_flat_map<uint64_t, Peer> peers_;
    std::optional<OwnVersion> own_seen_;
};

}  // namespace qel::zere::control
