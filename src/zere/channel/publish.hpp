#pragma once
// Publishing on a channel: the node sends a batch of payloads to the subscribers of one of its
// channels and reports who got them.
//
// In order: the channel's configuration (exact name, else longest registered prefix); the publisher
// ACL (capability filter, then the node's own token chain for the channel or a cached publish token,
// verified against the configuration's roots) - a denial fails the call before the roster is read;
// a batch larger than one packet fails the call at once; the roster snapshot; the publish-time check
// of every subscriber (publish_check.hpp); the fan-out; the outcome.
//
// Fan-out by `on_failure`:
//   FailFast    one subscriber after another in roster order; the first failure ends the fan-out
//               and is the report's only error;
//   BestEffort, Collect
//               every kept subscriber is sent to, at most max(1, max_inflight) at a time, started in
//               roster order; results are taken in roster order.
// Outcome: the report, except that BestEffort with no delivery and at least one failure fails the
// call with "all N peers failed (first: 0x<node>: <error>)" naming the first failure in roster order.
//
// The channel's stream id on every session is the channel hash with bit 48 set.

#include <cstdint>
#include <span>
#include <vector>

#include "base/adapter_error.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"
#include "runtime/runtime.hpp"
#include "zere/channel/publish_check.hpp"
#include "zere/node/channel_name.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::zere::channel {

struct ChannelComponent;

enum class Reliability : uint8_t { FireAndForget, Reliable };
enum class OnFailure : uint8_t { BestEffort = 0, FailFast = 1, Collect = 2 };

struct PublishOptions {
    Reliability reliability = Reliability::FireAndForget;
    OnFailure on_failure = OnFailure::BestEffort;
    uint32_t max_inflight = 32;  // 0 acts as 1
};

struct PublishFailure {
    uint64_t node_id = 0;
    AdapterError error;
};

struct PublishReport {
    uint64_t attempted = 0;
    uint64_t delivered = 0;
    std::vector<PublishFailure> errors;
};

inline constexpr uint64_t kPublishStreamBit = 0x0001'0000'0000'0000ULL;
inline constexpr uint64_t publish_stream_id(uint64_t channel_hash) noexcept { return channel_hash | kPublishStreamBit; }

inline constexpr const char* kPublishDenied = "channel: publish denied by channel ACL";

rt::Task<Result<PublishReport, AdapterError>> publish(ChannelPublishState state, ChannelId channel,
                                                      PublishOptions options, std::vector<Bytes> payloads);
rt::Task<Result<PublishReport, AdapterError>> publish_one(ChannelPublishState state, ChannelId channel,
                                                          PublishOptions options, Bytes payload);

// What publishing reads of a node: its channel component's tables, its peer tables, subnet, entity,
// clock and send context. `token_chains` holds the chains the node publishes with (none: it holds none).
ChannelPublishState publish_state_of(const node::ZereNode& node, const ChannelComponent& channels,
                                     std::shared_ptr<TokenChainsByChannel> token_chains = nullptr);

// The publisher ACL alone: true when this node may publish on the channel under `config`.
bool publisher_allowed(const ChannelPublishState& state, const ChannelConfig& config, uint64_t channel_hash);

}  // namespace qel::zere::channel
