#include "zere/node/channels.hpp"

namespace qel::zere::node {

bool ChannelRoster::add(uint64_t channel, uint64_t node) {
    const bool added = by_channel_.update_or_insert(channel, [] { return NodeSet{}; },
                                                    [&](NodeSet& s) { return s.insert(node).second; });
    by_node_.update_or_insert(node, [] { return NodeSet{}; }, [&](NodeSet& s) { s.insert(channel); });
    return added;
}

ChannelRoster::NodeSet ChannelRoster::subscribers(uint64_t channel) const {
    return by_channel_.get(channel).value_or(NodeSet{});
}

std::vector<uint64_t> ChannelRoster::remove_peer(uint64_t node) {
    auto channels = by_node_.erase(node);
    if (!channels) return {};
    std::vector<uint64_t> left(channels->begin(), channels->end());
    for (uint64_t ch : left) {
        by_channel_.with_mut(ch, [&](NodeSet& s) { s.erase(node); });
    }
    return left;
}

std::shared_ptr<ChannelsComponent> build_channels() {
    auto c = std::make_shared<ChannelsComponent>();
    c->channel_roster = std::make_shared<ChannelRoster>();
    return c;
}

void build_channel_guards(ChannelsComponent& channels) {
    channels.auth_guard = std::make_shared<AuthGuard>();
    channels.membership_admission_flag = std::make_shared<std::atomic<bool>>(false);
    channels.membership_penalties = make_node_map<uint64_t, MembershipPenalty>();
}

}  // namespace qel::zere::node
