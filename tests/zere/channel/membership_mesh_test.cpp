// Subscribing across three nodes on 127.0.0.1 (publisher A, subscribers B and C, one manual clock):
// an open and a token channel with a real delegated chain, the refusal texts, strikes and the penalty
// window, the ack time-out counted from the end of the send, and Acks from the wrong node.

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "zere/channel/admission.hpp"
#include "zere/channel/channel_fixture.hpp"
#include "zere/channel/token_chain.hpp"
#include "zere/support/seeds.hpp"

namespace qel::zere::channel::test {
namespace {

using namespace std::chrono_literals;
using node::test::eventually;

using node::test::seeded_keypair;

class MembershipMesh : public ChannelFixture {
protected:
    void register_channels() {
        auto& reg = *a->channel()->registry;
        reg.insert(ChannelConfig(ChannelId::parse("news/open").value()));
        ChannelConfig secure(ChannelId::parse("news/secure").value());
        secure.require_token = true;
        secure.token_roots = {root.entity_id()};
        reg.insert(secure);
    }
    std::vector<uint8_t> chain_for_b() {
        auto chain = build_token_chain(clock->wall_secs(), root, &inter, b->identity().entity_id(), scope::subscribe,
                                       ChannelId::parse("news/secure").value().hash(), 3600);
        EXPECT_TRUE(chain.has_value());
        return chain ? chain->to_bytes().value_or(std::vector<uint8_t>{}) : std::vector<uint8_t>{};
    }
    static std::string text(const Result<void, AdapterError>& r) { return r ? "ok" : r.error().to_string(); }
    // The refusal's reason as the error carries it (none for an accepted request or any other error).
    static std::optional<MembershipRefusal> refusal(const Result<void, AdapterError>& r) {
        return r ? std::nullopt : r.error().membership_refusal;
    }

    EntityKeypair root = seeded_keypair(0x51), inter = seeded_keypair(0x52);
};

TEST_F(MembershipMesh, OpenAndTokenChannelsAdmitBAndRefuseCWithTheirReasons) {
    register_channels();
    const auto open = ChannelId::parse("news/open").value();
    const auto secure = ChannelId::parse("news/secure").value();

    EXPECT_EQ(text(subscribe(b, "news/open")), "ok");
    EXPECT_EQ(text(subscribe(b, "news/secure", chain_for_b())), "ok");
    const auto& ch = *a->channel();
    EXPECT_TRUE(ch.roster->is_subscribed(b->node_id(), open));
    EXPECT_TRUE(ch.roster->is_subscribed(b->node_id(), secure));
    EXPECT_TRUE(ch.guard->has_exact(b->node_id(), secure.hash()));
    ASSERT_NE(ch.subscriber_tokens->get(b->node_id(), secure.hash()), nullptr);

    // B's own chain names B as subject: worthless in C's hands. Each refusal carries its reason as data
    // beside the text.
    const struct {
        Result<void, AdapterError> r;
        std::string text;
        MembershipRefusal reason;
    } refusals[] = {
        {subscribe(c, "news/secure"), "Some(Unauthorized)", MembershipRefusal::Unauthorized},
        {subscribe(c, "news/secure", chain_for_b()), "Some(Unauthorized)", MembershipRefusal::Unauthorized},
        {subscribe(c, "news/unregistered"), "Some(UnknownChannel)", MembershipRefusal::UnknownChannel},
    };
    for (const auto& [r, reason_text, reason] : refusals) {
        EXPECT_EQ(text(r), "connection error: membership request rejected: " + reason_text);
        EXPECT_EQ(refusal(r), reason) << reason_text;
        EXPECT_TRUE(!r && r.error().is_connection());
    }
    EXPECT_EQ(ch.roster->members(secure), (std::vector<uint64_t>{b->node_id()}));

    // Unsubscribe drops membership, guard and cached chain.
    EXPECT_EQ(text(unsubscribe(b, "news/secure")), "ok");
    EXPECT_FALSE(ch.roster->is_subscribed(b->node_id(), secure));
    EXPECT_FALSE(ch.guard->has_exact(b->node_id(), secure.hash()));
    EXPECT_EQ(ch.subscriber_tokens->get(b->node_id(), secure.hash()), nullptr);
    EXPECT_EQ(b->channel()->pending_acks->size(), 0u);

    // Subscribing with one token sends a 170-byte field; a lone R -> B grant verifies.
    auto grant = PermissionToken::issue_at(clock->wall_secs(), root, 0, b->identity().entity_id(), scope::subscribe,
                                           secure.hash(), 3600, 0);
    ASSERT_TRUE(grant);
    auto r = rt::block_on(
        rt_->handle(),
        subscribe_channel_with_token(client(b), a->node_id(), ChannelName::make("news/secure").value(), *grant));
    ASSERT_TRUE(r);
    EXPECT_EQ(text(*r), "ok");
    EXPECT_EQ(ch.subscriber_tokens->get(b->node_id(), secure.hash())->chain.tokens.size(), 1u);
}

TEST_F(MembershipMesh, SixteenStrikesOpenAThirtySecondPenaltyThenCIsJudgedAfresh) {
    register_channels();
    const std::string unknown = "connection error: membership request rejected: Some(UnknownChannel)";
    const std::string limited = "connection error: membership request rejected: Some(RateLimited)";
    for (int i = 0; i < 16; ++i) ASSERT_EQ(text(subscribe(c, "nowhere")), unknown) << i;
    const auto limited_once = subscribe(c, "news/open");  // a valid channel, no further check
    EXPECT_EQ(text(limited_once), limited);
    EXPECT_EQ(refusal(limited_once), MembershipRefusal::RateLimited);
    clock->advance(29s);
    EXPECT_EQ(text(subscribe(c, "news/open")), limited);
    clock->advance(1s);
    EXPECT_EQ(text(subscribe(c, "nowhere")), unknown);  // judged afresh: a new first strike
    EXPECT_EQ(a->channel()->penalties->get(c->node_id())->strikes, 1);
    EXPECT_EQ(text(subscribe(c, "news/open")), "ok");
    EXPECT_FALSE(a->channel()->penalties->get(c->node_id()).has_value());
    // B was never touched by C's penalty.
    EXPECT_EQ(text(subscribe(b, "news/open")), "ok");
}

TEST_F(MembershipMesh, SilentPublisherTimesOutFiveSecondsAfterTheSend) {
    (void)a->receive()->membership.install(nullptr);  // A hears nothing on 0x0A00
    const size_t sleepers = clock->sleepers();
    auto pending =
        rt::spawn(rt_->handle(),
                  request_membership_async(client(b), a->node_id(),
                                           SubscribeRequest{ChannelName::make("quiet").value(), {}, std::nullopt}));
    ASSERT_TRUE(eventually([&] { return b->channel()->pending_acks->size() == 1; }));
    ASSERT_TRUE(clock->wait_for_sleepers(sleepers + 1, qel::test::kEventuallyBound));
    clock->advance(4999ms);
    EXPECT_EQ(b->channel()->pending_acks->size(), 1u);
    clock->advance(1ms);
    // Bounded: should the sleeper counted above have been another task's, the deadline was taken
    // later and one more period ends the wait.
    for (int i = 0; i < 3 && !eventually([&] { return pending.is_finished(); }, 1000ms); ++i) clock->advance(5s);
    auto r = pending.join_blocking();
    ASSERT_TRUE(r);
    EXPECT_EQ(text(*r), "connection error: membership ack timeout (5s) for channel quiet");
    EXPECT_EQ(b->channel()->pending_acks->size(), 0u);

    // No session at all: refused at once, nothing pending.
    auto none = rt::block_on(
        rt_->handle(), request_membership_async(client(b), 0x1234, UnsubscribeRequest{ChannelName::make("x").value()}));
    ASSERT_TRUE(none);
    EXPECT_EQ(text(*none), "connection error: no session to publisher 0x1234");
    // A group name that the writer would have to cut is refused before anything is sent.
    auto long_group = subscribe(b, "x", {}, std::string(256, 'g'));
    EXPECT_EQ(text(long_group), "connection error: queue group name too long (256 > 255)");
    EXPECT_EQ(b->channel()->pending_acks->size(), 0u);
}

TEST_F(MembershipMesh, AnAckFromAnotherNodeLeavesTheRequestWaitingForThePublisher) {
    (void)a->receive()->membership.install(nullptr);
    auto pending =
        rt::spawn(rt_->handle(),
                  request_membership_async(client(b), a->node_id(),
                                           SubscribeRequest{ChannelName::make("news/open").value(), {}, std::nullopt}));
    ASSERT_TRUE(eventually([&] { return b->channel()->pending_acks->size() == 1; }));
    auto nonces = b->channel()->pending_acks->nonces();
    ASSERT_EQ(nonces.size(), 1u);
    // C learns the nonce and answers first, accepted: B ignores it.
    const auto send_c = node::SubprotocolSendContext::from_node(*c);
    send_membership_ack(send_c, rt_->handle(), b->node_id(), Ack{nonces[0], true, std::nullopt});
    ASSERT_TRUE(eventually([&] { return ignored_acks(b) == 1; }));
    EXPECT_TRUE(b->channel()->pending_acks->contains(nonces[0]));
    // A refuses with the right nonce: that answer ends the request.
    send_membership_ack(node::SubprotocolSendContext::from_node(*a), rt_->handle(), b->node_id(),
                        Ack{nonces[0], false, std::nullopt});
    auto r = pending.join_blocking();
    ASSERT_TRUE(r);
    EXPECT_EQ(text(*r), "connection error: membership request rejected: None");
    EXPECT_EQ(refusal(*r), MembershipRefusal::None);
    // A late Ack for a nonce no longer pending is ignored too.
    send_membership_ack(node::SubprotocolSendContext::from_node(*a), rt_->handle(), b->node_id(),
                        Ack{nonces[0], true, std::nullopt});
    ASSERT_TRUE(eventually([&] { return ignored_acks(b) == 2; }));
}

TEST_F(MembershipMesh, RebindReplayReportsAFailedBindingAndGoesOn) {
    register_channels();
    std::vector<ChannelBinding> bindings;
    bindings.push_back({0xdead, ChannelName::make("news/open").value(), std::nullopt});  // no session
    bindings.push_back(
        {a->node_id(), ChannelName::make("news/open").value(), std::vector<uint8_t>(168, 1)});  // no token
    bindings.push_back(
        {a->node_id(), ChannelName::make("news/secure").value(), std::vector<uint8_t>(170, 1)});  // no token
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(rt::block_on(rt_->handle(), replay_channel_rebinds(client(b), 0x42, std::move(bindings))));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "channel re-bind replay failed: daemon=0x42 channel=news/open publisher=0xdead error=connection error: "
              "no session to publisher 0xdead\n"
              "channel re-bind replay failed: daemon=0x42 channel=news/secure publisher=" +
                  fmt::format("{:#x}", a->node_id()) +
                  " error=connection error: membership request rejected: Some(Unauthorized)\n");
    EXPECT_TRUE(a->channel()->roster->is_subscribed(b->node_id(), ChannelId::parse("news/open").value()));
}

}  // namespace
}  // namespace qel::zere::channel::test
