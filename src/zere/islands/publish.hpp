#pragma once
// Publishing island records: a node's own island topology (kind 4) and its reservations and releases
// of islands (kind 3).
//
// Each operation draws the record's generation first (so a failed or lost attempt still uses one),
// builds the record with the node's id, no ttl and zero reserved fields, signs the canonical bytes
// with the node's entity keypair and applies the record to the node's own table. The wire form then
// goes to every peer of the peer table as one subprotocol 0x1000 message, addressed by node id over
// that peer's own session (a relayed peer inside its relay frame), each peer once; the sends run
// concurrently and are awaited together. Fold records are never forwarded, so every peer must hear
// a record from its publisher directly.
//
// Topology goes out whatever the own table said and reports how many sends succeeded. A reservation
// is Won when the own table inserted or replaced it (then broadcast, send failures dropped) and Lost
// when the table rejected it (nothing sent). A release by a node that does not hold the island is
// Lost without drawing a generation. Failures are connection-kind AdapterErrors.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/adapter_error.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/folds/island_folds.hpp"
#include "zere/folds/records.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/islands/excluded_hosts.hpp"
#include "zere/peers/subprotocol_send.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::zere::islands {

inline constexpr uint16_t kFoldRecordSubprotocol = 0x1000;

enum class ReservationOutcome : uint8_t { Won = 0, Lost = 1 };
// "won" or "lost".
const char* to_string(ReservationOutcome outcome) noexcept;

// The next generation of the node's records for (kind, key): 1 first, distinct under concurrency.
using GenerationSource = std::function<uint64_t(uint16_t kind, uint64_t key)>;

// What the island operations use of a node.
struct IslandContext {
    uint64_t node_id = 0;
    std::shared_ptr<const EntityKeypair> identity;
    std::shared_ptr<folds::TopologyFold> topology;
    std::shared_ptr<folds::ReservationFold> reservations;
    std::shared_ptr<folds::CapabilityFold> capability_index;
    std::shared_ptr<ExcludedHosts> excluded_hosts;
    GenerationSource next_generation;
    node::SubprotocolSendContext send;
    rt::RuntimeHandle runtime;
    std::shared_ptr<rt::NodeClock> clock;

    static IslandContext from_node(const node::ZereNode& node);
};

// Sends `wire` on subprotocol 0x1000 to every peer of the peer table (once each, concurrently) and
// returns how many sends succeeded.
rt::Task<uint64_t> broadcast_fold_record(IslandContext ctx, Bytes wire);

// Publishes `island` (its host forced to this node) and returns the number of peers reached.
rt::Task<Result<uint64_t, AdapterError>> publish_island_topology(IslandContext ctx, folds::IslandTopology island);

rt::Task<Result<ReservationOutcome, AdapterError>> submit_island_reservation(IslandContext ctx, uint64_t island,
                                                                             folds::ReservationState state);
// Reserved with this node as holder until `until_unix_us` (any value; a past one lets others take over).
rt::Task<Result<ReservationOutcome, AdapterError>> reserve_island(IslandContext ctx, uint64_t island,
                                                                  uint64_t until_unix_us);
rt::Task<Result<ReservationOutcome, AdapterError>> release_island(IslandContext ctx, uint64_t island);

}  // namespace qel::zere::islands
