#pragma once
// Taking received stream events out of one inbound shard. Never waits, never fails: an unknown shard
// gives an empty result. Each taken event lowers its stream's pending count and is reported consumed
// to the credit loop.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zere/node/streams.hpp"

namespace qel::zere::inbound {

struct ShardPoll {
    std::vector<node::InboundShardEvent> events;  // in arrival order
    std::optional<std::string> next_id;           // the id of the last event taken
    bool has_more = false;                        // the shard still held events after the last pop
};

ShardPoll poll_shard(const node::StreamsComponent& streams, uint16_t shard_id, uint64_t limit);

}  // namespace qel::zere::inbound
