#pragma once
// Appends acknowledged by replicas. The leader appends (its own copy is durable per its fsync
// policy), then waits until `acks` members following it report, in a heartbeat, a synced next_seq past
// the last new entry. With acks >= majority - 1 the entries are on a majority of the list, so every
// later leader holds them. A time-out keeps the entries and fails with
// "replication: {} of {} acknowledgements for seq {} within {} ms". On an unplaced channel (no member
// list) any acks above 0 fail at once, before appending: "replication: '{}' is unplaced; no member can
// acknowledge its entries".

#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "redex/error.hpp"
#include "redex/file.hpp"
#include "runtime/runtime.hpp"

namespace qel::redex {
class Redex;
}

namespace qel::redex::replication {

class ReplicationRuntime;

// The runtime replicating `file` through `redex` (none when the channel is not replicated there).
std::shared_ptr<ReplicationRuntime> runtime_for(const Redex& redex, const RedexFile& file);

rt::Task<Result<void, RedexError>> wait_acknowledged(std::shared_ptr<ReplicationRuntime> runtime, uint64_t seq,
                                                     size_t acks, uint64_t timeout_ms);
// The seq of the first new entry (none for an empty list).
rt::Task<Result<std::optional<uint64_t>, RedexError>> append_batch_acked(std::shared_ptr<ReplicationRuntime> runtime,
                                                                         std::span<const Bytes> payloads, size_t acks,
                                                                         uint64_t timeout_ms);
rt::Task<Result<uint64_t, RedexError>> append_acked(std::shared_ptr<ReplicationRuntime> runtime, Bytes payload,
                                                    size_t acks, uint64_t timeout_ms);

}  // namespace qel::redex::replication
