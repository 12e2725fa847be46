#pragma once
// The deadline-driven expiry of the organisation-scoped index: the loop sleeps until the index's
// earliest expiry (exact to the nanosecond on the node's wall clock), removes what fell due and
// publishes the new generation; a new generation (an entry added with an earlier expiry, say) wakes
// it to read the earliest expiry again. Without timed entries it waits for a generation or shutdown
// and sets no timer. The capability garbage collection does the same on its fixed interval; both take
// the generation watch's publish lock before the index mutex.

#include <memory>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/org/index.hpp"

namespace qel::zere::org {

// One expiry: publish lock, index mutex, generation, expire_due(now), generation, release the mutex,
// publish (nothing when the generation did not move). The number of entries removed.
size_t expire_org_index(node::GenerationWatch& watch, OrgScopedIndex& index, uint64_t now_unix_secs);

// The loop; ends at shutdown (or when the watch is closed).
rt::Task<void> index_expiry_loop(node::NodeShutdown shutdown, std::shared_ptr<rt::NodeClock> clock,
                                 std::shared_ptr<node::GenerationWatch> watch, std::shared_ptr<OrgScopedIndex> index);

// Installs the loop in the IndexExpiry start slot; false when the slot is already filled.
bool install_index_expiry(node::StartRegistry& registry, std::shared_ptr<node::GenerationWatch> watch,
                          std::shared_ptr<OrgScopedIndex> index);

}  // namespace qel::zere::org
