// The reply subscription and the service channel records: names, the cache, membership attempts with
// their pauses and re-announcements, the registry's cap and the session check.

#include <gtest/gtest.h>

#include "base/xxh3.hpp"
#include "client_support.hpp"
#include "zere/rpc/client/channels.hpp"
#include "zere/rpc/client/reply_subscription.hpp"

namespace qel::zere::rpc::test {
namespace {

using channel::AckReason;

TEST(ServiceChannels, NamesHashesAndLengthLimits) {
    auto rec = build_service_channels(0xff, kTarget, "echo");
    ASSERT_TRUE(rec);
    EXPECT_EQ(*(*rec)->request_name, "echo.requests");
    EXPECT_EQ(*(*rec)->reply_name, "echo.replies.00000000000000ff");
    EXPECT_EQ((*rec)->request_hash, xxh3_64(std::string_view("echo.requests")));
    EXPECT_EQ((*rec)->request_stream_id, (*rec)->request_hash | (1ULL << 48));
    EXPECT_EQ((*rec)->reply_hash, xxh3_64(std::string_view("echo.replies.00000000000000ff")));

    EXPECT_TRUE(build_service_channels(1, kTarget, std::string(230, 's')));  // reply name of 255 bytes
    auto too_long_reply = build_service_channels(1, kTarget, std::string(231, 's'));
    ASSERT_FALSE(too_long_reply);
    EXPECT_TRUE(too_long_reply.error().message.starts_with("invalid reply channel name: "))
        << too_long_reply.error().message;
    auto too_long = build_service_channels(1, kTarget, std::string(247, 's'));
    ASSERT_FALSE(too_long);
    EXPECT_TRUE(too_long.error().message.starts_with("invalid service name: "));
    EXPECT_EQ(too_long.error().target, kTarget);
}

TEST(ServiceChannels, CacheHoldsAt256ServicesAndStillServesTheRest) {
    ServiceChannelCache cache;
    for (int i = 0; i < 257; ++i) {
        auto r = cache.get(0xff, kTarget, "svc" + std::to_string(i));
        ASSERT_TRUE(r);
        EXPECT_EQ(*(*r)->request_name, "svc" + std::to_string(i) + ".requests");
    }
    EXPECT_EQ(cache.size(), 256u);
    auto a = cache.get(0xff, kTarget, "svc1");
    auto b = cache.get(0xff, kTarget, "svc1");
    EXPECT_EQ(a->get(), b->get());  // cached: one record
}

class ReplySubscription : public ::testing::Test {
protected:
    rt::Task<Result<void, RpcError>> subscribe(std::string service, uint64_t target = kTarget) {
        auto ch = *build_service_channels(kOwnOrigin, target, service);
        return ensure_reply_subscription(h.tables, h.core->ports, h.clock, target, std::move(service), ch->reply_name,
                                         ch->reply_hash);
    }
    Result<void, RpcError> run(std::string service, uint64_t target = kTarget) {
        auto r = rt::block_on(h.runtime->handle(), subscribe(std::move(service), target));
        EXPECT_TRUE(r);
        return r ? std::move(*r) : Result<void, RpcError>(std::unexpected(RpcError::cancelled()));
    }
    // Runs a subscription whose attempts pause on the manual clock: advances it as each pause begins.
    Result<void, RpcError> run_with_pauses(std::string service, int pauses) {
        auto task = rt::spawn(h.runtime->handle(), subscribe(std::move(service)));
        for (int i = 0; i < pauses; ++i) {
            // Pause i follows exchange i + 1; a woken sleeper leaves the clock's list only when it runs
            // again, so the count of exchanges tells this pause's sleeper from the previous one.
            EXPECT_TRUE(eventually([&] {
                std::lock_guard lock(h.membership->mu);
                return h.membership->calls >= static_cast<size_t>(i + 1) && h.clock->sleepers() >= 1;
            }));
            h.clock->advance(std::chrono::milliseconds(8 * (i + 1)));
        }
        auto r = task.join_blocking();
        EXPECT_TRUE(r);
        return r ? std::move(*r) : Result<void, RpcError>(std::unexpected(RpcError::cancelled()));
    }

    ClientHarness h;
};

TEST_F(ReplySubscription, KnownPairsSkipTheExchange) {
    ASSERT_TRUE(run("echo"));
    ASSERT_TRUE(run("echo"));
    EXPECT_EQ(h.membership->calls, 1u);
    EXPECT_EQ(h.tables->subscriptions.size(), 1u);
    ASSERT_TRUE(run("echo", kTarget + 1));  // another target: a new exchange
    EXPECT_EQ(h.membership->calls, 2u);
}

TEST_F(ReplySubscription, UnauthorizedOnceReannouncesPausesAndSucceeds) {
    h.membership->script = {rejected(AckReason::Unauthorized)};
    const uint64_t t0 = h.clock->monotonic_ns();
    ASSERT_TRUE(run_with_pauses("echo", 1));
    EXPECT_EQ(h.membership->calls, 2u);
    EXPECT_EQ(h.membership->reannounces, 1u);
    EXPECT_EQ(h.clock->monotonic_ns() - t0, 8'000'000u);
}

TEST_F(ReplySubscription, ThreeUnauthorizedRejectionsFail) {
    h.membership->script = {rejected(AckReason::Unauthorized), rejected(AckReason::Unauthorized),
                            rejected(AckReason::Unauthorized)};
    const uint64_t t0 = h.clock->monotonic_ns();
    auto r = run_with_pauses("echo", 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(h.clock->monotonic_ns() - t0, 24'000'000u);  // 8 ms then 16 ms
    EXPECT_EQ(h.membership->calls, 3u);
    EXPECT_EQ(h.membership->reannounces, 1u);  // the target stays in the set after a successful one
    EXPECT_EQ(r.error().to_string(),
              "no route to target 0x7777: reply-channel subscribe rejected by 0x7777 (connection error: membership "
              "request rejected: Some(Unauthorized)). The reply channel is bound to this node's announced identity; "
              "if this persists, the target has not pinned our EntityId (no signature-verified direct capability "
              "announcement has been received from us).");
    EXPECT_EQ(h.tables->subscriptions.size(), 0u);
}

// Every other refusal fails at once, with the text of what it means: a reply channel the target does
// not know is a service it does not serve; a rate limit or a full channel table says so.
TEST_F(ReplySubscription, OtherRefusalsFailAtOnce) {
    const struct {
        AckReason reason;
        const char* text;
    } cases[] = {
        {AckReason::UnknownChannel, "the peer does not serve `echo`: 0x7777 refused the call's reply channel"},
        {AckReason::RateLimited, "0x7777 rate limited this node's channel subscriptions (RateLimited)"},
        {AckReason::TooManyChannels, "(TooManyChannels); the call to `echo` was not sent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const uint64_t calls = h.membership->calls;
        h.membership->script.push_back(rejected(c.reason));  // answers are taken by attempt number
        auto r = run("echo");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, RpcError::Kind::NoRoute);
        EXPECT_NE(r.error().message.find(c.text), std::string::npos) << r.error().message;
        EXPECT_EQ(r.error().message.find("pinned our EntityId"), std::string::npos) << r.error().message;
        EXPECT_EQ(h.membership->calls, calls + 1);
        EXPECT_EQ(h.membership->reannounces, 0u);
    }

    h.membership->script.push_back(std::unexpected(AdapterError::connection("no session to publisher 0x7777")));
    auto r2 = run("echo");
    ASSERT_FALSE(r2);
    EXPECT_NE(r2.error().message.find("(connection error: no session to publisher 0x7777)"), std::string::npos);
}

// A session replaced while the subscribe ran (a relayed pair moving to a direct path): the subscribe
// goes again on the new session, and the call goes on; one replaced at every exchange fails after three
// with the pair withdrawn, and the next call subscribes again.
TEST_F(ReplySubscription, ASubscribeOvertakenByANewSessionGoesAgainOnIt) {
    h.membership->after_exchange = [m = h.membership.get()] {
        if (m->calls == 1) m->marker += 1;
    };
    ASSERT_TRUE(run("echo"));
    EXPECT_EQ(h.membership->calls, 2u);
    ASSERT_TRUE(run("echo"));  // held under the new session
    EXPECT_EQ(h.membership->calls, 2u);

    h.membership->marker += 1;
    h.membership->after_exchange = [m = h.membership.get()] { m->marker += 1; };
    auto r = run("echo");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "session with 0x7777 failed while subscribing to the reply channel; the target dropped our roster "
              "entry, so the subscribe did not survive. Retry \u2014 the next call re-subscribes.");
    EXPECT_EQ(h.membership->calls, 5u);
    EXPECT_EQ(h.tables->subscriptions.size(), 0u);
    h.membership->after_exchange = nullptr;
    ASSERT_TRUE(run("echo"));  // the next call subscribes again
    EXPECT_EQ(h.membership->calls, 6u);
}

// A pair stored under a session that has since been replaced no longer counts: the target may have
// failed this node meanwhile and dropped its roster place, which the new session does not bring back,
// so the next call subscribes again (in the pair's own place, even with the registry at its cap).
TEST_F(ReplySubscription, APairOfAReplacedSessionIsSubscribedAgain) {
    ASSERT_TRUE(run("echo"));
    h.membership->marker += 1;  // the session with the target was replaced
    ASSERT_TRUE(run("echo"));
    EXPECT_EQ(h.membership->calls, 2u);
    ASSERT_TRUE(run("echo"));  // known again under the new session
    EXPECT_EQ(h.membership->calls, 2u);

    for (uint64_t t = 1; h.tables->subscriptions.size() < ReplySubscriptionRegistry::kCapacity; ++t)
        h.tables->subscriptions.insert(t, xxh3_64(std::string_view("echo")), "echo", h.membership->marker);
    h.membership->marker += 1;
    ASSERT_TRUE(run("echo"));
    EXPECT_EQ(h.membership->calls, 3u);
    EXPECT_EQ(h.tables->subscriptions.size(), ReplySubscriptionRegistry::kCapacity);
}

TEST_F(ReplySubscription, RegistryCapRefusesNewPairsOnly) {
    for (uint64_t t = 1; t <= ReplySubscriptionRegistry::kCapacity; ++t)
        h.tables->subscriptions.insert(t, xxh3_64(std::string_view("echo")), "echo", 5);
    ASSERT_TRUE(run("echo", 3));  // registered pair
    auto r = run("echo", kTarget);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "reply-subscription registry at cap (1024 entries); refusing new (target=0x7777, service=echo). Caller "
              "should reuse an existing target+service pair or shrink the active set.");
    EXPECT_EQ(h.membership->calls, 0u);
}

TEST(ReannounceBudget, EightClaimsPerTenSecondsAndReleases) {
    ReannounceState s(0);
    for (uint64_t t = 1; t <= 8; ++t) EXPECT_TRUE(s.claim(t, 1'000));
    EXPECT_FALSE(s.claim(9, 2'000));  // ninth within the window
    EXPECT_FALSE(s.claim(1, 2'000));  // already holds a slot
    s.release(2);                     // a failed re-announcement gives its slot back
    EXPECT_TRUE(s.claim(9, 3'000));
    EXPECT_TRUE(s.claim(10, 10'000'000'000ULL));  // a new window
}

}  // namespace
}  // namespace qel::zere::rpc::test
