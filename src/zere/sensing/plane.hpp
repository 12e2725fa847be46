#pragma once
// The sensing plane's node state: every table the sensing operations share, each behind its own mutex,
// the node values they read and the two seams they act through (sending one event to a node by node id,
// and publishing the sensing change watch). The tables are taken one at a time; the only nesting is the
// update lock, held around a sensing-table change and the continuity update that follows it. Nothing is
// sent while a lock is held.
//
// Built by the node's assembly when the sensing switch is on; a node that also produces (a producer
// cap is set) gets the producer interest table, which the attestation task serves.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "zere/identity/entity_keypair.hpp"
#include "zere/sensing/continuity.hpp"
#include "zere/sensing/controller.hpp"
#include "zere/sensing/delivery.hpp"
#include "zere/sensing/interest_table.hpp"
#include "zere/sensing/replan.hpp"
#include "zere/sensing/table.hpp"
#include "zere/sensing/wire.hpp"

namespace qel::zere::authority {
struct AuthorityComponent;
}
namespace qel::zere::org {
class GrantAudienceRegistry;
}

namespace qel::zere::sensing {

// What a local source reports for a stream: a measured extent, a 16-bit code, or condition 2, 3 or 4.
struct SensingReading {
    enum class Kind : uint8_t { Extent = 0, Code = 1, Condition = 2 };
    Kind kind = Kind::Extent;
    Duration extent;
    uint16_t code = 0;
    uint8_t condition = 2;  // 2, 3 or 4
};

class SensingSource {
public:
    virtual ~SensingSource() = default;
    // Called on the attestation task with no lock held; must not block.
    virtual std::optional<SensingReading> sample(const std::string& name, const SensingConstraints& constraints,
                                                 const std::optional<Duration>& first,
                                                 const std::optional<Duration>& second) = 0;
};

// The plane's statistics (u64, incremented atomically, never reset).
struct SensingCounters {
    std::atomic<uint64_t> signed_attestations{0};
    std::atomic<uint64_t> rejected_records{0};
    std::atomic<uint64_t> entity_mismatches{0};
    std::atomic<uint64_t> duplicate_records{0};
    std::atomic<uint64_t> stale_origin_records{0};
    std::atomic<uint64_t> forwarded_records{0};
    std::atomic<uint64_t> constraint_rejects{0};
    std::atomic<uint64_t> digest_mismatches{0};
    std::atomic<uint64_t> identity_rejects{0};
    std::atomic<uint64_t> floor_answers{0};  // the producer table answered with its minimum period
    std::atomic<uint64_t> audience_rejects{0};
    std::atomic<uint64_t> limit_rejects{0};
    std::atomic<uint64_t> target_admits{0};
    std::atomic<uint64_t> target_shared_admits{0};
    std::atomic<uint64_t> oversized_messages{0};
    std::atomic<uint64_t> dropped_switch_off{0};  // 0x0C02/0x0C03 events while the switch is off
    std::atomic<uint64_t> penalised_messages{0};  // 0x0C02 events of a peer under penalty
    std::atomic<uint64_t> org_check_rejects{0};   // OrgRoutedInterests whose certificate was refused
    // ... of which for an organisation that is neither this node's own nor one of an installed audience.
    std::atomic<uint64_t> foreign_org_rejects{0};
};

// The node-level continuity store: per stream the last sample record (bounded) and the last floor record,
// the received-streams and local-watch continuity tables, and per origin node the highest (epoch, sample
// mark) seen.
struct ContinuityStore {
    static constexpr size_t kMaxRecords = 4096;
    static constexpr size_t kMaxOriginMarks = 8192;
    static constexpr size_t kOriginMarksTrimTo = 6144;

    boost::unordered_flat_map<SensingStreamKey, SensingRecord, StreamKeyHash> records;
    boost::unordered_flat_map<SensingStreamKey, SensingRecord, StreamKeyHash> floor_records;
    SensingContinuity received;
    SensingContinuity local_watch;
    struct OriginMark {
        uint64_t epoch = 0;
        uint64_t sample_mark = 0;
        uint64_t touched = 0;
    };
    boost::unordered_flat_map<uint64_t, OriginMark, KeyedHash<uint64_t>> origin_marks;
    uint64_t touch = 0;

    // Per (stream, subscriber) pacing of received records; pruned on the heartbeat against the sensing
    // table, so a subscriber that left takes its states with it.
    struct SubscriptionKeyHash {
        StreamKeyHash stream;
        SubscriberHash sub;
        size_t operator()(const std::pair<SensingStreamKey, SensingSubscriber>& k) const noexcept {
            return stream(k.first) ^ (sub(k.second) * 0x9E3779B97F4A7C15ULL);
        }
    };
    boost::unordered_flat_map<std::pair<SensingStreamKey, SensingSubscriber>, SubscriptionState, SubscriptionKeyHash>
        subscriptions;
};

// How a record's (epoch, sample mark) compares with the highest its origin showed before.
enum class OriginMarkStep : uint8_t { First, Equal, NewEpoch, NewMark, Older };

// Where the plane's sends go: one event to a node by node id (next hop by route), on `subprotocol` with
// the packet stream id given. Failures are not reported.
using SensingSendFn =
    std::function<void(uint64_t node, uint32_t stream_id, uint16_t subprotocol, std::vector<uint8_t> event)>;

struct SensingPlaneConfig {
    uint64_t own_node = 0;
    std::shared_ptr<const EntityKeypair> keypair;
    Id32 owner_root{};
    Duration max_lease = Duration::from_secs(30);
    uint32_t lapse_multiplier = 3;
    uint64_t per_subscriber_limit = 512;
    SensingControllerLimits controller_limits;
    // A producer cap makes the node produce: the producer interest table with this active limit (at most
    // 1024), the minimum period it serves and its epoch.
    std::optional<uint64_t> producer_cap;
    Duration producer_min_period = Duration::from_millis(50);
    uint64_t producer_epoch = 0;
};

struct SensingPlane {
    explicit SensingPlane(SensingPlaneConfig config);

    SensingPlaneConfig config;

    std::mutex update_lock;

    std::mutex table_lock;
    SensingTable table;

    std::mutex controller_lock;
    std::optional<SensingController> controller;

    std::mutex producer_lock;
    std::optional<SensingInterestTable> producer;

    std::mutex store_lock;
    ContinuityStore store;

    // Replays and conflicts of received records, per (origin, stream id).
    std::mutex filter_lock;
    SensingDuplicateFilter filter;

    std::mutex sources_lock;
    boost::unordered_flat_map<std::string, std::shared_ptr<SensingSource>, KeyedHash<std::string>> sources;

    // What a requester waits for per (stream name, stream id): the producer's entity, the period, and
    // until when. Bounded: a full map refuses new streams.
    struct Expectation {
        Id32 entity{};
        Duration interval;
        Instant expiry;
    };
    static constexpr size_t kMaxExpectations = 4096;
    std::mutex expectations_lock;
    boost::unordered_flat_map<std::pair<std::string, Id32>, Expectation, KeyedHash<std::pair<std::string, Id32>>>
        expectations;

    // Entities of origins beyond the direct peers, from signed announcements the index accepted at any
    // hop: at most 8192, trimmed to the 6144 most recently used.
    static constexpr size_t kMaxOriginEntities = 8192;
    static constexpr size_t kOriginEntitiesTrimTo = 6144;
    struct OriginEntity {
        Id32 entity{};
        uint64_t used = 0;
    };
    std::mutex origin_entities_lock;
    boost::unordered_flat_map<uint64_t, OriginEntity, KeyedHash<uint64_t>> origin_entities;
    uint64_t origin_entities_clock = 0;
    void note_origin_entity(uint64_t node, const Id32& entity);
    std::optional<Id32> origin_entity(uint64_t node);
    // The peer entity map first, then the announced origins.
    std::optional<Id32> entity_of(uint64_t node);

    SensingForwardGate gate;
    // Coalesces re-plans of one stream name closer together than 100 ms.
    ReplanDebounce replan_debounce;
    SensingCounters counters;
    std::atomic<uint64_t> sample_mark{0};

    // Seams: the assembly points them at the node's send path, its producer wake-up and change watch.
    SensingSendFn send;
    std::function<void()> wake_producer;
    std::function<void()> notify_change;
    // The producer candidates the capability index offers for a stream name.
    std::function<std::vector<ProducerCandidate>(const std::string& name)> candidates;
    // Schedules the deferred re-plan of a stream name `delay` from now (detached; it calls
    // `run_deferred_replan` with the clock read on waking). Unset: deferred runs are dropped.
    std::function<void(Duration delay, const Id32& key, uint64_t generation, const std::string& name)> defer_replan;
    // True when this node serves the RPC service with a non-zero announcement mode (set once the
    // node's RPC tables exist).
    std::function<bool(std::string_view service)> serves_restricted;
    // The entity a node id was pinned to by a verified announcement, if any.
    std::function<std::optional<Id32>(uint64_t node)> peer_entity;
    // The node's strike table shared with channel admission: a peer under penalty is not heard on 0x0C02;
    // a refused organisation-scoped interest strikes its sender, an admitted one clears its strikes.
    std::function<bool(uint64_t node)> penalty_active;
    std::function<void(uint64_t node)> record_strike;
    std::function<void(uint64_t node)> clear_strikes;
    // The node's organisation authority (installed authority, revocation store, install lock); absent,
    // organisation-scoped interests are refused.
    std::shared_ptr<authority::AuthorityComponent> authority;
    // The grant audiences the node has installed: an organisation-scoped interest is admitted for the
    // node's own organisation or for an organisation party to one of them.
    std::shared_ptr<const org::GrantAudienceRegistry> grant_audiences;

    // Stores a record as the stream's last (the bound refuses new streams once full) .
    void store_record(const SensingStreamKey& key, const SensingRecord& record);
    // Compares the origin's (epoch, sample mark) with the highest seen and raises it; the map keeps at most
    // 8192 origins (past that, the least recently touched go down to 6144).
    OriginMarkStep compare_origin_mark(uint64_t origin, uint64_t epoch, uint64_t sample_mark);
    // Under the update lock: when the key has no live subscriber left, its stored records go.
    void release_stream_locally(const SensingStreamKey& key, Instant now);
    // The caller holds the update lock. Brings the key's local-watch continuity to the stream's local
    // period (dropped when no local subscriber is left) and publishes the change watch when what
    // watchers see changed.
    void update_and_wake(const SensingStreamKey& key, Instant now);

    void emit(uint64_t node, uint32_t stream_id, uint16_t subprotocol, std::vector<uint8_t> event) const {
        if (send) send(node, stream_id, subprotocol, std::move(event));
    }
    void wake() const {
        if (wake_producer) wake_producer();
    }
    void changed() const {
        if (notify_change) notify_change();
    }
};

// Signs a record with the node's entity key (the signature covers the attestation digest) and encodes it;
// nothing when the key cannot sign or the encoding is refused.
std::optional<std::vector<uint8_t>> sign_and_encode(const EntityKeypair& keypair, SensingRecord& record);

}  // namespace qel::zere::sensing
