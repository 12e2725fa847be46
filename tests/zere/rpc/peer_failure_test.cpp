// Peer failure as a state of the node, between nodes on 127.0.0.1: every kind of wait on a peer ends
// when the node fails the peer, with the failure's text; a new call to a failed peer fails at once
// until the peer is heard again; and the liveness probe fails a waited-on peer that fell silent, within
// a few seconds, while a live peer busy in a long handler is never failed.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "rpc_fixture.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/maintenance/maintenance.hpp"
#include "zere/maintenance/probe.hpp"
#include "zere/peers/peer_lives.hpp"
#include "zere/rpc/client/response_stream.hpp"
#include "zere/rpc/client/upload.hpp"
#include "zere/rpc/client/zere_rpc.hpp"

namespace qel::zere::rpc::test {

namespace {

using namespace std::chrono_literals;

rt::Task<UnaryOutcome> failing_peer_held(std::shared_ptr<rt::Semaphore> gate, RpcCallContext) {
    auto permit = co_await gate->acquire(1);
    co_return HandlerError{"released"};
}

rt::Task<StreamOutcome> failing_peer_stream(std::shared_ptr<rt::Semaphore> gate, RpcCallContext, ResponseSink) {
    auto permit = co_await gate->acquire(1);
    co_return StreamSuccess{};
}

rt::Task<UnaryOutcome> failing_peer_upload(std::shared_ptr<rt::Semaphore> gate, StreamCallContext, RequestStream) {
    auto permit = co_await gate->acquire(1);  // never reads: the caller's window is not topped up
    co_return HandlerError{"released"};
}

class PeerFailure : public RpcFixture {
protected:
    void TearDown() override {
        gate->add_permits(64);
        RpcFixture::TearDown();
    }

    void serve_held() {
        ASSERT_TRUE(
            serve_unary(b, "stuck", [g = gate](RpcCallContext c) { return failing_peer_held(g, std::move(c)); }));
        ASSERT_TRUE(serve(b, "feed", streaming_handler([g = gate](RpcCallContext c, ResponseSink s) {
                              return failing_peer_stream(g, std::move(c), std::move(s));
                          })));
        ASSERT_TRUE(serve(b, "sink", client_stream_handler([g = gate](StreamCallContext c, RequestStream r) {
                              return failing_peer_upload(g, std::move(c), std::move(r));
                          })));
        ASSERT_TRUE(serve_echo(b));
    }

    peers::PeerLives& board() { return *a->peers()->peer_lives; }
    std::string failure_of_b() const { return fmt::format("peer {:#x} failed", b->node_id()); }

    std::shared_ptr<rt::Semaphore> gate = std::make_shared<rt::Semaphore>(0);
};

// The waits of a caller on one peer, each ended by the node's failure of that peer with its text: a
// unary call, a server stream waiting for its next chunk, and the next unary call, which fails at
// once. Waits on another peer go on. Once the peer is heard again, calls work.
TEST_F(PeerFailure, EveryWaitOnAFailedPeerEndsWithTheFailureAndNewCallsFailAtOnce) {
    serve_held();
    ASSERT_TRUE(
        serve_unary(c, "stuck", [g = gate](RpcCallContext ctx) { return failing_peer_held(g, std::move(ctx)); }));
    auto rpc = ZereRpc::for_node(*a);
    ASSERT_TRUE(run(rpc.call(b->node_id(), "echo", Bytes::copy_from(std::string_view("hi")))));

    auto unary = rt::spawn(rt_->handle(), rpc.call(b->node_id(), "stuck", Bytes()));
    auto on_c = rt::spawn(rt_->handle(), rpc.call(c->node_id(), "stuck", Bytes()));
    auto stream = run(rpc.call_streaming(b->node_id(), "feed", Bytes()));
    ASSERT_TRUE(stream);
    // An upload whose window of one is spent: its next send waits for a grant that never comes.
    CallOptions window;
    window.request_window_initial = 1;
    auto opened = run(rpc.call_client_stream(b->node_id(), "sink", window));
    ASSERT_TRUE(opened) << opened.error().to_string();
    auto upload = std::make_shared<ClientStreamUpload>(std::move(*opened));
    ASSERT_TRUE(run(upload->send(Bytes::copy_from(std::string_view("1")))));
    auto blocked_send = rt::spawn(rt_->handle(), upload->send(Bytes::copy_from(std::string_view("2"))));
    // The clock moves while the calls land (a lost request is sent again), by less than the 2 s the
    // probe takes to fail a peer (400 ms of quiet, then 1.6 s without an answer).
    ASSERT_TRUE(settles([&] { return a->rpc()->client->pending->size() == 4; }, 1s));
    // Each kind of wait waits on its peer: the probe watches b and c.
    const auto waited = board().waited_on();
    EXPECT_EQ(waited.size(), 2u);

    ASSERT_TRUE(board().fail(b->node_id(), 0, "nothing heard for 1500 ms (session time-out)", clock->monotonic_ns()));
    EXPECT_FALSE(board().fail(b->node_id(), 0, "again", clock->monotonic_ns())) << "a peer is failed once";

    struct Wait {
        const char* what;
        RpcError error;
    };
    std::vector<Wait> waits;
    auto u = unary.join_blocking();
    ASSERT_TRUE(u && !*u);
    waits.push_back({"unary call", u->error()});
    auto chunk = run(stream->poll_next_chunk());
    ASSERT_FALSE(chunk) << "a failed peer's stream must not read as a clean end";
    waits.push_back({"server stream", chunk.error()});
    auto sent = blocked_send.join_blocking();
    ASSERT_TRUE(sent && !*sent) << "an upload's send waiting for credit went on";
    waits.push_back({"upload send", sent->error()});
    const auto started = std::chrono::steady_clock::now();
    auto next = run(rpc.call(b->node_id(), "echo", Bytes::copy_from(std::string_view("hi"))));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(next);
    waits.push_back({"next call", next.error()});
    EXPECT_LT(took, 50ms);
    for (const Wait& w : waits) {
        SCOPED_TRACE(w.what);
        const std::string text = w.error.to_string();
        EXPECT_NE(text.find(failure_of_b() + ": nothing heard for 1500 ms (session time-out)"), std::string::npos)
            << text;
        // The kind says so without the text: the peer and the cause are data.
        ASSERT_TRUE(w.error.peer_failed()) << text;
        EXPECT_EQ(w.error.peer_failure.value_or(qel::PeerFailure{}).peer, b->node_id());
        EXPECT_EQ(w.error.peer_failure.value_or(qel::PeerFailure{}).cause,
                  "nothing heard for 1500 ms (session time-out)");
    }

    EXPECT_FALSE(on_c.is_finished()) << "a call to another peer goes on";
    gate->add_permits(8);
    EXPECT_TRUE(drive_until_finished(on_c, *clock));  // its answer comes over the network
    EXPECT_TRUE(on_c.join_blocking());

    board().heard(b->node_id());
    auto back = run(rpc.call(b->node_id(), "echo", Bytes::copy_from(std::string_view("back"))));
    ASSERT_TRUE(back) << back.error().to_string();
}

// The probe: a peer that falls silent while a call waits on it is failed within the probe's bound
// (node time), with the probe's text; a peer that is merely busy in its handler answers the probes
// and keeps the call waiting, however long.
TEST_F(PeerFailure, TheProbeFailsASilentPeerAndKeepsABusyOne) {
    serve_held();
    auto rpc = ZereRpc::for_node(*a);
    ASSERT_TRUE(run(rpc.call(b->node_id(), "echo", Bytes::copy_from(std::string_view("hi")))));

    // Busy: 10 s of node time in 100 ms steps, the handler holding the call all along.
    auto busy = rt::spawn(rt_->handle(), rpc.call(b->node_id(), "stuck", Bytes()));
    for (int i = 0; i < 100 && !busy.is_finished(); ++i) {
        clock->advance(100ms);
        std::this_thread::sleep_for(3ms);  // a step of the clock drive: the nodes act on each instant
    }
    EXPECT_FALSE(busy.is_finished()) << "a live peer busy in its handler was given up";
    EXPECT_EQ(board().failures(), 0u);

    // Silent: b goes away as a killed process would (its socket closed, nothing more sent).
    (void)rt::block_on(rt_->handle(), node::shutdown(*b));
    const uint64_t silent_from = clock->monotonic_ns();
    for (int i = 0; i < 100 && !busy.is_finished(); ++i) {
        clock->advance(100ms);
        std::this_thread::sleep_for(3ms);  // a step of the clock drive: the nodes act on each instant
    }
    ASSERT_TRUE(node::test::eventually([&] { return busy.is_finished(); })) << "the silent peer was not failed";
    const uint64_t took_ms = (clock->monotonic_ns() - silent_from) / 1'000'000;
    EXPECT_LE(took_ms, (maintenance::kProbeQuiet_ns + maintenance::kProbeBound_ns) / 1'000'000 + 1000) << took_ms;
    auto r = busy.join_blocking();
    ASSERT_TRUE(r && !*r);
    EXPECT_NE(r->error().to_string().find(failure_of_b() + ": no authenticated answer to"), std::string::npos)
        << r->error().to_string();
}

// An idle node (nobody waits on any peer) does not turn its probe until a wait begins; a wait begun on
// it on a peer that has already fallen silent is failed within the same bound as on a node that was
// watching: the first sight of the peer after the probe slept counts its silence from the sleep.
TEST_F(PeerFailure, AWaitBegunOnAnIdleNodeIsFailedWithinTheWatchingBound) {
    serve_held();
    auto rpc = ZereRpc::for_node(*a);
    ASSERT_TRUE(run(rpc.call(b->node_id(), "echo", Bytes::copy_from(std::string_view("hi")))));
    (void)rt::block_on(rt_->handle(), node::shutdown(*b));
    // Idle: 3 s of node time with nobody waiting; the probe sleeps.
    for (int i = 0; i < 30; ++i) {
        clock->advance(100ms);
        std::this_thread::sleep_for(3ms);  // a step of the clock drive: the nodes act on each instant
    }
    // A jump of the clock, then small steps: the call begins at an instant no turn of the probe was
    // due at (a probe that turned at a pace of its own while idle would be far from its next turn).
    clock->advance(1s);
    std::this_thread::sleep_for(20ms);  // the turn at the jump runs before the clock moves on
    for (int i = 0; i < 41; ++i) {
        clock->advance(10ms);
        std::this_thread::sleep_for(3ms);  // a step of the clock drive: the nodes act on each instant
    }
    const uint64_t begun = clock->monotonic_ns();
    auto call = rt::spawn(rt_->handle(), rpc.call(b->node_id(), "stuck", Bytes()));
    // The call waits on b from its first step (its reply subscription, which b no longer answers).
    ASSERT_TRUE(node::test::eventually([&] { return !board().waited_on().empty(); }));
    for (int i = 0; i < 200 && !call.is_finished(); ++i) {
        clock->advance(20ms);
        std::this_thread::sleep_for(3ms);  // a step of the clock drive: the nodes act on each instant
    }
    ASSERT_TRUE(node::test::eventually([&] { return call.is_finished(); })) << "the silent peer was not failed";
    const auto failed = board().record_of(b->node_id());
    ASSERT_TRUE(failed);
    const uint64_t took_ms = (failed->at_ns - begun) / 1'000'000;
    // A watching node: the next turn (one tick), the quiet time, then the probes' bound; and 100 ms for
    // a turn that runs a few clock steps after its instant on a loaded machine.
    const uint64_t watching_ms =
        (maintenance::kProbeTick_ns + maintenance::kProbeQuiet_ns + maintenance::kProbeBound_ns) / 1'000'000 + 100;
    EXPECT_LE(took_ms, watching_ms) << took_ms;
    auto r = call.join_blocking();
    ASSERT_TRUE(r && !*r);
    EXPECT_NE(r->error().to_string().find(failure_of_b() + ": no authenticated answer to"), std::string::npos)
        << r->error().to_string();
}

// Calls begun while a silent peer is being probed, up to the moment it is failed, end at the failure
// too, not at their deadlines: the requests that found the peer's stream short of room (nothing
// acknowledges them any more) wait for room that never comes, and that wait ends at the failure.
TEST_F(PeerFailure, CallsBegunWhileThePeerIsProbedEndAtItsFailure) {
    ASSERT_TRUE(serve_echo(b));
    auto rpc = ZereRpc::for_node(*a);
    const Bytes hi = Bytes::copy_from(std::string_view("hi"));
    ASSERT_TRUE(run(rpc.call(b->node_id(), "echo", hi)));

    (void)rt::block_on(rt_->handle(), node::shutdown(*b));
    const uint64_t silent_from = clock->monotonic_ns();
    struct Begun {
        uint64_t at_ns = 0;
        rt::JoinHandle<Result<UnaryReply, RpcError>> call;
        std::optional<uint64_t> ended_ns;
    };
    std::vector<Begun> calls;
    CallOptions options;
    options.deadline_ns = silent_from + std::chrono::nanoseconds(30s).count();
    // One call every 200 ms of node time from the silence to past the failure, the clock moving in
    // 100 ms steps; then 3 s more for the last of them.
    for (int step = 0; step <= 60; ++step) {
        const uint64_t now = clock->monotonic_ns();
        if (step % 2 == 0 && step <= 26)
            calls.push_back({now, rt::spawn(rt_->handle(), rpc.call(b->node_id(), "echo", hi, options)), {}});
        for (Begun& c : calls)
            if (!c.ended_ns && c.call.is_finished()) c.ended_ns = now;
        clock->advance(100ms);
        std::this_thread::sleep_for(3ms);  // a step of the clock drive: the nodes act on each instant
    }
    for (Begun& c : calls)
        if (!c.call.is_finished()) c.call.abort();
    for (Begun& c : calls) {
        SCOPED_TRACE(fmt::format("a call begun {} ms after the silence", (c.at_ns - silent_from) / 1'000'000));
        ASSERT_TRUE(c.ended_ns) << "the call waited on past the peer's failure";
        EXPECT_LE(*c.ended_ns - std::max(c.at_ns, silent_from), std::chrono::nanoseconds(3s).count());
        auto r = c.call.join_blocking();
        ASSERT_TRUE(r && !*r);
        EXPECT_NE(r->error().to_string().find(failure_of_b()), std::string::npos) << r->error().to_string();
    }
}

// The maintenance pass counts a session's packets since the previous pass as the peer heard; packets
// that came before the peer was failed within that span do not clear the failure (calls begun after
// such a pass waited again for the next failure), while packets after an older failure do.
TEST_F(PeerFailure, TrafficFromBeforeAFailureDoesNotClearIt) {
    ASSERT_TRUE(serve_echo(b));
    auto rpc = ZereRpc::for_node(*a);
    const Bytes hi = Bytes::copy_from(std::string_view("hi"));
    maintenance::MaintenanceParts parts;
    parts.peers = a->peers();
    parts.liveness = a->liveness()->peer_liveness;
    maintenance::MaintenanceState state;
    state.last_check_ns = clock->monotonic_ns();
    maintenance::refresh_from_traffic(parts, state, clock->monotonic_ns());

    for (const bool failed_before_the_pass : {false, true}) {
        SCOPED_TRACE(failed_before_the_pass ? "failed before the previous pass" : "failed after it");
        state.last_check_ns = clock->monotonic_ns();
        if (failed_before_the_pass) {
            ASSERT_TRUE(board().fail(b->node_id(), 0, "silent", clock->monotonic_ns()));
            clock->advance(1s);
            state.last_check_ns = clock->monotonic_ns();
            board().heard(b->node_id());  // the call below must reach b
            ASSERT_TRUE(run(rpc.call(b->node_id(), "echo", hi)));
            ASSERT_TRUE(board().fail(b->node_id(), 0, "silent", state.last_check_ns - 1));
        } else {
            ASSERT_TRUE(run(rpc.call(b->node_id(), "echo", hi)));
            clock->advance(1s);
            ASSERT_TRUE(board().fail(b->node_id(), 0, "silent", clock->monotonic_ns()));
        }
        clock->advance(1s);
        maintenance::refresh_from_traffic(parts, state, clock->monotonic_ns());
        EXPECT_EQ(board().failure_of(b->node_id()).has_value(), !failed_before_the_pass);
        board().heard(b->node_id());
    }
}

// The first call of a service to a peer subscribes its reply channel there first; a peer that died
// meanwhile never acknowledges. That wait is one of the probe's, and it ends at the node's failure of
// the peer with the failure's text, not at the exchange's own bound with an ack time-out (the node
// clock stands still here, so that bound never comes).
TEST_F(PeerFailure, AReplySubscriptionInFlightEndsAtThePeersFailure) {
    ASSERT_TRUE(serve_echo(b));
    auto rpc = ZereRpc::for_node(*a);
    (void)rt::block_on(rt_->handle(), node::shutdown(*b));

    auto first = rt::spawn(rt_->handle(), rpc.call(b->node_id(), "echo", Bytes::copy_from(std::string_view("hi"))));
    const auto& waits = a->rpc()->client->peer_waits;
    ASSERT_TRUE(node::test::eventually([&] { return waits->size() == 1; }));
    const auto waited = board().waited_on();
    EXPECT_EQ(waited, std::vector<uint64_t>{b->node_id()}) << "the probe does not watch the subscription's peer";
    EXPECT_FALSE(first.is_finished());

    ASSERT_TRUE(board().fail(b->node_id(), 0, "nothing heard for 1500 ms (session time-out)", clock->monotonic_ns()));
    ASSERT_TRUE(node::test::eventually([&] { return first.is_finished(); }))
        << "the subscription's wait went on after the peer's failure";
    auto r = first.join_blocking();
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().kind, RpcError::Kind::Transport) << r->error().to_string();
    EXPECT_NE(r->error().to_string().find(failure_of_b() + ": nothing heard for 1500 ms (session time-out)"),
              std::string::npos)
        << r->error().to_string();
    EXPECT_EQ(r->error().to_string().find("pinned our EntityId"), std::string::npos) << r->error().to_string();
    EXPECT_EQ(waits->size(), 0u);
}

// A live peer that stopped serving a service answers a call to it at once with that, instead of
// leaving the caller to its deadline, and the caller reads it as it reads a name never served (no
// route, not a server error); serving the name again answers as before.
TEST_F(PeerFailure, AServiceTheLivePeerNoLongerServesIsRefusedAtOnce) {
    auto* echo = serve_echo(b);
    ASSERT_TRUE(echo);
    auto rpc = ZereRpc::for_node(*a);
    const Bytes hi = Bytes::copy_from(std::string_view("hi"));
    ASSERT_TRUE(run(rpc.call(b->node_id(), "echo", hi)));
    echo->release();

    auto refused = run(rpc.call(b->node_id(), "echo", hi));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, RpcError::Kind::NoRoute) << refused.error().to_string();
    EXPECT_EQ(refused.error().target, b->node_id());
    EXPECT_NE(refused.error().to_string().find("the peer does not serve `echo`"), std::string::npos)
        << refused.error().to_string();
    // A server stream of a closed service reads the same.
    auto* feed = serve(b, "feed", streaming_handler([](RpcCallContext, ResponseSink) -> rt::Task<StreamOutcome> {
                           co_return StreamSuccess{};
                       }));
    ASSERT_TRUE(feed);
    ASSERT_TRUE(run(rpc.call_streaming(b->node_id(), "feed", Bytes())));
    feed->release();
    auto stream = run(rpc.call_streaming(b->node_id(), "feed", Bytes()));
    ASSERT_TRUE(stream) << stream.error().to_string();
    auto chunk = run(stream->poll_next_chunk());
    ASSERT_FALSE(chunk) << "a closed service's stream must not read as a clean end";
    EXPECT_EQ(chunk.error().kind, RpcError::Kind::NoRoute) << chunk.error().to_string();
    EXPECT_NE(chunk.error().to_string().find("the peer does not serve `feed`"), std::string::npos)
        << chunk.error().to_string();
    auto never = run(rpc.call(b->node_id(), "never-served", hi));
    ASSERT_FALSE(never);
    EXPECT_EQ(never.error().kind, refused.error().kind) << never.error().to_string();
    EXPECT_NE(never.error().to_string().find("the peer does not serve `never-served`"), std::string::npos)
        << never.error().to_string();
    EXPECT_EQ(board().failures(), 0u) << "a refusal is no failure of the peer";

    ASSERT_TRUE(serve_echo(b));
    auto back = run(rpc.call(b->node_id(), "echo", hi));
    ASSERT_TRUE(back) << back.error().to_string();
}

}  // namespace

}  // namespace qel::zere::rpc::test
