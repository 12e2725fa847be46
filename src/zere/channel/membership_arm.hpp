#pragma once
// The 0x0A00 arm of the dispatcher: each event of a membership packet is decoded on its own (one that
// does not decode is dropped without an answer, the others are still handled); a Subscribe goes to
// admission, an Unsubscribe is handled at once, both are answered with an Ack; an Ack completes the
// node's own pending request when it comes from the publisher that request went to. A Subscribe or
// Unsubscribe under a nonce the peer used lately is a resend and gets the first answer again, decided
// once (RecentAnswers).

#include <cstdint>
#include <memory>

#include "runtime/runtime.hpp"
#include "zere/channel/admission.hpp"
#include "zere/channel/membership_client.hpp"
#include "zere/channel/recent_answers.hpp"
#include "zere/node/tables.hpp"
#include "zere/peers/subprotocol_send.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::zere::channel {

// Sends one Ack to `peer` from a task of its own. Nothing is sent when the peer has no session or its
// address is suppressed. The send is bounded by the datagram deadline (5 s) so a stuck socket cannot
// hold the task forever; its outcome is not reported.
void send_membership_ack(const node::SubprotocolSendContext& send, const rt::RuntimeHandle& runtime, uint64_t peer,
                         const Ack& ack);

class MembershipArm final : public node::SubprotocolHandler {
public:
    MembershipArm(AdmissionContext admission, node::SubprotocolSendContext send, rt::RuntimeHandle runtime)
        : admission_(std::move(admission)), send_(std::move(send)), runtime_(std::move(runtime)) {}

    void handle(const node::InboundEvent& event) override;

    // Events that did not decode.
    uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
    // Acks that matched no pending request of their sender (unknown nonce, or another publisher's).
    uint64_t ignored_acks() const noexcept { return ignored_acks_.load(std::memory_order_relaxed); }
    // Requests that repeated a nonce the peer had used lately (answered as before, or dropped while
    // the first was still being decided).
    uint64_t repeats() const noexcept { return repeats_.load(std::memory_order_relaxed); }
    const RecentAnswers& answers() const noexcept { return answers_; }

private:
    AdmissionContext admission_;
    node::SubprotocolSendContext send_;
    rt::RuntimeHandle runtime_;
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> ignored_acks_{0};
    std::atomic<uint64_t> repeats_{0};
    RecentAnswers answers_;
};

// What the node's channel part needs from the node to admit and request: built from a node.
AdmissionContext admission_context(const node::ZereNode& node, std::shared_ptr<ChannelComponent> channel);
MembershipClientContext membership_client_context(const node::ZereNode& node, const ChannelComponent& channel);
// Installs the 0x0A00 arm on the node's receive path; returns the arm.
std::shared_ptr<MembershipArm> install_membership_arm(const node::ZereNode& node,
                                                      std::shared_ptr<ChannelComponent> channel);

}  // namespace qel::zere::channel
