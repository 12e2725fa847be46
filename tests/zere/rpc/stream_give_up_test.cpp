// Calls whose stream gave up, between nodes on 127.0.0.1 and the manual clock: a server that stops
// acknowledging makes the caller's request stream give up after its silence (10 s), and the calls
// pending on that stream must end with an error that says so, not wait for a reply that never comes.
// The same for a call whose answer the caller's reassembly refuses (or lets expire) after its pieces
// were acknowledged. And the calls that give no deadline at all: they end by the node's default.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "rpc_fixture.hpp"
#include "zere/node/config.hpp"
#include "zere/rpc/client/response_stream.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc/reassembly.hpp"
#include "zere/rpc/rpc_component.hpp"
#include "zere/rpc_wire/fragment.hpp"

namespace qel::zere::rpc::test {

namespace {

using namespace std::chrono_literals;

// Never answers: waits for a permit the test gives at its end.
rt::Task<UnaryOutcome> held_answer(std::shared_ptr<rt::Semaphore> gate, RpcCallContext) {
    auto permit = co_await gate->acquire(1);
    co_return HandlerError{"released"};
}

rt::Task<StreamOutcome> held_stream(std::shared_ptr<rt::Semaphore> gate, RpcCallContext, ResponseSink) {
    auto permit = co_await gate->acquire(1);
    co_return StreamSuccess{};
}

class StreamGiveUp : public RpcFixture {
protected:
    // Moves the clock on in 100 ms steps until `task` ends or `span` of node time has passed; then,
    // if it is still running, cancels it through `token` (so the test ends either way) and fails.
    template <class T>
    std::optional<T> finish_within(rt::Task<T> task, uint64_t token, std::chrono::nanoseconds span) {
        auto handle = rt::spawn(rt_->handle(), std::move(task));
        const auto real_end = std::chrono::steady_clock::now() + 20s;
        for (std::chrono::nanoseconds passed{0}; !handle.is_finished() && passed < span; passed += 100ms) {
            if (std::chrono::steady_clock::now() >= real_end) break;
            clock->advance(100ms);
            // Real time for the nodes between steps of the clock, bounded by span and real_end.
            std::this_thread::sleep_for(1ms);
        }
        // The clock stands from here: the wait is for the nodes to act on the last instant.
        const bool ended = node::test::eventually([&] { return handle.is_finished(); });
        if (!ended) {
            ADD_FAILURE() << "the call was still waiting after " << span.count() / 1'000'000 << " ms of node time";
            ZereRpc::for_node(*a).cancel(token);
        }
        auto joined = handle.join_blocking();
        if (!ended || !joined) return std::nullopt;
        return std::move(*joined);
    }

    // From now on b sends nothing to a: no acknowledgement, no reply.
    void silence_b() { b->receive()->suppressed_addrs.insert(a->local_addr()); }
};

// The request reaches b, but neither b's acknowledgements nor its reply come back: a's request stream
// gives up, and the call without a deadline ends with that, within the give-up silence and a little.
TEST_F(StreamGiveUp, AUnaryCallWithoutDeadlineEndsWhenItsRequestStreamGivesUp) {
    ASSERT_TRUE(serve_echo(b));
    auto rpc = ZereRpc::for_node(*a);
    auto first = run(rpc.call(b->node_id(), "echo", Bytes::copy_from(std::string_view("hi"))));
    ASSERT_TRUE(first) << first.error().to_string();

    silence_b();
    CallOptions o;
    o.cancel_token = 7001;
    auto r = finish_within(rpc.call(b->node_id(), "echo", Bytes::copy_from(std::string_view("lost")), o), 7001, 15s);
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind, RpcError::Kind::Transport) << r->error().to_string();
    EXPECT_NE(r->error().to_string().find("request stream to"), std::string::npos) << r->error().to_string();
    EXPECT_NE(r->error().to_string().find("gave up"), std::string::npos) << r->error().to_string();
    EXPECT_EQ(a->rpc()->client->pending->size(), 0u);
}

// A give-up names one peer and one stream: the calls on it end (a unary call and a server stream, as
// b's reset saying its reply stream gave up tells a), a call to the same service on another peer does not.
TEST_F(StreamGiveUp, TheCallsOnTheStreamThatGaveUpEndAndNoOthers) {
    auto gate = std::make_shared<rt::Semaphore>(0);
    auto stuck = [gate](RpcCallContext c) { return held_answer(gate, std::move(c)); };
    ASSERT_TRUE(serve_unary(b, "stuck", stuck));
    ASSERT_TRUE(serve_unary(c, "stuck", stuck));
    ASSERT_TRUE(serve(b, "feed", streaming_handler([gate](RpcCallContext c, ResponseSink s) {
                          return held_stream(gate, std::move(c), std::move(s));
                      })));
    auto rpc = ZereRpc::for_node(*a);
    auto on_b = rt::spawn(rt_->handle(), rpc.call(b->node_id(), "stuck", Bytes()));
    auto on_c = rt::spawn(rt_->handle(), rpc.call(c->node_id(), "stuck", Bytes()));
    auto stream = run(rpc.call_streaming(b->node_id(), "feed", Bytes()));
    ASSERT_TRUE(stream);
    // The clock moves while the calls land (a lost request is sent again), by less than the 10 s of
    // silence a stream gives up after.
    ASSERT_TRUE(settles([&] { return a->rpc()->client->pending->size() == 3; }, 2s));

    auto reply_stream = [&](const std::string& service) {
        return reply_stream_id(**a->rpc()->client->channels.get(a->rpc()->origin_hash, b->node_id(), service));
    };
    const std::string why = "the peer's stream gave up";
    for (const char* service : {"stuck", "feed"})
        a->peers()->stream_give_ups->notify({b->node_id(), reply_stream(service), peers::GaveUpSide::Peer, why});
    // The reset came from b, alive: b is not held for failed, so a new call to it is not refused.
    EXPECT_FALSE(a->peers()->peer_lives->failure_of(b->node_id()));

    auto unary = on_b.join_blocking();
    ASSERT_TRUE(unary && !*unary);
    EXPECT_EQ(unary->error().kind, RpcError::Kind::Transport);
    EXPECT_NE(unary->error().to_string().find("reply stream from"), std::string::npos) << unary->error().to_string();
    auto chunk = run(stream->poll_next_chunk());
    ASSERT_FALSE(chunk) << "a broken stream must not read as a clean end";
    EXPECT_NE(chunk.error().to_string().find(why), std::string::npos) << chunk.error().to_string();

    EXPECT_FALSE(on_c.is_finished());
    EXPECT_EQ(a->rpc()->client->pending->size(), 1u);
    gate->add_permits(4);
    ASSERT_TRUE(drive_until_finished(on_c, *clock));  // its answer comes over the network
    auto other = on_c.join_blocking();
    ASSERT_TRUE(other);
}

// A call whose answer can never be put together at the caller ends at once with an error, also
// without a deadline: the answer's pieces were acknowledged, so nothing sends them again, and the
// caller would otherwise wait for ever.
class LostAnswers : public RpcFixture {};

TEST_F(LostAnswers, ACallWithoutADeadlineWhoseAnswerIsRefusedOrExpiresHereEndsWithAnError) {
    struct Case {
        const char* name;
        ReassemblyLimits limits;  // the caller's (B keeps the usual ones and takes the request whole)
        uint64_t ReassemblyStats::*counter;
    };
    const Case cases[] = {
        // At most 64 KiB from one peer: every answer of 256 KiB is refused.
        {"refused at the peer cap", ReassemblyLimits{.per_peer_bytes = size_t{64} << 10},
         &ReassemblyStats::refused_peer_cap},
        // A message must be whole the instant its first piece comes.
        {"expired", ReassemblyLimits{.lifetime_ns = 0}, &ReassemblyStats::expired},
    };
    ASSERT_TRUE(serve_echo(b, "echo"));
    // One caller per case: a node's reply channel keeps the table it was opened with.
    const Node callers[] = {a, c};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const Node& caller = callers[i];
        SCOPED_TRACE(c.name);
        caller->rpc()->reassembly = std::make_shared<FragmentReassembly>(clock, c.limits);
        const ZereRpc rpc = ZereRpc::for_node(*caller);
        auto call = rt::spawn(rt_->handle(),
                              rpc.call(b->node_id(), "echo", Bytes(std::vector<uint8_t>(size_t{256} << 10, 0x6b)), {}));
        const bool ended = drive_until_finished(call, *clock, ClockDrive::WithRealTime, std::chrono::seconds(20));
        const ReassemblyStats stats = caller->rpc()->reassembly->stats();
        EXPECT_TRUE(ended) << "the call still waits for an answer lost " << stats.*c.counter << " times";
        if (!ended) {
            call.abort();
            continue;
        }
        auto r = call.join_blocking();
        ASSERT_TRUE(r);
        ASSERT_FALSE(*r);
        EXPECT_EQ(r->error().kind, RpcError::Kind::Transport) << r->error().to_string();
        EXPECT_NE(r->error().to_string().find("refused or expired"), std::string::npos) << r->error().to_string();
        EXPECT_GT(stats.*c.counter, 0u);
        EXPECT_EQ(caller->rpc()->client->pending->size(), 0u);
    }
}

// The node's default call deadline: a unary call that gives no deadline of its own ends when the
// default runs out, with a time-out that names the service, the peer and the likely cause; one that
// gives its own keeps it and the bare text. The configuration reads the default from
// `call_deadline_ms` and refuses 0.

rt::Task<UnaryOutcome> never_answers(std::shared_ptr<rt::Semaphore> gate, RpcCallContext) {
    auto permit = co_await gate->acquire(1);
    co_return HandlerError{"released"};
}

class DefaultDeadline : public RpcFixture {
protected:
    // Spawns `task`, moves the clock on in 100 ms steps for `span` of node time, and returns the
    // task's result and the node time it took (nullopt when it was still running: it is then
    // cancelled through `token`).
    template <class T>
    std::optional<std::pair<T, std::chrono::nanoseconds>> finish_within(rt::Task<T> task, uint64_t token,
                                                                        std::chrono::nanoseconds span) {
        auto handle = rt::spawn(rt_->handle(), std::move(task));
        const auto real_end = std::chrono::steady_clock::now() + 20s;
        std::chrono::nanoseconds passed{0};
        while (!handle.is_finished() && passed < span && std::chrono::steady_clock::now() < real_end) {
            // Let the call settle at each instant before the clock moves on.
            std::this_thread::sleep_for(2ms);
            if (handle.is_finished()) break;
            clock->advance(100ms);
            passed += 100ms;
        }
        // The clock stands from here: the wait is for the nodes to act on the last instant.
        if (!node::test::eventually([&] { return handle.is_finished(); })) {
            ZereRpc::for_node(*a).cancel(token);
            (void)handle.join_blocking();
            return std::nullopt;
        }
        auto joined = handle.join_blocking();
        if (!joined) return std::nullopt;
        return std::make_pair(std::move(*joined), passed);
    }
};

TEST_F(DefaultDeadline, ACallWithoutADeadlineEndsAtTheNodesDefaultNamingTheServiceAndPeer) {
    ASSERT_EQ(a->rpc()->default_deadline_ns, 30'000'000'000ULL);  // the configuration's default
    auto gate = std::make_shared<rt::Semaphore>(0);
    ASSERT_TRUE(serve_unary(b, "held", [gate](RpcCallContext c) { return never_answers(gate, std::move(c)); }));
    auto rpc = ZereRpc::for_node(*a);

    // b serves "held" and never answers it; b's announcement lists it before the call goes (its
    // re-announce settles on the node clock), so no cause is named: nothing this node holds explains
    // the silence. (A peer that does not serve the service refuses the reply channel at once unless
    // its channels are permissive; the cause for that is in the Python table of waiting calls.)
    ASSERT_TRUE(qel::test::eventually_advancing(
        *clock, [&] { return !rpc.find_service_nodes("held").empty(); }, 20s, qel::test::kAdvancingWallBound, 100ms));
    ASSERT_FALSE(rpc.find_service_nodes("held").empty());
    uint64_t token = 9100;
    CallOptions o;
    o.cancel_token = ++token;
    auto r0 = finish_within(rpc.call(b->node_id(), "held", Bytes(), o), token, 40s);
    ASSERT_TRUE(r0) << "the call was still waiting after 40 s of node time";
    const auto& [result, took] = *r0;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, RpcError::Kind::Timeout) << result.error().to_string();
    EXPECT_GE(took, 29s);
    EXPECT_LE(took, 31s);
    const std::string text = result.error().to_string();
    EXPECT_EQ(text.rfind("timeout after ", 0), 0u) << text;
    EXPECT_NE(text.find("no answer to `held`"), std::string::npos) << text;
    EXPECT_NE(text.find(fmt::format("{:#x}", b->node_id())), std::string::npos) << text;
    EXPECT_NE(text.find("default call deadline"), std::string::npos) << text;
    EXPECT_EQ(text.find("likely cause"), std::string::npos) << text;
    EXPECT_EQ(a->rpc()->client->pending->size(), 0u);

    // The call's own deadline holds, with the bare text.
    CallOptions own;
    own.cancel_token = ++token;
    own.deadline_ns = rt::NodeClock::deadline_after(clock->monotonic_ns(), 2s);
    auto r = finish_within(rpc.call(b->node_id(), "held", Bytes(), own), token, 10s);
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->first);
    EXPECT_EQ(r->first.error().kind, RpcError::Kind::Timeout);
    EXPECT_LE(r->second, 3s);
    EXPECT_EQ(r->first.error().to_string().find("likely cause"), std::string::npos) << r->first.error().to_string();
    gate->add_permits(8);
}

TEST(CallDeadlineConfig, ReadFromCallDeadlineMsAndNeverZero) {
    const std::string base = R"("bind_addr": "127.0.0.1:0", "psk_hex": ")" + std::string(64, '4') + "\"";
    auto read = node::config_from_json("{" + base + R"(, "call_deadline_ms": 1500})");
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->config.call_deadline, node::Duration::from_millis(1500));
    auto plain = node::config_from_json("{" + base + "}");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->config.call_deadline, node::Duration::from_secs(30));
    auto zero = node::config_from_json("{" + base + R"(, "call_deadline_ms": 0})");
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().to_string(), "invalid value for `call_deadline_ms`: must be above 0");
}

// Calls under the default deadline share the node's one timer: calls that are answered leave it with
// nothing to do (it stops once its queue is empty), and several unanswered calls without a cancel
// token, on the wait's fast path, each end by the default.
TEST_F(DefaultDeadline, CallsWithoutTheirOwnDeadlineShareOneTimerThatEndsEachByTheDefault) {
    auto gate = std::make_shared<rt::Semaphore>(0);
    ASSERT_TRUE(serve_unary(b, "held", [gate](RpcCallContext c) { return never_answers(gate, std::move(c)); }));
    ASSERT_TRUE(serve_echo(b));
    auto rpc = ZereRpc::for_node(*a);
    ASSERT_TRUE(qel::test::eventually_advancing(
        *clock, [&] { return !rpc.find_service_nodes("held").empty() && !rpc.find_service_nodes("echo").empty(); }, 20s,
        qel::test::kAdvancingWallBound, 100ms));
    const auto& timer = a->rpc()->client->default_deadlines;
    ASSERT_TRUE(timer);

    // Each call is a step that moves the clock while it waits (a lost datagram is sent again; a bare
    // join would wait for it without end).
    for (int i = 0; i < 20; ++i) {
        auto answered = run(rpc.call(b->node_id(), "echo", Bytes::copy_from(std::string_view("x"))));
        ASSERT_TRUE(answered) << answered.error().to_string();
    }
    // The answered calls are dropped as the timer looks at its front (every 100 ms of node time).
    // The clock moves 100 ms a look, 20 s of node time at most (no call is waiting meanwhile).
    ASSERT_TRUE(qel::test::eventually_advancing(
        *clock, [&] { return timer->queued() == 0; }, 20s, qel::test::kAdvancingWallBound, 100ms));

    std::vector<rt::JoinHandle<Result<UnaryReply, RpcError>>> calls;
    for (int i = 0; i < 3; ++i) calls.push_back(rt::spawn(rt_->handle(), rpc.call(b->node_id(), "held", Bytes())));
    std::chrono::nanoseconds passed{0};
    const auto all_done = [&] {
        for (auto& c : calls)
            if (!c.is_finished()) return false;
        return true;
    };
    const auto real_end = std::chrono::steady_clock::now() + 20s;
    while (!all_done() && passed < 40s && std::chrono::steady_clock::now() < real_end) {
        // Real time for the nodes between steps of the clock, within 40 s of node time and real_end.
        std::this_thread::sleep_for(2ms);
        clock->advance(100ms);
        passed += 100ms;
    }
    const bool ended = node::test::eventually(all_done);  // the clock stands: the nodes act on its last instant
    gate->add_permits(8);                                 // a call still waiting ends with the handler's answer instead
    ASSERT_TRUE(ended) << "unanswered calls still waiting after 40 s of node time";
    EXPECT_GE(passed, 29s);
    EXPECT_LE(passed, 31s);
    for (auto& c : calls) {
        auto joined = c.join_blocking();
        ASSERT_TRUE(joined);
        ASSERT_FALSE(*joined);
        EXPECT_EQ(joined->error().kind, RpcError::Kind::Timeout) << joined->error().to_string();
        EXPECT_NE(joined->error().to_string().find("default call deadline"), std::string::npos);
    }
    EXPECT_EQ(a->rpc()->client->pending->size(), 0u);
}

// A request in pieces under the default deadline: with every permit to send in pieces held elsewhere
// it waits for one no longer than the deadline (a time-out, no pending entry left), and once permits
// are free its pieces go and the echo answers in full.
TEST_F(DefaultDeadline, ARequestInPiecesWaitsForItsSendingPermitNoLongerThanTheDefault) {
    ASSERT_TRUE(serve_echo(b));
    auto rpc = ZereRpc::for_node(*a);
    ASSERT_TRUE(qel::test::eventually_advancing(
        *clock, [&] { return !rpc.find_service_nodes("echo").empty(); }, 20s, qel::test::kAdvancingWallBound, 100ms));
    ASSERT_FALSE(rpc.find_service_nodes("echo").empty());
    std::vector<uint8_t> raw(3 * kMaxFrameInPacket);
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 7);
    const Bytes body = Bytes::copy_from(std::span<const uint8_t>(raw));
    // A first call in pieces opens the reply subscription and shows the path works.
    // (A step that moves the clock while it waits: a bare join would wait for a lost datagram without end.)
    auto first = run(rpc.call(b->node_id(), "echo", body));
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_EQ(first->body.size(), raw.size());

    const auto& budget = a->rpc()->requests_in_pieces;
    ASSERT_TRUE(budget);
    auto held = budget->try_acquire(budget->available_permits());
    ASSERT_TRUE(held);
    ASSERT_EQ(budget->available_permits(), 0u);
    CallOptions o;
    o.cancel_token = 9300;
    auto r = finish_within(rpc.call(b->node_id(), "echo", body, o), 9300, 40s);
    ASSERT_TRUE(r) << "the call was still waiting for a permit after 40 s of node time";
    ASSERT_FALSE(r->first);
    EXPECT_EQ(r->first.error().kind, RpcError::Kind::Timeout) << r->first.error().to_string();
    EXPECT_GE(r->second, 29s);
    EXPECT_LE(r->second, 31s);
    EXPECT_EQ(a->rpc()->client->pending->size(), 0u);

    { auto given_back = std::move(*held); }  // the permits come back
    ASSERT_EQ(budget->available_permits(), kFramesInPiecesAtOnce);
    auto again = run(rpc.call(b->node_id(), "echo", body));
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->body, body);
}

}  // namespace
}  // namespace qel::zere::rpc::test
