#pragma once
// Taking received stream events out of one inbound shard, as a page of the bus's own form. Never
// waits, never fails: an unknown shard gives an empty page. Events are moved out, each to exactly one
// caller, in arrival order; `next_id` is the id of the last event taken and `has_more` whether the
// shard still held events after the last pop. Each taken event lowers its stream's pending count and
// is reported consumed to the credit loop.

#include <cstdint>

#include "base/event_batch.hpp"
#include "zere/node/streams.hpp"

namespace qel::zere::inbound {

ShardPollResult poll_shard(const node::StreamsComponent& streams, uint16_t shard_id, uint64_t limit);

}  // namespace qel::zere::inbound
