// A membership request survives a lost datagram: the requester sends it again under the same nonce
// while no Ack came, and the publisher answers a nonce it has seen with its first answer, deciding
// nothing twice. Three nodes on 127.0.0.1 and one manual clock (ChannelFixture); a loss is a handler
// in front of the real arm that swallows the first message of one kind.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "zere/channel/admission.hpp"
#include "zere/channel/channel_fixture.hpp"
#include "zere/channel/recent_answers.hpp"

namespace qel::zere::channel::test {
namespace {

using namespace std::chrono_literals;
using node::test::eventually;

// Swallows the first event of the given kind (0 Subscribe, 1 Unsubscribe, 2 Ack) and hands everything
// else to the arm.
class LoseFirst final : public node::SubprotocolHandler {
public:
    LoseFirst(std::shared_ptr<MembershipArm> arm, uint8_t kind) : arm_(std::move(arm)), kind_(kind) {}
    void handle(const node::InboundEvent& event) override {
        const bool match = !event.bytes.empty() && event.bytes[0] == kind_;
        if (match && !lost_.exchange(true)) return;
        arm_->handle(event);
    }
    bool lost() const { return lost_.load(); }

private:
    std::shared_ptr<MembershipArm> arm_;
    uint8_t kind_;
    std::atomic<bool> lost_{false};
};

class MembershipResend : public ChannelFixture {
protected:
    void SetUp() override {
        ChannelFixture::SetUp();
        a->channel()->registry->insert(ChannelConfig(ChannelId::parse("news/open").value()));
        arm_a = arm(a);
        arm_b = arm(b);
        ASSERT_TRUE(arm_a && arm_b);
    }
    static std::string text(const Result<void, AdapterError>& r) { return r ? "ok" : r.error().to_string(); }

    // Sends a membership message from `from` to A as a requester's resend would.
    void send_raw(const Node& from, const MembershipMsg& msg) {
        auto sent = rt::block_on(rt_->handle(),
                                 node::send_subprotocol(node::SubprotocolSendContext::from_node(*from), a->node_id(),
                                                        kMembershipSubprotocol, Bytes(encode_membership(msg))));
        ASSERT_TRUE(sent && *sent);
    }

    std::shared_ptr<MembershipArm> arm_a, arm_b;
};

TEST_F(MembershipResend, ASubscribeWhoseFirstDatagramOrAckIsLostIsAcceptedOnce) {
    const struct {
        const char* name;
        bool at_publisher;  // the Subscribe is lost on its way to A, else A's Ack on its way to B
        uint64_t repeats;   // requests A saw again
    } cases[] = {{"subscribe lost", true, 0}, {"ack lost", false, 1}};
    const auto open = ChannelId::parse("news/open").value();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lose = std::make_shared<LoseFirst>(c.at_publisher ? arm_a : arm_b, c.at_publisher ? 0 : 2);
        (void)(c.at_publisher ? a : b)->receive()->membership.install(lose);
        const uint64_t repeats_before = arm_a->repeats();

        auto pending = rt::spawn(
            rt_->handle(),
            request_membership_async(client(b), a->node_id(),
                                     SubscribeRequest{ChannelName::make("news/open").value(), {}, std::nullopt}));
        ASSERT_TRUE(eventually([&] { return lose->lost(); }));
        // The resend interval passes on the node clock, in steps up to past the ack time-out.
        const auto finished = [&] { return pending.is_finished(); };
        for (int step = 0; step < 24 && !eventually(finished, 300ms); ++step) clock->advance(250ms);
        auto r = pending.join_blocking();
        ASSERT_TRUE(r);
        EXPECT_EQ(text(*r), "ok");
        EXPECT_EQ(a->channel()->roster->members(open), (std::vector<uint64_t>{b->node_id()}));
        EXPECT_EQ(a->channel()->roster->channel_count(b->node_id()), 1u);
        EXPECT_EQ(arm_a->repeats() - repeats_before, c.repeats);
        EXPECT_EQ(b->channel()->pending_acks->size(), 0u);

        (void)(c.at_publisher ? a : b)->receive()->membership.install(c.at_publisher ? arm_a : arm_b);
        ASSERT_EQ(text(unsubscribe(b, "news/open")), "ok");
    }
}

TEST_F(MembershipResend, ARepeatedNonceIsAnsweredAsBeforeAndChangesNothing) {
    const auto open = ChannelId::parse("news/open").value();
    const auto name = ChannelName::make("news/open").value();
    const uint64_t acks_at_b = arm_b->ignored_acks();  // B waits for none of these: each Ack is ignored there

    // A Subscribe twice: one member, one delivery a publish.
    send_raw(b, Subscribe{name, 0x1111, {}, std::nullopt});
    send_raw(b, Subscribe{name, 0x1111, {}, std::nullopt});
    ASSERT_TRUE(eventually([&] { return arm_b->ignored_acks() == acks_at_b + 2; }));
    EXPECT_EQ(arm_a->repeats(), 1u);
    EXPECT_EQ(a->channel()->roster->members(open), (std::vector<uint64_t>{b->node_id()}));
    EXPECT_EQ(a->channel()->roster->channel_count(b->node_id()), 1u);

    // An Unsubscribe twice, then the first Subscribe once more (a resend that came late): B stays out.
    send_raw(b, Unsubscribe{name, 0x2222});
    send_raw(b, Unsubscribe{name, 0x2222});
    send_raw(b, Subscribe{name, 0x1111, {}, std::nullopt});
    ASSERT_TRUE(eventually([&] { return arm_b->ignored_acks() == acks_at_b + 5; }));
    EXPECT_EQ(arm_a->repeats(), 3u);
    EXPECT_FALSE(a->channel()->roster->is_subscribed(b->node_id(), open));
    EXPECT_FALSE(a->channel()->guard->has_exact(b->node_id(), open.hash()));
    EXPECT_TRUE(a->channel()->roster->members(open).empty());

    // A refused Subscribe three times is one strike, and each copy is refused the same way.
    const uint64_t acks_at_c = arm(c)->ignored_acks();
    for (int i = 0; i < 3; ++i) send_raw(c, Subscribe{ChannelName::make("nowhere").value(), 0x3333, {}, std::nullopt});
    ASSERT_TRUE(eventually([&] { return arm(c)->ignored_acks() == acks_at_c + 3; }));
    ASSERT_TRUE(a->channel()->penalties->get(c->node_id()).has_value());
    EXPECT_EQ(a->channel()->penalties->get(c->node_id())->strikes, 1);
    // A new nonce is a new request: decided afresh.
    EXPECT_EQ(text(subscribe(b, "news/open")), "ok");
    EXPECT_TRUE(a->channel()->roster->is_subscribed(b->node_id(), open));
}

TEST(RecentAnswersTable, HoldsTheLastNoncesOfEachPeerAndAtMostItsPeerCap) {
    RecentAnswers t;
    using Kind = RecentAnswers::Claim::Kind;
    // A nonce being decided is dropped when it comes again; once answered it is answered as before.
    EXPECT_EQ(t.claim(1, 100).kind, Kind::Fresh);
    EXPECT_EQ(t.claim(1, 100).kind, Kind::Deciding);
    t.settle(1, Ack{100, false, AckReason::UnknownChannel});
    t.settle(1, Ack{100, true, std::nullopt});  // the first answer holds
    auto again = t.claim(1, 100);
    ASSERT_EQ(again.kind, Kind::Answered);
    EXPECT_FALSE(again.earlier->accepted);
    EXPECT_EQ(again.earlier->reason, AckReason::UnknownChannel);
    EXPECT_EQ(t.claim(2, 100).kind, Kind::Fresh);  // nonces are the peer's own

    // The oldest nonce of a peer goes first.
    for (uint64_t n = 1; n <= RecentAnswers::kPerPeer; ++n) {
        EXPECT_EQ(t.claim(1, 100 + n).kind, Kind::Fresh);
        t.settle(1, Ack{100 + n, true, std::nullopt});
    }
    EXPECT_EQ(t.answers_of(1), RecentAnswers::kPerPeer);
    EXPECT_EQ(t.claim(1, 100).kind, Kind::Fresh);  // forgotten: decided again

    // Peers beyond the cap push out the one answered longest ago.
    for (uint64_t p = 10; t.peers() < RecentAnswers::kPeers; ++p) t.settle(p, Ack{1, true, std::nullopt});
    t.settle(1, Ack{100, true, std::nullopt});  // peer 1 is touched last but one
    t.settle(999'999, Ack{1, true, std::nullopt});
    EXPECT_EQ(t.peers(), RecentAnswers::kPeers);
    EXPECT_EQ(t.answers_of(2), 0u);  // peer 2 was the oldest
    EXPECT_EQ(t.answers_of(1), RecentAnswers::kPerPeer);
}

}  // namespace
}  // namespace qel::zere::channel::test
