#pragma once
// The control arms' own state: the announcement seen table, the use record of entity bindings, the
// departure-notice rate table and sequence counter, and the counters tests and operators read.
//
// Bounds. The seen table (one entry per origin) and the entity bindings are trimmed when they pass 8192
// entries, down to the 6144 most recently used; a binding of a node that is a connected peer is never trimmed (its
// later announcements must keep matching the entity it first announced). The notice rate table is pruned of entries at
// least 1 s old when it passes 1024 entries.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/bytes.hpp"

#include "base/keyed_hash.hpp"
#include "base/keyed_ration.hpp"
#include "base/sharded_map.hpp"
#include "zere/control/repair_state.hpp"
#include "zere/peers/peers.hpp"

namespace qel::zere::control {

inline constexpr size_t kTrimAbove = 8192;
inline constexpr size_t kTrimKeep = 6144;

// The announcements accepted, one entry per origin: of each kind (signed, unsigned) the newest
// kVersionsKept versions accepted, each with the monotonic time of its acceptance. A copy of one of them
// is a copy seen before, and so is a copy of a version older than all of them: the index holds a newer
// one and refuses it, and relaying it on would only feed it to nodes that refuse it too. An older
// version's copies stop coming within seconds (they travel the mesh once), while an origin re-announces
// every few minutes: the versions before are past their use, and an idle mesh that re-announces keeps
// one entry per origin however long it runs.
class AnnouncementSeenTable {
public:
    static constexpr size_t kVersionsKept = 2;
    struct Key {
        uint64_t node_id = 0;
        uint64_t version = 0;
        bool unsigned_ = false;
    };

    // True when the key was accepted before (and is among its origin's kept versions) or its version is
    // older than every kept version of its kind (both slots filled); a hit counts as a use.
    bool seen(const Key& key);
    // Enters the key (accepted at `now_ns`) in place of its origin's lowest kept version of that kind
    // (nothing changes for a version older than both), then trims the table when it passed its bound.
    void insert(const Key& key, uint64_t now_ns);
    std::optional<uint64_t> accepted_at(const Key& key) const;
    // Origins held.
    size_t size() const noexcept { return map_.size(); }

private:
    struct Version {
        uint64_t version = 0;
        uint64_t accepted_ns = 0;
        uint64_t order = 0;  // 0: an empty slot; the higher, the later entered
    };
    struct Entry {
        std::array<std::array<Version, kVersionsKept>, 2> kinds{};  // signed, unsigned
        uint64_t tick = 0;
    };
    static const Version* find(const Entry& e, const Key& k) noexcept;
    static bool older_than_kept(const Entry& e, const Key& k) noexcept;
    ShardedMap<uint64_t, Entry, KeyedHash<uint64_t>> map_;
    std::atomic<uint64_t> ticks_{0};
};

// When each entity binding of the peers component (node id -> entity id) was last used by an
// announcement, so the bindings can be bounded without forgetting the ones in use.
class BindingUse {
public:
    // Records a use of `node_id`'s binding, then trims the bindings when they passed their bound:
    // every binding outside the kTrimKeep most recently used goes, unless its node is a connected peer.
    // Returns the number of bindings removed.
    size_t touch(peers::PeersComponent& peers, uint64_t node_id);
    size_t size() const noexcept { return uses_.size(); }

private:
    ShardedMap<uint64_t, uint64_t, KeyedHash<uint64_t>> uses_;
    std::atomic<uint64_t> ticks_{0};
};

// (departed node, excluded node or none) -> monotonic time of the last notice sent for it.
class NoticeRateTable {
public:
    static constexpr uint64_t kMinGapNs = 1'000'000'000ULL;
    static constexpr size_t kPruneAbove = 1024;

    // True when a notice for (departed, excluded) may go out at `now_ns` (none before, or the last one
    // at least 1 s ago), and then records `now_ns`; otherwise false and nothing changes. An allowed
    // notice prunes the table of entries at least 1 s old when it holds more than 1024.
    bool allow(uint64_t departed, std::optional<uint64_t> excluded, uint64_t now_ns);
    size_t size() const noexcept { return map_.size(); }

private:
    using MapKey = std::array<uint64_t, 3>;
    ShardedMap<MapKey, uint64_t, KeyedHash<MapKey>> map_;
};

// The signed announcements this node relayed, one per origin (the newest), as the relayed bytes: what
// a newly connected peer is handed at once, so it need not wait for each origin's next re-announce.
// Bounded by kHeldMaxOrigins origins and kHeldMaxBytes in all; a new origin past either bound is not
// held (counted), a newer copy of a held origin replaces the older.
//
// Each copy kept gets the next sequence number of the table, so a peer that is brought what it missed
// (relay_pace.hpp) can walk the copies kept after a point in the order they came.
class HeldAnnouncements {
public:
    static constexpr size_t kHeldMaxOrigins = 4096;
    static constexpr size_t kHeldMaxBytes = size_t{8} << 20;

    struct Held {
        uint64_t origin = 0;
        uint64_t version = 0;
        Bytes bytes;
        uint64_t seq = 0;
    };

    // Keeps `bytes` as the copy of `origin` at `version` unless a copy of a higher version is held.
    void keep(uint64_t origin, uint64_t version, Bytes bytes);
    void forget(uint64_t origin);
    std::vector<Held> snapshot() const;
    // Up to `max` copies kept after sequence number `seq`, in the order they were kept.
    std::vector<Held> after(uint64_t seq, size_t max) const;
    // The sequence number of the copy held of `origin`, if any.
    std::optional<uint64_t> seq_of(uint64_t origin) const;
    // The copy held of `origin`, if any.
    std::optional<Held> get(uint64_t origin) const;
    // The sequence number of the copy kept last (0 before any).
    uint64_t last_seq() const;
    size_t size() const;
    uint64_t refused() const noexcept { return refused_.load(std::memory_order_relaxed); }

private:
    mutable std::mutex mu_;
    boost::unordered_flat_map<uint64_t, Held> held_;
    std::map<uint64_t, uint64_t> by_seq_;  // sequence number -> origin, one per held copy
    uint64_t next_seq_ = 0;
    size_t bytes_ = 0;
    std::atomic<uint64_t> refused_{0};
};

struct ControlCounters {
    using C = std::atomic<uint64_t>;
    // 0x0C00, by the step that ended the event.
    C accepted{0};
    C parse_errors{0};
    C allow_list_too_long{0};
    C not_from_origin{0};  // hop 0 from another node than its origin, or announcing this node
    C duplicates{0};
    C unsigned_refused{0};
    C bad_signatures{0};
    C node_id_mismatches{0};
    C binding_refused{0};
    C routes_learned{0};
    C relays_spawned{0};
    C ingest_ignored{0};  // refused by the index (version not newer)
    C rationed{0};        // fresh announcements refused by the intake ration (per neighbour or in all)
    C rationed_taken{0};  // of these, taken later from the kept ones (RationedAnnouncements)
    // Fan-out tasks.
    C fan_out_sends{0};     // sends attempted
    C fan_out_failures{0};  // sends that failed or timed out
    C fan_out_done{0};      // tasks finished
    C fan_out_busy{0};      // relays left to the catch-ups: the fan-outs in flight were at their cap
    C fan_out_paced{0};     // relays left to a neighbour's catch-up: past its pace (RelayPace)
    // Held announcements (and relays kept for a neighbour behind) sent by a hand-over or catch-up.
    C handed_over{0};
    C handed_over_again{0};  // hand-overs repeated at the first heartbeat of a session unheard at the first
    C handed_over_late{0};   // hand-overs first made at a session's first heartbeat (none at its bring-up)
    // Announcement repair (0x0C05, repair.hpp).
    C repair_digests_sent{0};    // digests of what this node took lately, one per neighbour's heartbeat at most
    C repair_wants_sent{0};      // wants sent back for a digest that named what this node lacks
    C repair_entries_wanted{0};  // the entries of those wants
    C repair_answered{0};        // announcements sent (or left to the pace) for a neighbour's want
    C repair_refused{0};         // 0x0C05 events that did not decode
    // 0x0C01.
    C notices_sent{0};             // packets sent (one per recipient)
    C notice_tasks_suppressed{0};  // notice tasks stopped by the rate table
    C notices_received{0};         // acted on
    C notices_ignored{0};          // wrong length, naming the sender or this node, unknown sender
    C notices_replayed{0};         // sequence not above the highest seen
    C withdrawals{0};              // notices whose withdrawal removed a route
    C reroutes{0};                 // relay tasks that found another path
    C relays_started{0};
    C relays_refused{0};    // 64 relay tasks already running
    C index_departures{0};  // departed nodes taken out of the index: no path to them was left
};

// The intake ration of fresh announcements. Checking a signature and indexing an entity cost far more
// than a neighbour pays to relay a freshly signed announcement of a new entity, so fresh ones (those
// past the seen table) are taken at most so fast, per neighbour and in all. A mesh re-announces every
// couple of minutes, so 128 fresh announcements a second through one neighbour and 512 in all carry
// tens of thousands of nodes; a refused one is not marked seen, so a later copy or the next
// re-announcement is taken, and the arm keeps it to take it once there is room (RationedAnnouncements).
inline constexpr RationLimits kAnnouncementRation{
    .per_key_burst = 256, .per_key_per_sec = 128, .total_burst = 1024, .total_per_sec = 512, .max_keys = 4096};

// The pace of what this node sends each neighbour of other nodes' announcements (relays and the
// hand-over to a newcomer together), so that it stays within the neighbour's intake ration of this node.
//
// A neighbour takes fresh announcements of one neighbour only so fast (kAnnouncementRation), and one it
// refuses is lost to it until its origin re-announces. In a fleet forming through one hub, the hub owes a
// newcomer the hundreds it holds while it relays to it the members joining meanwhile and, a little later,
// everyone's re-announce at once: sent as they come, they pass the newcomer's ration and are refused.
// So each neighbour has a token bucket below its ration of this node. A relay within it is sent at once;
// once the bucket is empty the neighbour is behind: its relays are not sent then, and a catch-up task
// brings it the held copies (above) kept after the point it fell behind, oldest first, at the
// bucket's rate, and the few relays of copies not held there (or not held at all), until it has them all.
// A hand-over is a catch-up from the start of the held copies.
//
// Bounds: at most kMaxPeers neighbours are paced (past that a neighbour's relays go unpaced, as before);
// a neighbour that is not behind and has a full bucket is dropped first when the table is full; the
// relays kept for a neighbour behind are at most kMaxLate (one per origin; past it they are dropped and
// counted, as the neighbour's ration would have refused them).
class RelayPace {
public:
    // Below the neighbour's ration of this node: datagrams sent evenly can arrive bunched (a receive
    // thread that waited for a core reads a backlog at once), and this node's own announcements count too.
    static constexpr uint32_t kBurst = kAnnouncementRation.per_key_burst * 3 / 4;
    static constexpr uint32_t kPerSec = kAnnouncementRation.per_key_per_sec * 7 / 8;
    static constexpr size_t kMaxPeers = 4096;
    static constexpr size_t kMaxLate = 64;
    // A catch-up sends at most this many at a time, and waits for this many tokens when out of them.
    static constexpr size_t kStep = 16;

    struct Relay {
        bool send = false;            // send it now (a token was taken)
        bool start_catch_up = false;  // the neighbour just fell behind: start its catch-up task
    };
    // A relay of `origin`'s announcement (`payload`) to `peer` at `now_ns`; one that may not be sent now
    // (`may_send` false) is left to the catch-up as one past the pace.
    Relay relay(uint64_t peer, uint64_t origin, const Bytes& payload, uint64_t now_ns, const HeldAnnouncements& held,
                bool may_send = true);

    // A new session with `peer`: it is owed every held copy. True when its catch-up task must be started
    // (none runs for it).
    bool hand_over(uint64_t peer, uint64_t now_ns);

    // One step of a catch-up: up to kStep tokens reserved, the relays kept for it (taken out), and the
    // point in the held copies it has been brought to.
    struct Grant {
        size_t tokens = 0;
        uint64_t wait_ns = 0;  // when no token: how long until kStep are there
        uint64_t cursor = 0;
        uint64_t epoch = 0;
        std::vector<Bytes> late;
    };
    // Nothing when `peer` is not paced (any more).
    std::optional<Grant> reserve(uint64_t peer, uint64_t now_ns);
    // Ends a step: `unused` tokens go back, the neighbour has been brought the held copies up to
    // `cursor` (unless a hand-over started it again meanwhile). True when it is no longer behind: no
    // copy kept after the cursor and no relay kept; the catch-up task ends then.
    bool commit(uint64_t peer, const Grant& grant, size_t unused, uint64_t cursor, const HeldAnnouncements& held);
    void forget(uint64_t peer);

    size_t size() const;
    bool behind(uint64_t peer) const;
    uint64_t late_dropped() const noexcept { return late_dropped_.load(std::memory_order_relaxed); }

private:
    static constexpr uint64_t kMilli = 1000;
    struct Late {
        uint64_t origin = 0;
        Bytes payload;
    };
    struct Entry {
        uint64_t milli_tokens = uint64_t{kBurst} * kMilli;
        uint64_t last_ns = 0;
        bool behind = false;
        bool catching_up = false;  // a catch-up task runs for it
        uint64_t cursor = 0;
        uint64_t epoch = 0;
        std::vector<Late> late;
    };
    Entry* entry(uint64_t peer, uint64_t now_ns);  // under mu_; nullptr when the table is full
    static void refill(Entry& e, uint64_t now_ns);
    void keep_late(Entry& e, uint64_t origin, const Bytes& payload);

    mutable std::mutex mu_;
    boost::unordered_flat_map<uint64_t, Entry> peers_;
    std::atomic<uint64_t> late_dropped_{0};
};

// Fresh announcements the intake ration refused, kept to be taken once the ration has room for their
// neighbour again, oldest first: an origin re-announces only every few minutes, and a neighbour that waited
// for a core reads a backlog of its neighbour's relays at once, past any pace the neighbour kept. At most
// kPerSender of one neighbour, kMax and kMaxBytes in all; past these they are refused as before (counted).
// They are taken only as fast as the ration admits, so the signature checks stay within it.
class RationedAnnouncements {
public:
    static constexpr size_t kPerSender = 1024;
    static constexpr size_t kMax = 4096;
    static constexpr size_t kMaxBytes = size_t{4} << 20;

    // Keeps a copy of `bytes` from `sender`; true when the task that takes them must be started.
    bool keep(uint64_t sender, std::span<const uint8_t> bytes);
    // The neighbours with kept announcements.
    std::vector<uint64_t> senders() const;
    std::optional<Bytes> front(uint64_t sender) const;
    void pop(uint64_t sender);
    // Whether none is kept; then the task ends (a later keep starts another).
    bool done_if_empty();
    size_t size() const;
    uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

private:
    mutable std::mutex mu_;
    boost::unordered_flat_map<uint64_t, std::deque<Bytes>> by_sender_;
    size_t count_ = 0;
    size_t bytes_ = 0;
    bool taking_ = false;
    std::atomic<uint64_t> dropped_{0};
};

// The session each peer was last handed over on, and whether that session had carried anything from
// the peer by then. A hand-over that went out before its session was heard may have reached nobody: a
// peer dialled while it accepts before its start reads only inside each accept, which discards ordinary
// packets. And a session whose bring-up greeted nobody (an answered one beyond the greetings that may
// wait at once, connect/announce.hpp) had no hand-over at all, which left its peer to everyone's
// periodic re-announce, minutes away. So the first heartbeat of a session (the peer's receive loop
// runs, the session is proven) hands over unless that session was handed over once heard; and a
// bring-up after that first heartbeat adds nothing. One session per peer, at most kCapacity peers (past
// it an arbitrary entry goes: that peer may be handed over once more at its session's first heartbeat).
class SessionHandOvers {
public:
    static constexpr size_t kCapacity = 4096;
    enum class Verdict : uint8_t {
        Skip,   // that session was handed over once heard
        First,  // no hand-over on that session yet
        Again,  // the one on that session went out before it was heard
    };
    // A hand-over on `session_id` of `peer`, `heard` when the session has carried something from the
    // peer: whether it goes, and the record of it is kept when it does.
    Verdict begin(uint64_t peer, uint64_t session_id, bool heard);
    size_t size() const;

private:
    struct Record {
        uint64_t session_id = 0;
        bool heard = false;
    };
    mutable std::mutex mu_;
    boost::unordered_flat_map<uint64_t, Record> sessions_;  // peer -> the session last handed over on
};

// The control arms' shared state; one per node.
struct ControlState {
    AnnouncementSeenTable seen;
    KeyedRation<uint64_t> announcement_ration{kAnnouncementRation};
    BindingUse bindings;
    NoticeRateTable notice_rate;
    HeldAnnouncements held;
    RelayPace pace;
    RationedAnnouncements rationed;
    SessionHandOvers hand_overs;
    AnnouncementRepair repair;
    std::atomic<uint64_t> departure_sequence{0};
    ControlCounters counters;
};

}  // namespace qel::zere::control
