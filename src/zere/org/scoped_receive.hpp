#pragma once
// Receiving organisation-scoped announcements (subprotocol 0x0C04). Every node, member of an
// organisation or not, checks each sealed record for form, signature, origin and freshness, drops
// replays, floods it on to its other peers with the hop count raised, and, when it holds the
// audience, opens it and files the announcer's capabilities in the organisation-scoped index.
// Relaying never depends on being able to read.
//
// Per event, in order (a failure drops the event silently): a known sender; 393..6146 bytes, message
// type 1, record format 1; n >= 16 and length 393 + n; the signature; at hop 0 the sender is the
// announcer itself; now < expires_at + 300. Then the replay cache: new, re-seen over a shorter path,
// or dropped. New and re-seen records below hop 15 are flooded by a detached task (at most
// kMaxFloodTasks in flight, shared between the sending peers, refusals counted); only new records are
// applied.
//
// Shares. Any peer can send freshly self-signed records as fast as it likes, so the replay cache and
// the flood tasks are shared between the sending peers: a peer that has its fair part (the cap divided
// by the peers holding a part, its own included) or more makes room out of its own part only, and a
// peer below it takes the room of the peer holding the most. A peer that floods therefore churns its
// own entries and never locks another peer's records out; every eviction is counted.
//
// The apply stage works on snapshots of the authority, its revocation state and the installed grant
// audiences taken without locks, opens the record, then takes the node's apply lock, checks that the
// snapshots are still current (a record checked against a superseded state is never applied), and
// updates the index under the generation watch's publish lock and the index mutex (that order, as
// every writer of the index).

#include <array>
#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/authority/node_authority.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/tables.hpp"
#include "zere/org/audience.hpp"
#include "zere/org/index.hpp"
#include "zere/org/scoped_ann.hpp"
#include "zere/peers/subprotocol_send.hpp"

namespace qel::zere::org {

inline constexpr uint16_t kScopedSubprotocol = 0x0C04;
inline constexpr uint8_t kMaxScopedHop = 15;  // a record at this hop is not flooded further
inline constexpr uint64_t kScopedFreshnessSkewSecs = 300;

// ---- replay cache --------------------------------------------------------------------------------

struct ScopedReplayKey {
    Id32 entity_id{};
    Id32 grant_id{};
    Id32 audience_id{};
    uint64_t version = 0;
    friend auto operator<=>(const ScopedReplayKey&, const ScopedReplayKey&) = default;
};

class OrgScopedReplayCache {
public:
    static constexpr size_t kCapacity = 8192;
    static constexpr size_t kPerPeer = 1024;
    static constexpr uint64_t kLifetimeSecs = 600;

    enum class Verdict : uint8_t { New, Reseen, Duplicate, Refused };

    // Purges what expired at `now`, then looks the key up: a shorter hop is stored and re-seen, any
    // other copy is a duplicate; a new key is stored for 600 s. A sender holding 1024 entries first
    // loses its own oldest; in a full cache (8192) the oldest entry of the sender goes when it holds its
    // fair part or more, else the oldest of the sender holding the most (each counted as an eviction).
    Verdict admit(const ScopedReplayKey& key, uint64_t from_node, uint8_t hop, uint64_t now_secs);
    // Removes the key (a later copy is evaluated again).
    void forget(const ScopedReplayKey& key);

    size_t size() const;
    size_t peer_count(uint64_t node_id) const;
    uint64_t refused() const noexcept { return refused_.load(std::memory_order_relaxed); }
    uint64_t evictions() const noexcept { return evictions_.load(std::memory_order_relaxed); }

private:
    struct Value {
        uint64_t expires_at = 0;
        uint64_t from_node = 0;
        uint8_t hop = 0;
        uint64_t ticket = 0;  // receipt order
    };
    using Order = std::map<uint64_t, ScopedReplayKey>;  // ticket -> key, oldest first
    void purge(uint64_t now_secs);
    void erase(std::map<ScopedReplayKey, Value>::iterator it);
    bool evict_oldest_of(uint64_t node_id);

    mutable std::mutex mu_;
    std::map<ScopedReplayKey, Value> entries_;
    std::set<std::pair<uint64_t, ScopedReplayKey>> by_expiry_;
    std::map<uint64_t, Order> per_peer_;
    std::set<std::pair<size_t, uint64_t>> by_size_;  // (entries held, peer)
    uint64_t next_ticket_ = 0;
    std::atomic<uint64_t> refused_{0};
    std::atomic<uint64_t> evictions_{0};
};

// ---- records not readable yet ---------------------------------------------------------------------

// Records that passed the checks but that this node could not open when they came: no authority was
// installed, or a grant record's audience was not. Kept, they are opened as soon as the authority or
// the grant audiences change, so a member that installs its authority (or a grant holder its audience)
// after an announcer greeted it finds the announcer at once instead of at the announcer's next
// announcement. Only the latest version per (announcer, grant, audience) is kept, at most kPerPeer
// from one sending peer (its oldest goes first) and kCapacity in all (then the oldest of all); every
// eviction is counted. Expired records are dropped when taken.
class UnreadScopedRecords {
public:
    static constexpr size_t kCapacity = 256;
    static constexpr size_t kPerPeer = 32;

    struct Kept {
        ScopedAnnouncement record;
        uint64_t from_node = 0;
    };
    void keep(const ScopedAnnouncement& record, uint64_t from_node);
    // Removes every record and returns those that have not expired at `now_secs`, oldest first.
    std::vector<Kept> take_all(uint64_t now_secs);
    size_t size() const;
    uint64_t evictions() const noexcept { return evictions_.load(std::memory_order_relaxed); }

private:
    struct Key {
        Id32 entity_id{};
        Id32 grant_id{};
        Id32 audience_id{};
        friend auto operator<=>(const Key&, const Key&) = default;
    };
    struct Entry {
        Kept kept;
        uint64_t ticket = 0;
    };
    void evict_oldest(std::optional<uint64_t> from_node);

    mutable std::mutex mu_;
    std::map<Key, Entry> entries_;
    uint64_t next_ticket_ = 0;
    std::atomic<uint64_t> evictions_{0};
};

// ---- counters ------------------------------------------------------------------------------------

// The node's organisation statistics for this path: the eight outcome counters first (the fourth is
// kept in its place and never moves), then the refusals of the bounded tables in front of them.
struct OrgScopedCounters {
    std::atomic<uint64_t> inserted{0};
    std::atomic<uint64_t> replaced{0};
    std::atomic<uint64_t> stale{0};
    std::atomic<uint64_t> reserved{0};
    std::atomic<uint64_t> full{0};
    std::atomic<uint64_t> too_many_capabilities{0};
    std::atomic<uint64_t> rejected{0};
    std::atomic<uint64_t> superseded{0};
    // Events dropped by the per-event checks, replay-cache refusals (caps), flood refusals (tasks in
    // flight at their cap), and events applied or flooded.
    std::atomic<uint64_t> dropped{0};
    std::atomic<uint64_t> replay_refused{0};
    std::atomic<uint64_t> flood_refused{0};
    std::atomic<uint64_t> flooded{0};
    // Owner-audience bodies that do not decode: rejected (never filed as an empty capability set).
    std::atomic<uint64_t> undecodable_bodies{0};
};

// ---- flooding ------------------------------------------------------------------------------------

class ScopedFlood {
public:
    virtual ~ScopedFlood() = default;
    // Sends `event` (hop already raised) to every connected peer except `except_node`, off the caller's
    // task; false when refused.
    virtual bool flood(uint64_t except_node, Bytes event) = 0;
};

// Floods through the node's subprotocol sends, one task per event, at most kMaxFloodTasks in flight,
// shared between the peers the records came from (`except_node`): with all tasks taken, a peer holding
// its fair part or more is refused, and a peer below it takes the slot of the oldest flood of the peer
// holding the most (that flood is aborted, counted). Each send has the send path's own deadline.
class PeerFlood final : public ScopedFlood {
public:
    static constexpr uint64_t kMaxFloodTasks = 64;
    PeerFlood(rt::RuntimeHandle runtime, node::SubprotocolSendContext send, node::NodeShutdown shutdown);
    bool flood(uint64_t except_node, Bytes event) override;
    uint64_t in_flight() const;
    uint64_t in_flight_of(uint64_t node_id) const;
    uint64_t evictions() const noexcept { return book_->evictions.load(std::memory_order_relaxed); }

    // The floods in flight by sending peer.
    struct Book {
        struct Task {
            uint64_t id = 0;
            rt::JoinHandle<void> handle;
        };
        mutable std::mutex mu;
        std::map<uint64_t, std::vector<Task>> by_peer;  // oldest first
        std::set<std::pair<size_t, uint64_t>> by_size;  // (floods in flight, peer)
        size_t total = 0;
        uint64_t next_id = 0;
        std::atomic<uint64_t> evictions{0};

        // Takes a slot for a flood of `peer` under the share rule (cap `cap`): its id, or nothing when
        // refused; `evicted` receives the handle of the flood that gave up its slot (to be aborted).
        std::optional<uint64_t> take(uint64_t peer, size_t cap, rt::JoinHandle<void>* evicted);
        // Files the handle of the flood `id` of `peer`; false when it is no longer in the book.
        bool file(uint64_t peer, uint64_t id, rt::JoinHandle<void>& handle);
        // With `mu` held: removes the task `id` of `peer`; false when it is not there.
        bool remove(uint64_t peer, uint64_t id, rt::JoinHandle<void>* out = nullptr);
    };

private:
    rt::RuntimeHandle runtime_;
    node::SubprotocolSendContext send_;
    node::NodeShutdown shutdown_;
    std::shared_ptr<Book> book_ = std::make_shared<Book>();
};

// ---- the receiver --------------------------------------------------------------------------------

struct OrgScopedReceiveParts {
    Id32 own_entity_id{};
    std::shared_ptr<std::atomic<std::shared_ptr<authority::NodeAuthority>>> installed_authority;
    std::shared_ptr<GrantAudienceRegistry> grant_audiences;  // the audiences this node may open
    std::shared_ptr<OrgScopedIndex> index;
    std::shared_ptr<node::GenerationWatch> generation;
    std::shared_ptr<rt::NodeClock> clock;
    std::shared_ptr<ScopedFlood> flood;  // none: nothing is flooded
};

// A record that passed the per-event checks.
struct CheckedScopedRecord {
    ScopedAnnouncement record;
    uint8_t hop = 0;
};

// Organisation keys found to be valid Ed25519 points. Validity is a property of the 32 bytes alone, so
// the point check of each record's certificate runs once per organisation rather than once per record.
// Only the keys records are expected to be signed by get here (the node's own organisation, the
// issuers of installed grants: a certificate naming another organisation is refused before), and at
// most kCapacity of them are kept: a full memo starts again empty.
class OrgKeyPoints {
public:
    static constexpr size_t kCapacity = 64;
    bool is_valid(const Id32& key);
    size_t size() const;

private:
    mutable std::mutex mu_;
    std::vector<Id32> valid_;
};

class OrgScopedReceiver final : public node::SubprotocolHandler {
public:
    explicit OrgScopedReceiver(OrgScopedReceiveParts parts);

    void handle(const node::InboundEvent& event) override { handle_event(event.bytes, event.from_node); }
    // One event of a 0x0C04 packet from `from_node`.
    void handle_event(std::span<const uint8_t> event, uint64_t from_node);
    // The apply stage; true when the replay cache must forget the record.
    bool apply(const ScopedAnnouncement& record);
    // True when the node holds what `record` needs to be opened: the installed authority, and for a
    // grant record the grant's audience (anything else is the apply stage's to refuse).
    bool readable_now(const ScopedAnnouncement& record) const;
    // Applies the kept records that have become readable; the others stay kept. Called when the
    // authority or the grant audiences changed.
    void retry_unread();
    const UnreadScopedRecords& unread() const noexcept { return unread_; }

    const OrgScopedReceiveParts& parts() const noexcept { return parts_; }
    const OrgScopedCounters& counters() const noexcept { return *counters_; }
    const OrgScopedReplayCache& replay_cache() const noexcept { return replay_; }

    // Bodies that do not read are logged at most once per this many seconds.
    static constexpr uint64_t kBodyLogGapSecs = 60;

private:
    bool reject();
    void note_undecodable_body(const ScopedAnnouncement& rec, CapabilityBodyError error, uint64_t now_secs);

    OrgScopedReceiveParts parts_;
    std::shared_ptr<OrgScopedCounters> counters_ = std::make_shared<OrgScopedCounters>();
    OrgScopedReplayCache replay_;
    UnreadScopedRecords unread_;
    OrgKeyPoints org_keys_;
    std::mutex apply_lock_;  // serialises the apply stages of this node
    std::mutex body_log_mu_;
    bool body_logged_ = false;
    uint64_t body_logged_at_ = 0;
};

// Makes each change of the receiver's grant audiences open the kept records, on `runtime`.
void retry_unread_on_audience_change(const std::shared_ptr<OrgScopedReceiver>& receiver, rt::RuntimeHandle runtime);

// Opens the receiver's kept records once when started, then again each time the node's authority
// generation moves; ends with the node.
rt::Task<void> unread_retry_loop(node::NodeShutdown shutdown, rt::watch::Receiver<uint64_t> authority_generation,
                                 std::weak_ptr<OrgScopedReceiver> receiver);

// The per-event checks without the replay cache: form, n, signature, origin at hop 0, freshness.
std::optional<CheckedScopedRecord> check_scoped_event(std::span<const uint8_t> event, uint64_t from_node,
                                                      uint64_t now_secs);

// The checks of an owner certificate embedded in a scoped record: member, organisation, skew, window,
// signature, time and revocation floor. `org_keys` (when given) answers the organisation key's point
// check from the keys already found valid.
bool verify_scoped_owner_cert(const OwnerCert& cert, const Id32& entity_id, const Id32& expected_org, uint64_t now_secs,
                              uint64_t skew_secs, const authority::FloorSnapshot* floors,
                              OrgKeyPoints* org_keys = nullptr);

}  // namespace qel::zere::org
