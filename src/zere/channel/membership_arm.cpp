#include "zere/channel/membership_arm.hpp"

#include "zere/folds/folds.hpp"
#include "zere/node/node.hpp"
#include "zere/subnet/component.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere::channel {

namespace {
rt::Task<void> send_ack_task(node::SubprotocolSendContext send, uint64_t peer, std::vector<uint8_t> bytes) {
    Bytes payload(std::move(bytes));
    auto task = node::send_subprotocol(std::move(send), peer, kMembershipSubprotocol, std::move(payload));
    (void)co_await std::move(task);
}
}  // namespace

void send_membership_ack(const node::SubprotocolSendContext& send, const rt::RuntimeHandle& runtime, uint64_t peer,
                         const Ack& ack) {
    // Checked here, in the handler, so that nothing is spawned for a peer that gets no answer.
    auto addr = send.peers->peers->with(peer, [](const peers::PeerInfo& p) {
        return p.session ? std::optional<SocketAddr>(peers::path_addr(p.path)) : std::nullopt;
    });
    if (!addr || !*addr) return;
    if (send.partitioned && send.partitioned->contains(**addr)) return;
    rt::spawn(runtime, send_ack_task(send, peer, encode_membership(ack))).detach();
}

void MembershipArm::handle(const node::InboundEvent& event) {
    auto msg = decode_membership(event.bytes);
    if (!msg) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const uint64_t peer = event.from_node;
    if (std::holds_alternative<Ack>(*msg)) {
        if (!admission_.channel->pending_acks->deliver(peer, std::get<Ack>(*msg)))
            ignored_acks_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // A request seen before is a resend: its first answer again, nothing decided twice.
    const uint64_t nonce = std::visit([](const auto& m) { return m.nonce; }, *msg);
    const RecentAnswers::Claim claim = answers_.claim(peer, nonce);
    if (claim.kind != RecentAnswers::Claim::Kind::Fresh) {
        repeats_.fetch_add(1, std::memory_order_relaxed);
        if (claim.earlier) send_membership_ack(send_, runtime_, peer, *claim.earlier);
        return;
    }
    const Ack ack = std::holds_alternative<Subscribe>(*msg)
                        ? admit_subscribe(admission_, peer, std::get<Subscribe>(*msg))
                        : handle_unsubscribe(admission_, peer, std::get<Unsubscribe>(*msg));
    answers_.settle(peer, ack);
    send_membership_ack(send_, runtime_, peer, ack);
}

AdmissionContext admission_context(const node::ZereNode& node, std::shared_ptr<ChannelComponent> channel) {
    AdmissionContext ctx;
    ctx.channel = std::move(channel);
    ctx.peer_subnets = node.peers()->peer_subnets;
    ctx.peer_entity_ids = node.peers()->peer_entity_ids;
    ctx.own_subnet = node.subnet()->local_subnet;
    ctx.clock = node.clock();
    ctx.capabilities = node.folds()->capability_index;
    return ctx;
}

MembershipClientContext membership_client_context(const node::ZereNode& node, const ChannelComponent& channel) {
    MembershipClientContext ctx;
    ctx.send = node::SubprotocolSendContext::from_node(node);
    ctx.acks = channel.pending_acks;
    ctx.ack_timeout = channel.settings.membership_ack_timeout;
    ctx.shutdown = node.lifecycle()->shutdown();
    return ctx;
}

std::shared_ptr<MembershipArm> install_membership_arm(const node::ZereNode& node,
                                                      std::shared_ptr<ChannelComponent> channel) {
    auto arm = std::make_shared<MembershipArm>(admission_context(node, channel),
                                               node::SubprotocolSendContext::from_node(node), node.runtime());
    node.receive()->membership.install(arm);
    return arm;
}

}  // namespace qel::zere::channel
