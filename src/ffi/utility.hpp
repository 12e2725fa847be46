#pragma once
// ShardGroup: the ordered shard task ids and the reduce task id that the workflow fan-out and join
// exports take. The block is tombstoned like every handle: qel_shard_group_free waits for the exports
// reading it (admit_tagged) and later use sees a closed group (-8), so a free during a running
// fan-out never pulls the ids from under it.

#include <cstdint>
#include <vector>

#include "ffi/handle_kind.hpp"

struct ShardGroupIds {
    std::vector<uint64_t> shards;
    uint64_t reduce = 0;
};

struct ShardGroup final : qel::ffi::TaggedHandle<qel::ffi::HandleKind::ShardGroup, ShardGroupIds> {
    using TaggedHandle::TaggedHandle;
};
