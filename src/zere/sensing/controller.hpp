#pragma once
// The sensing controller: registered interests, producer choice by scope and round-trip time, the
// subscription of requesters on each chosen producer's stream, and re-planning when the candidates for
// a stream name change. Used only under the sensing plane's mutex.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "zere/sensing/delivery.hpp"
#include "zere/sensing/wire.hpp"

namespace qel::zere::sensing {

struct ScopedTag {
    std::string key;
    std::string value;
    Id32 scope{};
};

struct ProducerCandidate {
    uint64_t node = 0;
    Duration rtt;
    uint8_t eligible = 0;
    bool reachable = false;
    std::vector<Id32> entity_ids;
    std::vector<ScopedTag> scoped_tags;
    // The largest version among the node's announcements that carry the stream name.
    uint64_t version = 0;
};

struct ProducerSelection {
    std::vector<uint64_t> primaries;
    std::vector<uint64_t> backups;
    friend bool operator==(const ProducerSelection&, const ProducerSelection&) = default;
};

struct InterestEntry {
    uint64_t requester = 0;
    Duration requested_interval;
    Duration lease;
    SensingInterest interest;
    uint8_t org = 0;
    Id32 audience_root{};
    std::vector<uint64_t> primaries;
    std::vector<uint64_t> backups;
};

struct SensingInterestError {
    enum class Kind : uint8_t {
        TooManyCandidates = 0,
        NoProducerAccepted = 1,
        CountAboveMaximum = 2,
        InterestConflict = 3,
        TableFull = 4,  // the interest table holds its maximum of entries
        Malformed = 5,
        OriginMismatch = 6,
        ConstraintsInvalid = 7,
        InterestIdInvalid = 8,
        IdentityMismatch = 9,
    };
    Kind kind;
    uint64_t a = 0;  // detail: (count, limit), (code, detail), (subscriber, sender) or the reason byte
    uint64_t b = 0;
    friend bool operator==(const SensingInterestError&, const SensingInterestError&) = default;
};

struct InterestRegistration {
    std::string name;
    Id32 interest_id{};
    std::vector<uint64_t> primaries;
    std::vector<uint64_t> accepted;
    std::vector<DeliveryItem> replays;
    uint8_t created = 0;
};

struct UpstreamRegistration {
    SensingInterest interest;
    SensingStreamKey key;
};

struct ReplanOutcome {
    std::vector<SensingStreamKey> withdrawn;
    std::vector<UpstreamRegistration> upstream;
    uint8_t changed = 0;
};

struct SensingControllerLimits {
    uint64_t default_producers = 1;
    uint64_t backup_producers = 1;
    uint64_t max_producers = 4;
    uint64_t max_all_producers = 16;
    Duration max_interest_lease = Duration::from_secs(30);
    // Interests registered at once; beyond it a new key is refused (TableFull).
    size_t max_interests = 4096;
};

// The counters the interest path increments.
struct InterestCounters {
    std::atomic<uint64_t>& constraint_rejects;
    std::atomic<uint64_t>& digest_mismatches;
    std::atomic<uint64_t>& identity_rejects;
};

class SensingController {
public:
    SensingController(SensingControllerLimits limits, uint64_t per_subscriber_limit, uint32_t lapse_multiplier);

    Result<ProducerSelection, SensingInterestError> select_producers(const SensingScope& scope, uint16_t kind_tag,
                                                                     uint16_t kind_count,
                                                                     const std::vector<ProducerCandidate>& candidates,
                                                                     const Id32& audience_root) const;
    Result<InterestRegistration, SensingInterestError> register_interest(
        const SensingInterest& interest, uint64_t requester, Duration requested_interval, Duration lease,
        const std::vector<ProducerCandidate>& candidates, Instant now);
    ReplanOutcome replan_stream(const std::string& name, const std::vector<ProducerCandidate>& candidates, Instant now);

    const InterestEntry* find(const std::string& name, const Id32& interest_id) const;
    size_t interest_count() const noexcept { return interests_.size(); }
    // Every interest entry as (stream name, entry), in the table's iteration order.
    template <class Fn>
    void for_each_interest(Fn&& fn) const {
        for (const auto& [k, e] : interests_) fn(k.first, e);
    }
    SensingDelivery& delivery() noexcept { return delivery_; }
    const SensingDelivery& delivery() const noexcept { return delivery_; }
    const SensingControllerLimits& limits() const noexcept { return limits_; }
    // Removes one interest entry; false when it was missing.
    bool forget(const std::string& name, const Id32& interest_id) {
        return interests_.erase(Key{name, interest_id}) > 0;
    }
    // Removes interests that no live subscription uses any more; returns how many went.
    size_t prune_unused(Instant now);

private:
    using Key = std::pair<std::string, Id32>;
    void take_out(const SensingStreamKey& key);

    SensingControllerLimits limits_;
    boost::unordered_flat_map<Key, InterestEntry, KeyedHash<Key>> interests_;
    SensingDelivery delivery_;
};

// Whether a candidate passes the filter of a (non-Single) scope.
bool next_eligible(const ProducerCandidate& c, const SensingScope& scope, const Id32& audience_root);

// The Interest arm's checks of who sent it: the sender, the constraints, the owner root against the
// sender's entity and the node's sensing owner (each refusal counted). The interest as rebuilt by the
// constraint check, or the refusal.
Result<SensingInterest, SensingInterestError> check_sensing_interest(const SensingMessage& m, uint64_t sender,
                                                                     const Id32& sender_entity,
                                                                     const Id32& sensing_owner_root,
                                                                     InterestCounters counters);

// The Interest arm from a peer: sender and identity checks, the constraint check, the lease cap, and
// registration.
Result<InterestRegistration, SensingInterestError> handle_sensing_interest(
    SensingController& controller, const SensingMessage& m, uint64_t sender, const Id32& sender_entity,
    const Id32& sensing_owner_root, InterestCounters counters, const std::vector<ProducerCandidate>& candidates,
    Instant now);

// The derived audience an organisation-scoped entry's producers are matched against.
Id32 org_audience_key(const Id32& org_root);

}  // namespace qel::zere::sensing
