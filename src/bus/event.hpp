#pragma once
// The unit of the bus and the batch record that adapters receive.

#include <cstdint>
#include <vector>

#include "base/bytes.hpp"

namespace qel::bus {

// One event as a shard holds it: the ingested bytes (shared, never copied), the shard's timestamp and
// the shard's id.
struct Event {
    Bytes raw;
    uint64_t insertion_ts = 0;
    uint16_t shard_id = 0;
};

// One shard's batch as the adapter receives it. Built once, then only read; the adapter may keep its
// reference. Event i of the batch has the sequence number sequence_start + i.
struct EventBatch {
    std::vector<Event> events;
    uint64_t sequence_start = 0;
    uint64_t producer_nonce = 1;  // never 0
    uint16_t shard_id = 0;
};

}  // namespace qel::bus
