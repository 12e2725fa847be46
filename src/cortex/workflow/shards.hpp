#pragma once
// Shard groups over the workflow model: one map-reduce step, a list of shard task ids and one reduce
// task id. fan_out submits every shard; try_join reads the folded state and submits the reduce once
// every shard is done, reports the failed shards, or says the join is pending.
//
// The decision reads the folded state only, so a reduce submit that is still on its way to the fold
// would look unknown to the next join. Each adapter therefore remembers the reduce submits its joins
// appended until the fold has consumed them (JoinLedger), and a join finds such a reduce already
// submitted: a join never appends a second submit for a reduce it already appended. Joins of one
// adapter are serialised on the ledger's lock (decision and append together), so concurrent callers
// of the C interface cannot both submit either. The fold never takes that lock.

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace qel::cortex {

struct ShardGroup {
    std::vector<uint64_t> shards;  // in order; may be empty, may repeat an id
    uint64_t reduce = 0;
};

struct JoinOutcome {
    enum class Kind : uint8_t { Submitted, AlreadySubmitted, Pending, Failed };
    Kind kind = Kind::Pending;
    uint64_t seq = 0;              // Submitted: where the reduce's submit record landed
    std::vector<uint64_t> failed;  // Failed: the failed shard ids in shard order, repeats included
    friend bool operator==(const JoinOutcome&, const JoinOutcome&) = default;
};

// The reduce submits a workflow adapter's joins appended that its fold has not consumed yet.
struct JoinLedger {
    std::mutex mu;
    std::unordered_map<uint64_t, uint64_t> pending;  // reduce id -> sequence of its submit record
};

}  // namespace qel::cortex
