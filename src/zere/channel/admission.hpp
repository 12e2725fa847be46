#pragma once
// Subscriber admission: the publisher's decision on a Subscribe, and its handling of an Unsubscribe.
//
// The checks, in order; the first that decides gives the answer:
//   1 strikes: a peer inside its penalty window gets RateLimited;
//   2 channel limit: TooManyChannels at `max_channels_per_peer` (a channel the peer holds is exempt);
//   3 no registry: the open-channel mode decides (0 admits and raises the open-admission flag, 1
//     admits, anything else refuses) and the remaining checks are skipped;
//   4 configuration: exact name, else the longest prefix; none is UnknownChannel;
//   5 visibility against the peer's subnet (counted by the subnet gateway when there is one);
//   6 owner-bound prefix entries: the rest of the name must be the peer's origin hash in 16 lower-case
//     hexadecimal digits, which needs the peer's bound entity id;
//   7 token prerequisites: a channel that enforces tokens needs the node's verification context; a
//     token field that does not decode (count 1-8, 169 bytes per link) counts as no token;
//   8 the decision proper: the open fast path, an unknown entity, queue groups (closed, or by a token
//     for the group's own hash XXH3-64("C#Q")), and otherwise the channel's token and capability rules;
//   9 a chain that admitted (or came along with) a subscription is cached under (peer, channel hash)
//     with the hash it was checked against;
//  10 admission: guard, roster (re-subscribing moves the peer between plain and groups), strikes
//     cleared.
// Only Unauthorized and UnknownChannel strike. Capability filters fail closed until the capability
// layer provides its tag matcher.

#include <cstdint>
#include <memory>
#include <string_view>

#include "zere/channel/channel_component.hpp"
#include "zere/channel/membership_msg.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/peers/peers.hpp"

namespace qel::rt {
class NodeClock;
}

namespace qel::zere::channel {

struct AdmissionContext {
    std::shared_ptr<ChannelComponent> channel;
    std::shared_ptr<const peers::PeerSubnetMap> peer_subnets;
    std::shared_ptr<const peers::PeerEntityMap> peer_entity_ids;
    SubnetId own_subnet = 0;
    std::shared_ptr<rt::NodeClock> clock;
    // The capability index, where a subscriber's announced tags are looked up for `subscribe_caps`;
    // without it a configured filter sees an empty tag set.
    std::shared_ptr<folds::CapabilityFold> capabilities;
};

// XXH3-64 of "<channel>#<group>": the hash a group token must be issued for.
uint64_t queue_group_channel_hash(std::string_view channel, std::string_view group) noexcept;

// Decides a Subscribe from `peer` and updates guard, roster, token cache and strikes; the Ack to send.
Ack admit_subscribe(const AdmissionContext& ctx, uint64_t peer, const Subscribe& request);
// Revokes, drops the cached chain and leaves the roster; always accepted.
Ack handle_unsubscribe(const AdmissionContext& ctx, uint64_t peer, const Unsubscribe& request);

}  // namespace qel::zere::channel
