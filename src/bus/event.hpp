#pragma once
// The unit of the bus and the batch record that adapters receive.

#include "base/event_batch.hpp"

namespace qel::bus {

// The records themselves live below the bus and the mesh node, which both use them.
using qel::Event;
using qel::EventBatch;

}  // namespace qel::bus
