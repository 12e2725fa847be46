#include "zere/channel/publish.hpp"

#include <fmt/format.h>

#include "base/invariant.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/sync.hpp"
#include "zere/channel/channel_component.hpp"
#include "zere/channel/publish_frame.hpp"
#include "zere/channel/token_chain.hpp"
#include "zere/folds/capability_queries.hpp"
#include "zere/folds/folds.hpp"
#include "zere/node/node.hpp"
#include "zere/subnet/component.hpp"
#include "zere/wire/protocol.hpp"

namespace qel::zere::channel {

namespace {

using SendResult = Result<void, AdapterError>;

std::unexpected<AdapterError> connection_error(std::string message) {
    return std::unexpected(AdapterError::connection(std::move(message)));
}

}  // namespace

ChannelPublishState publish_state_of(const node::ZereNode& node, const ChannelComponent& channels,
                                     std::shared_ptr<TokenChainsByChannel> token_chains) {
    ChannelPublishState s;
    s.registry = channels.registry;
    s.roster = channels.roster;
    s.guard = channels.guard;
    s.exports = channels.exports;
    s.subscriber_tokens = channels.subscriber_tokens;
    s.token_cache = channels.token_cache;
    s.token_chains = std::move(token_chains);
    s.peer_subnets = node.peers()->peer_subnets;
    s.peer_entity_ids = node.peers()->peer_entity_ids;
    s.own_subnet = node.subnet()->local_subnet;
    s.own_entity = node.identity().entity_id();
    s.clock = node.clock();
    s.send = PublishSendContext::from_node(node);
    s.capabilities = node.folds()->capability_index;
    s.own_node_id = node.node_id();
    return s;
}

bool publisher_allowed(const ChannelPublishState& state, const ChannelConfig& config, uint64_t channel_hash) {
    if (config.publish_caps) {
        const auto own = state.capabilities ? capability::announced_tags(*state.capabilities, state.own_node_id)
                                            : std::make_shared<const capability::CapabilitySet>();
        if (!config.publish_caps->matches_tags(own->tags)) return false;
    }
    if (!config.tokens_enforced()) return true;
    if (config.token_roots.empty()) return false;

    std::optional<TokenChain> chain;
    if (state.token_chains) chain = state.token_chains->get(channel_hash);
    if (!chain && state.token_cache) {
        if (auto token = find_publish_token(*state.token_cache, state.own_entity, channel_hash, *state.clock))
            chain = single_link_chain(*token);
    }
    if (!chain) return false;
    const RevocationFloors* floors = state.token_cache ? state.token_cache->revocation_floors().get() : nullptr;
    const uint64_t skew = state.token_cache ? state.token_cache->skew_secs() : 0;
    ChainPolicy policy{scope::publish, channel_hash, state.own_entity, config.token_roots, floors, skew, true};
    return verify_token_chain(chain->tokens, policy, *state.clock) == kTokenChainOk;
}

namespace {

// Everything of a publish before its first send, none of which waits: the configuration, the publisher
// ACL, the packet limit, the roster snapshot and the delivery check. The subscribers kept, in roster
// order. A plain function, so that the configuration and the delivery context take no room in the
// publish's coroutine frame.
Result<std::vector<uint64_t>, AdapterError> subscribers_to_send(const ChannelPublishState& state,
                                                                const ChannelId& channel,
                                                                std::span<const Bytes> payloads) {
    const uint64_t hash = channel.hash();
    std::optional<ChannelConfig> config;
    if (state.registry) config = state.registry->get(channel.name().str());

    if (config && (config->publish_caps || config->tokens_enforced()) && !publisher_allowed(state, *config, hash))
        return connection_error(kPublishDenied);

    // One packet carries the whole batch; a larger frame would be dropped by every receiver.
    const uint64_t payload_len = publish_frame_payload(payloads);
    if (payload_len > kMaxPayload)
        return connection_error(fmt::format("publish: frame payload of {} bytes exceeds the packet limit of {} bytes",
                                            payload_len, kMaxPayload));

    std::vector<uint64_t> subscribers = state.roster->members(channel);

    // The configuration moves into the context: nothing after this reads it but through the context.
    DeliveryContext ctx{channel, config ? config->visibility : state.default_visibility,
                        config && config->tokens_enforced(), std::move(config)};
    std::erase_if(subscribers, [&](uint64_t n) { return !check_subscriber(state, ctx, n); });
    return subscribers;
}

}  // namespace

rt::Task<Result<PublishReport, AdapterError>> publish(ChannelPublishState state, ChannelId channel,
                                                      PublishOptions options, std::vector<Bytes> payloads) {
    const uint64_t hash = channel.hash();
    auto kept = subscribers_to_send(state, channel, payloads);
    if (!kept) co_return std::unexpected(std::move(kept.error()));
    const std::vector<uint64_t> subscribers = std::move(*kept);

    PublishReport report;
    report.attempted = subscribers.size();
    if (subscribers.empty()) co_return report;

    const uint64_t stream_id = publish_stream_id(hash);
    const bool reliable = options.reliability == Reliability::Reliable;

    if (options.on_failure == OnFailure::FailFast) {
        for (uint64_t n : subscribers) {
            auto r = co_await send_to_subscriber(state.send, payloads, n, hash, stream_id, reliable);
            if (!r) {
                report.errors.push_back({n, std::move(r.error())});
                break;
            }
            ++report.delivered;
        }
        co_return report;
    }

    // Every subscriber's copy is sealed from one framing of the batch; copies leave several per
    // system call, at most max_inflight at a time, in roster order.
    auto outcomes =
        co_await fan_out_frame(state.send, payloads, subscribers, hash, stream_id, reliable, options.max_inflight);
    for (size_t i = 0; i < subscribers.size(); ++i) {
        if (i < outcomes.size() && outcomes[i]) {
            ++report.delivered;
        } else if (i < outcomes.size()) {
            report.errors.push_back({subscribers[i], std::move(outcomes[i].error())});
        } else {
            report.errors.push_back({subscribers[i], AdapterError::connection("publish: send cancelled")});
        }
    }

    if (options.on_failure == OnFailure::BestEffort && report.delivered == 0 && !report.errors.empty()) {
        const auto& first = report.errors.front();
        co_return connection_error(fmt::format("all {} peers failed (first: {:#x}: {})", report.attempted,
                                               first.node_id, first.error.to_string()));
    }
    co_return report;
}

// Not a coroutine of its own: the call hands back publish's task, so a publish of one payload costs no
// second coroutine frame.
rt::Task<Result<PublishReport, AdapterError>> publish_one(ChannelPublishState state, ChannelId channel,
                                                          PublishOptions options, Bytes payload) {
    std::vector<Bytes> payloads;
    payloads.push_back(std::move(payload));
    return publish(std::move(state), std::move(channel), options, std::move(payloads));
}

}  // namespace qel::zere::channel
