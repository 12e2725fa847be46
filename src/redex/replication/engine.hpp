#pragma once
// The replication engine: fills the manager's two registration points (replication_slot.hpp).
//
// The route step decodes each inbound 0x0E00 event and offers it to a queue of its channel's runtime
// without waiting: heartbeats, sync requests and votes to the first, sync responses and rejections to
// the second. Fragments are put together per node first (reassembly.hpp); a whole message counts only
// when it decodes as a sync response or rejection. Events from nodes outside the channel's member
// list are dropped before anything is kept of them. A heartbeat naming a list for a channel not open
// here is answered for the name (unopened.hpp).
//
// The runtime starter builds a channel's ReplicationRuntime from the node's parts (send context,
// clock, announce component), never the node itself, so a runtime never keeps its node alive.

#include <memory>

#include "redex/replication/runtime.hpp"
#include "redex/replication/unopened.hpp"
#include "redex/replication_slot.hpp"

namespace qel::redex::replication {

class ReplicationEngine final : public ReplicationRouteStep, public ReplicationRuntimeStarter {
public:
    bool route(const zere::node::InboundEvent& event, const RuntimeRegistry& runtimes, RouterScratch& scratch) override;
    ReplicationRuntimeHandle start(ReplicationStart start) override;
};

// Installs the engine in both process-wide slots (idempotent).
void install_replication_engine();

// The names the router of `scratch` answers for without having opened them (unopened.hpp).
UnopenedCounts unopened_counts(RouterScratch& scratch);

// The reads of an outside reader's file: refused appends, reads failing once its copy differs, and
// checked reads cut to its checked prefix (set on the file of every outside reader the engine starts).
std::shared_ptr<const RedexFile::LeaderWait> outside_wait_of(const std::shared_ptr<ReplicationRuntime>& runtime);

// The runtime behind a registered handle (null for an inert record).
std::shared_ptr<ReplicationRuntime> runtime_of(const ReplicationRuntimeHandle& handle);

}  // namespace qel::redex::replication
