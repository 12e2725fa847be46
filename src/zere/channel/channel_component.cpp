#include "zere/channel/channel_component.hpp"

#include "runtime/node_clock.hpp"

namespace qel::zere::channel {

std::shared_ptr<ChannelComponent> build_channel(ChannelSettings settings, std::shared_ptr<rt::NodeClock> clock) {
    auto c = std::make_shared<ChannelComponent>();
    c->settings = settings;
    c->roster = std::make_shared<ChannelRoster>();
    if (settings.with_registry) c->registry = std::make_shared<ChannelConfigRegistry>();
    if (settings.with_subnet_gateway) c->exports = std::make_shared<SubnetExportTable>();
    c->guard = std::make_shared<AuthGuard>();
    c->subscriber_tokens = std::make_shared<SubscriberTokenCache>();
    if (settings.with_token_context) c->token_cache = std::make_shared<TokenCache>();
    c->penalties = std::make_shared<PenaltyTable>(settings.penalties, std::move(clock));
    c->pending_acks = std::make_shared<MembershipAcks>();
    c->open_admission_flag = std::make_shared<std::atomic<bool>>(false);
    c->handlers = std::make_shared<ChannelHandlerTable>();
    c->token_chains = std::make_shared<TokenChainsByChannel>();
    return c;
}

}  // namespace qel::zere::channel
