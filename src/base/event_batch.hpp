#pragma once
// The event records that the bus and the mesh node share: one event as a shard holds it, the batch a
// bus shard hands to its adapter (and the mesh node sends to a peer), one event as a poll gives it
// back, and one shard's page. They live here, below both, because the bus links the mesh library.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"

namespace qel {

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

// One event as a poll gives it back.
struct StoredEvent {
    std::string id;                       // the event's position in its shard, in the source's own form
    std::optional<std::string> dedup_id;  // passed through untouched
    Bytes raw;
    uint64_t insertion_ts = 0;
    uint16_t shard_id = 0;
};

// One shard's page.
struct ShardPollResult {
    std::vector<StoredEvent> events;
    std::optional<std::string> next_id;
    bool has_more = false;
    // Stored entries the page stepped over because they could not be read back as events.
    uint64_t undecodable = 0;
};

}  // namespace qel
