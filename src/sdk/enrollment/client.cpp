#include "sdk/enrollment/client.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "platform/net.hpp"
#include "sdk/json_call.hpp"
#include "zere/announce/loops.hpp"
#include "zere/connect/deadline.hpp"
#include "zere/connect/routed_handshake.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/peers.hpp"

namespace qel::sdk::enrollment {

std::string ZereEnrollError::to_string() const {
    switch (kind) {
        case Kind::Outcome: return outcome.to_string();
        case Kind::InvalidInvite: return fmt::format("invalid invite string: {}", invite.to_string());
        case Kind::NoDeviceIdentity: return "this mesh has no device identity to enroll (build it with an identity)";
        case Kind::Transport: return fmt::format("enrollment transport failed: {}", text);
    }
    return {};
}

namespace {
ZereEnrollError transport(std::string text, std::optional<PeerFailure> failure = std::nullopt) {
    return ZereEnrollError{ZereEnrollError::Kind::Transport, {}, {}, std::move(text), std::move(failure)};
}
// The failure of `peer` as this node holds it, as the join's error.
std::optional<ZereEnrollError> failed_peer_error(const zere::node::ZereNode& node, uint64_t peer) {
    auto record = node.peers()->peer_lives->record_of(peer);
    if (!record) return std::nullopt;
    return transport(record->text, record->value());
}
ZereEnrollError outcome_error(delegation::JoinOutcomeError e) {
    ZereEnrollError out{ZereEnrollError::Kind::Outcome};
    out.outcome = std::move(e);
    return out;
}

// One typed call with the request's bytes; the outcome turned into a chain for `device` at `root`.
rt::Task<Result<delegation::DelegationChain, ZereEnrollError>> exchange(std::shared_ptr<zere::node::ZereNode> node,
                                                                        uint64_t target, std::string_view service,
                                                                        std::vector<uint8_t> request, EntityId device,
                                                                        EntityId root,
                                                                        std::optional<uint64_t> deadline_ms) {
    TypedCallOptions options;
    if (deadline_ms) options.call.deadline_ns = deadline_in(*node, *deadline_ms);
    auto reply = co_await typed_call<std::vector<uint8_t>, std::vector<uint8_t>>(
        std::move(node), target, std::string(service), std::move(request), std::move(options));
    if (!reply) co_return std::unexpected(transport("call: " + reply.error().to_string(), reply.error().peer_failure));
    auto outcome = JoinOutcome::from_bytes(*reply);
    if (!outcome) co_return std::unexpected(outcome_error(outcome.error()));
    auto chain = outcome->into_chain(device, root);
    if (!chain) co_return std::unexpected(outcome_error(chain.error()));
    co_return std::move(*chain);
}
}  // namespace

rt::Task<Result<void, std::string>> connect_rendezvous(std::shared_ptr<zere::node::ZereNode> node,
                                                       RendezvousLocator locator) {
    auto addr = platform::SocketAddr::parse(locator.address);
    if (!addr)
        co_return std::unexpected(
            fmt::format("invalid configuration: invalid relay address: {}", addr.error().message));
    // A peer this node holds for failed is not dialled: its dial would wait out the handshake time-out.
    if (auto failed = node->peers()->peer_lives->failure_of(locator.node_id)) co_return std::unexpected(*failed);
    // A live session that this node dialled to the rendezvous under the invite's key is used as it
    // stands: dialling again would make a second one, and wait out the handshake time-out on a peer
    // that stopped answering. A session the peer dialled names no key here, so it is dialled.
    const bool has_session = node->peers()
                                 ->peers
                                 ->with(
                                     locator.node_id,
                                     [&](const zere::peers::PeerInfo& p) {
        return p.session != nullptr && p.static_key == locator.static_key;
                                     })
        .value_or(false);
    if (has_session) co_return Result<void, std::string>{};
    auto connected =
        co_await zere::connect::connect_via_with_retries(*node, *addr, locator.static_key, locator.node_id);
    if (!connected) co_return std::unexpected(fmt::format("adapter error: {}", connected.error().to_string()));
    co_return Result<void, std::string>{};
}

rt::Task<void> introduce_device_node(std::shared_ptr<zere::node::ZereNode> node, uint64_t enrolling_node) {
    // A failed announcement leaves the call to find out: it is answered if the enrolling node knows this
    // node by other means.
    if (auto announce = node->announce()) (void)co_await zere::announce::introduce_to_peer(announce, enrolling_node);
    // The answer is read only from a node whose announcement this node holds. The enrolling node greets
    // over the new session, or announces shortly after it began to serve; past the handshake time-out
    // the call goes anyway, and its answer is read if the announcement has come by then.
    const auto& peers = *node->peers();
    const auto& clock = node->clock();
    const uint64_t deadline =
        rt::NodeClock::deadline_after(clock->monotonic_ns(), node->config().handshake_timeout.to_chrono());
    // The wait is registered before the look, so a binding or a failure between the two still wakes
    // it; the binding and the node's failure of the peer each wake it once. The probe watches the
    // enrolling node meanwhile, and its failure ends the wait (the call that follows then fails at
    // once with the failure).
    peers.binding_waits->follow_failures(*peers.peer_lives);
    auto lease = peers.binding_waits->add(enrolling_node);
    auto interest = zere::peers::PeerLives::interest(peers.peer_lives, enrolling_node);
    while (!peers.peer_entity_ids->contains(enrolling_node) && !peers.peer_lives->failure_of(enrolling_node)) {
        if (clock->monotonic_ns() >= deadline) break;
        const rt::Notified next = lease->wait()->notify.notified();
        auto woken = zere::connect::until_deadline(clock, deadline, next.wait_unless_cancelled());
        if (!co_await std::move(woken)) break;  // the deadline came first
    }
}

rt::Task<Result<delegation::DelegationChain, ZereEnrollError>> enrollment_join(
    std::shared_ptr<zere::node::ZereNode> node, std::optional<zere::Identity> device, std::string invite_text,
    std::string name, std::vector<std::string> tags, std::optional<uint64_t> deadline_ms) {
    auto invite = InviteToken::parse(invite_text);
    if (!invite) {
        ZereEnrollError e{ZereEnrollError::Kind::InvalidInvite};
        e.invite = invite.error();
        co_return std::unexpected(std::move(e));
    }
    if (!device) co_return std::unexpected(ZereEnrollError{ZereEnrollError::Kind::NoDeviceIdentity});
    auto locator = parse_rendezvous(invite->rendezvous);
    if (!locator) co_return std::unexpected(transport("malformed rendezvous locator"));
    // A peer held for failed is refused with its failure as data, before and after the dial.
    if (auto failed = failed_peer_error(*node, locator->node_id)) co_return std::unexpected(std::move(*failed));
    auto connected = co_await connect_rendezvous(node, *locator);
    if (!connected) co_return std::unexpected(transport("connect: " + connected.error()));
    if (auto failed = failed_peer_error(*node, locator->node_id)) co_return std::unexpected(std::move(*failed));
    co_await introduce_device_node(node, locator->node_id);
    const JoinRequest request = JoinRequest::make(device->keypair(), *invite, std::move(name), std::move(tags));
    co_return co_await exchange(std::move(node), locator->node_id, "qel.zere.enroll", request.to_bytes(),
                                device->entity_id(), invite->root, deadline_ms);
}

rt::Task<Result<delegation::DelegationChain, ZereEnrollError>> enrollment_renew(
    std::shared_ptr<zere::node::ZereNode> node, std::optional<zere::Identity> device, std::string rendezvous,
    delegation::DelegationChain current, std::optional<uint64_t> deadline_ms) {
    if (!device) co_return std::unexpected(ZereEnrollError{ZereEnrollError::Kind::NoDeviceIdentity});
    auto locator = parse_rendezvous(rendezvous);
    if (!locator) co_return std::unexpected(transport("malformed rendezvous locator"));
    (void)co_await connect_rendezvous(node, *locator);  // a failure is left to the call below
    co_await introduce_device_node(node, locator->node_id);
    const EntityId root = current.root();
    const RenewalRequest request =
        RenewalRequest::make(device->keypair(), root, zere::unix_now_secs(), current.to_bytes());
    co_return co_await exchange(std::move(node), locator->node_id, "qel.zere.renew", request.to_bytes(),
                                device->entity_id(), root, deadline_ms);
}

std::optional<std::vector<uint8_t>> decode_hex_field(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') text.remove_prefix(2);
    if (text.size() % 2 != 0) return std::nullopt;
    auto bytes = hex_decode(text);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace qel::sdk::enrollment
