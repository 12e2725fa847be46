#pragma once
// Re-planning the producers of sensing streams after capability changes. Every announcement the
// capability index accepts runs the trigger: for each stream name the controller holds interests for,
// the producers are chosen again from the nodes whose announcements carry the name as a tag, dropped
// producers are withdrawn from and newly taken ones are sent the interest. Runs of one name closer
// together than 100 ms are coalesced into one deferred run.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/keyed_hash.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/sensing/controller.hpp"

namespace qel::zere::sensing {

struct SensingPlane;

// The debounce key of a stream name: the plain BLAKE3 hash of its bytes.
Id32 replan_key(std::string_view name);

// Per stream name: whether a deferred run is scheduled, the generation it carries, when the last run
// started and how many deferred runs were scheduled. Sharded by key, one lock per shard; pruned only
// when it holds more than 4096 entries, and then only of entries with nothing pending whose window
// has passed.
class ReplanDebounce {
public:
    static constexpr uint64_t kWindowNs = 100'000'000;
    static constexpr size_t kPruneAbove = 4096;
    static constexpr size_t kShards = 16;

    struct Entry {
        uint64_t pending = 0;
        uint64_t generation = 0;
        Instant last_run;
        uint64_t counter = 0;
    };
    struct Decision {
        enum class Kind : uint8_t { RunNow, Skip, Defer };
        Kind kind = Kind::RunNow;
        Duration delay;  // Defer: the rest of the window
        Id32 key{};
        uint64_t generation = 0;  // Defer: the generation the deferred run must find
    };

    // What to do about a run of `name` at `now`; prunes afterwards when the table grew past its bound.
    Decision enter(std::string_view name, Instant now);
    // The deferred run woke: true (pending cleared, last run = now) when its entry is still pending at
    // its generation; false when a later immediate run or a newer schedule overtook it.
    bool claim(const Id32& key, uint64_t generation, Instant now);

    size_t size() const;
    std::optional<Entry> find(const Id32& key) const;

private:
    struct Shard {
        mutable std::mutex mu;
        boost::unordered_flat_map<Id32, Entry, KeyedHash<Id32>> map;
    };
    Shard& shard(const Id32& key) { return shards_[key[0] % kShards]; }
    const Shard& shard(const Id32& key) const { return shards_[key[0] % kShards]; }
    void prune(Instant now);

    std::array<Shard, kShards> shards_;
};

// One node whose announcements carry a stream name: its largest version among them and the union of
// their tag texts (sorted byte-wise, each once).
struct CandidateSource {
    uint64_t node = 0;
    uint64_t version = 0;
    std::vector<std::string> tags;
};

// What the candidate builder reads of the node.
struct CandidateContext {
    uint64_t own_node = 0;
    Id32 own_entity{};
    Id32 owner_root{};
    // A node's entity: the peer entity map, then the announced origins.
    std::function<std::optional<Id32>(uint64_t)> entity_of;
    // True when this node serves the RPC service with a non-zero announcement mode.
    std::function<bool(std::string_view service)> serves_restricted;
    std::function<Duration(uint64_t)> rtt;
    std::function<bool(uint64_t)> is_peer;
    std::function<bool(uint64_t)> has_route;
};

// The nodes of the capability index whose announcements carry `name`, ascending by node id.
std::vector<CandidateSource> candidate_sources(const folds::CapabilityFold& index, std::string_view name);

// The producer candidates of `name` from the index matches: scoped tags and eligibility from the
// node's entity, RTT and reachability from the node's tables. A "qrpc:" name of a service this node
// serves in a restricted mode never lists the node itself.
std::vector<ProducerCandidate> build_producer_candidates(std::vector<CandidateSource> sources, std::string_view name,
                                                         const CandidateContext& ctx);

// One stream name: candidates, the controller's re-plan, withdrawals from dropped producers and the
// interest sent to new ones. True when the controller reported a change.
bool replan_sensing_stream(SensingPlane& plane, const std::string& name, Instant now);

// The trigger, run for each announcement the index accepted: every stream name the controller holds,
// now, deferred or skipped by the debounce. Publishes the change watch once when any run changed.
void replan_sensing_streams(SensingPlane& plane, Instant now);

// The deferred run of one name, woken after its delay: runs only when its generation is still the
// pending one.
void run_deferred_replan(SensingPlane& plane, const Id32& key, uint64_t generation, const std::string& name,
                         Instant now);

}  // namespace qel::zere::sensing
