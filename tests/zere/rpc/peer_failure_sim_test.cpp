// The liveness probe and the failure board between two nodes on the simulated network and the manual
// clock, for several network seeds (each seed draws the links' jitter, duplicates and reordering):
// - a peer that stops answering while this node waits on it is failed by the probe within its quiet
//   time and bound (a tick of slack either way), with the probe's cause, which the board hands out as
//   data;
// - a peer whose answers come late (a slow link, its round trip below the probe's bound) is never
//   failed, however long the wait;
// - a call begun while the peer is suspected (silent, probed, not failed yet) ends at the failure with
//   the peer's failure as data, not at its deadline; one begun on the slow link is answered;
// - the peer's one record goes Suspected (probed) before Failed, and leaves Failed when the peer is
//   heard again on the session it failed on; the liveness table and the board read the same record;
// - a peer allowed a quiet while on its session (this node's new session replaced one it held, and the
//   peer probes the old one before it takes the new) is not failed by the probe within the while, and
//   is failed by the same bound once it ends;
// - a wait begun after a while in which nobody waited (the probe asleep) wakes the probe and is failed
//   within the same bound, whether an Interest or a pending call holds it;
// - a wait begun on a peer long silent (the probe awake for another wait) records the failure's
//   silence from the peer's last packet, not from the wait.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "rpc_fixture.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/maintenance/probe.hpp"
#include "zere/peers/peer_lives.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/support/sim_mesh.hpp"

namespace qel::zere::rpc::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kStep = 100ms;  // the probe's tick

class ProbeOnSimNet : public ::testing::TestWithParam<uint64_t> {
protected:
    void SetUp() override {
        a_ = make(0x71);
        b_ = make(0x72);
        ASSERT_TRUE(a_ && b_);
        ASSERT_TRUE(node::test::pair_nodes(*rt_, *b_, *a_));
        node::start_arc(a_);
        node::start_arc(b_);
        ASSERT_LE(peers::bind_peer_entity(*a_->peers(), b_->node_id(), b_->identity().entity_id()),
                  peers::EntityBinding::AlreadyBound);
        ASSERT_LE(peers::bind_peer_entity(*b_->peers(), a_->node_id(), a_->identity().entity_id()),
                  peers::EntityBinding::AlreadyBound);
        auto served = serve::serve_service(RpcNodeParts::of(*b_), "echo", unary_handler(echo_handler));
        ASSERT_TRUE(served) << served.error().to_string();
        echo_ = std::make_unique<serve::RpcServiceHandle>(std::move(*served));
        rpc_ = std::make_unique<ZereRpc>(ZereRpc::for_node(*a_));
        // Paired on a plain network; from now on every link draws its fate from the seed.
        sim_.net->set_default_link(SimLinkProfile{.duplicate = 0.05, .jitter = 10ms, .reorder = 0.05});
    }
    void TearDown() override {
        rpc_.reset();
        echo_.reset();
        for (auto* n : {&a_, &b_})
            if (*n) (void)rt::block_on(rt_->handle(), node::shutdown(**n));
    }

    std::shared_ptr<node::ZereNode> make(uint8_t seed_byte) {
        return node::test::make_steady_node(
            node::test::seeded_keypair(seed_byte), rt_->handle(), sim_.clock,
            [&](node::ZereNodeConfig& c) { c.bind_addr = sim_.next_addr(); }, sim_.hooks());
    }
    peers::PeerLives& board() { return *a_->peers()->peer_lives; }
    peers::PeerLives::Interest watch_b() { return peers::PeerLives::interest(a_->peers()->peer_lives, b_->node_id()); }
    void cut() { sim_.net->cut({a_->local_addr()}, {b_->local_addr()}); }
    uint64_t now() const { return sim_.clock->monotonic_ns(); }
    rt::Task<Result<UnaryReply, RpcError>> echo(std::string_view text) {
        CallOptions options;
        options.deadline_ns = now() + 30'000'000'000ULL;
        return rpc_->call(b_->node_id(), "echo", Bytes::copy_from(text), options);
    }

    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime(2);
    zere::test::SimMesh sim_{rt_->handle(), SimNetworkSettings{.seed = GetParam()}};
    std::shared_ptr<node::ZereNode> a_, b_;
    std::unique_ptr<serve::RpcServiceHandle> echo_;
    std::unique_ptr<ZereRpc> rpc_;
};

TEST_P(ProbeOnSimNet, APeerThatStopsAnsweringIsFailedAfterTheProbeTime) {
    auto interest = watch_b();
    // Watched and answering: 2 s of probes, none unanswered.
    EXPECT_FALSE(sim_.advance_until([&] { return board().failures() > 0; }, kStep, 2s));
    cut();
    const uint64_t cut_at = now();
    ASSERT_TRUE(sim_.advance_until([&] { return board().failure_of(b_->node_id()).has_value(); }, kStep, 10s));
    const auto record = board().record_of(b_->node_id());
    ASSERT_TRUE(record);
    const uint64_t took = record->at_ns - cut_at;
    using namespace maintenance;
    EXPECT_GE(took, kProbeBound_ns - kProbeTick_ns - kStep.count()) << took;
    EXPECT_LE(took, kProbeQuiet_ns + kProbeBound_ns + 2 * kProbeTick_ns + kStep.count()) << took;
    const auto error = board().error_of(b_->node_id());
    ASSERT_TRUE(error && error->is_peer_failed() && error->peer_failure);
    const qel::PeerFailure& failure = *error->peer_failure;
    EXPECT_EQ(failure.peer, b_->node_id());
    EXPECT_TRUE(failure.cause.starts_with("no authenticated answer to ")) << failure.cause;
    EXPECT_EQ(error->message, peers::PeerLives::failure_text(b_->node_id(), failure.cause));
    EXPECT_EQ(failure.text, error->message);
}

TEST_P(ProbeOnSimNet, APeerThatAnswersLateIsNotFailed) {
    // A round trip of 0.8 to 1.2 s: every probe's answer comes, late, within the probe's bound.
    sim_.net->set_default_link(SimLinkProfile{.delay = 400ms, .jitter = 200ms, .reorder = 0.05});
    auto interest = watch_b();
    EXPECT_FALSE(sim_.advance_until([&] { return board().failures() > 0; }, kStep, 6s));
    // A call on the slow link waits its answer out.
    auto answered = sim_.run(*rt_, echo("slow"), kStep);
    ASSERT_TRUE(answered && *answered) << (answered && !*answered ? answered->error().to_string() : "");
    EXPECT_EQ(board().failures(), 0u);
}

// The call is the first of its service: its reply subscription's exchange is what waits on the peer.
TEST_P(ProbeOnSimNet, ACallBegunWhileThePeerIsSuspectedEndsAtTheFailure) {
    auto interest = watch_b();
    cut();
    // Silent past the quiet time: the probe has begun, and the peer is not failed yet.
    // Silent past the quiet time: the probe has begun (the peer's record says suspected), and the peer
    // is not failed yet.
    ASSERT_TRUE(
        sim_.advance_until([&] { return board().state_of(b_->node_id()) == peers::PeerState::Suspected; }, kStep, 3s));
    ASSERT_FALSE(board().failure_of(b_->node_id()));
    const uint64_t begun = now();
    auto call = rt::spawn(rt_->handle(), echo("late"));
    ASSERT_TRUE(sim_.advance_until([&] { return call.is_finished(); }, kStep, 5s)) << "the call waited on";
    auto ended = call.join_blocking();
    ASSERT_TRUE(ended);
    ASSERT_FALSE(*ended) << "a call to a silent peer was answered";
    const RpcError& e = ended->error();
    EXPECT_TRUE(e.peer_failed()) << e.to_string();
    EXPECT_EQ(e.peer_failure.value_or(qel::PeerFailure{}).peer, b_->node_id());
    EXPECT_TRUE(e.peer_failure.value_or(qel::PeerFailure{}).cause.starts_with("no authenticated answer to "))
        << e.peer_failure.value_or(qel::PeerFailure{}).cause;
    EXPECT_LE(now() - begun, maintenance::kProbeBound_ns + 2 * maintenance::kProbeTick_ns) << "ended at its deadline";
}

TEST_P(ProbeOnSimNet, ThePeersRecordGoesSuspectedFailedAndBackOnItsSession) {
    const uint64_t b = b_->node_id();
    const auto state = [&] { return board().state_of(b); };
    auto interest = watch_b();
    // Answering: probed when quiet (suspected a while), never failed.
    EXPECT_FALSE(sim_.advance_until([&] { return board().is_failed(b); }, kStep, 2s));
    const uint64_t session =
        a_->peers()->peers->with(b, [](const peers::PeerInfo& p) { return p.session_id(); }).value_or(0);
    ASSERT_NE(session, 0u);
    cut();
    ASSERT_TRUE(sim_.advance_until([&] { return state() != peers::PeerState::Alive; }, kStep, 5s));
    EXPECT_EQ(state(), peers::PeerState::Suspected) << "failed without being suspected first";
    ASSERT_TRUE(sim_.advance_until([&] { return state() == peers::PeerState::Failed; }, kStep, 5s));
    // Every view answers from the record: the liveness table, the board's text and its error.
    EXPECT_EQ(a_->liveness()->peer_liveness->state_of(b), peers::PeerState::Failed);
    EXPECT_TRUE(board().failure_of(b));
    EXPECT_EQ(board().record_of(b)->session_id, session);
    // Healed: b's heartbeats on the session it failed on bring it back (b probes a, which it now waits
    // on, and a answers); no new session was made.
    sim_.net->heal_all();
    auto back = peers::PeerLives::interest(b_->peers()->peer_lives, a_->node_id());
    ASSERT_TRUE(sim_.advance_until([&] { return !board().is_failed(b); }, kStep, 10s))
        << "state " << static_cast<int>(state());
    EXPECT_NE(state(), peers::PeerState::Evicted);
    EXPECT_FALSE(board().error_of(b));
    EXPECT_EQ(a_->peers()->peers->with(b, [](const peers::PeerInfo& p) { return p.session_id(); }).value_or(0),
              session);
}

TEST_P(ProbeOnSimNet, APeerAllowedAQuietWhileIsNotFailedWithinIt) {
    using namespace maintenance;
    const uint64_t b = b_->node_id();
    const uint64_t session =
        a_->peers()->peers->with(b, [](const peers::PeerInfo& p) { return p.session_id(); }).value_or(0);
    ASSERT_NE(session, 0u);
    auto interest = watch_b();
    ASSERT_FALSE(sim_.advance_until([&] { return board().failures() > 0; }, kStep, 1s));
    cut();
    const uint64_t cut_at = now();
    constexpr uint64_t kQuiet_ns = 2 * kProbeBound_ns;
    a_->liveness()->peer_liveness->expect_quiet(b, session, cut_at + kQuiet_ns);
    // Silent past the probe's whole bound, but within its while: not failed.
    EXPECT_FALSE(sim_.advance_until([&] { return board().is_failed(b); }, kStep,
                                    std::chrono::nanoseconds(kQuiet_ns - kProbeTick_ns)));
    // Then silence counts as ever.
    ASSERT_TRUE(sim_.advance_until([&] { return board().is_failed(b); }, kStep, 4s))
        << "state " << static_cast<int>(board().state_of(b));
    const uint64_t took = board().record_of(b)->at_ns - cut_at;
    EXPECT_GE(took, kQuiet_ns + kProbeBound_ns - kProbeTick_ns) << took;
    EXPECT_LE(took, kQuiet_ns + kProbeQuiet_ns + kProbeBound_ns + 2 * kProbeTick_ns + kStep.count()) << took;
}

// The probe sleeps while nobody waits; each source of waits wakes it. A wait begun on a node nobody
// waited on for a while, on a peer silent since, is failed within the probe's bound of the wait's
// start, whichever source holds it: an Interest, or a pending call (a later call of its service; the
// first one's reply-subscription exchange is PeerFailure.AWaitBegunOnAnIdleNodeIsFailedWithinTheWatchingBound).
// A wake-up missed would leave it to the session time-out. Two seeds: what it checks is the wake-up,
// not the links.
class ProbeAsleepOnSimNet : public ProbeOnSimNet {};

TEST_P(ProbeAsleepOnSimNet, AWaitBegunOnAnIdleNodeIsFailedWithinTheProbesBound) {
    using namespace maintenance;
    enum class Wait { Interest, LaterCall };
    for (const Wait kind : {Wait::Interest, Wait::LaterCall}) {
        SCOPED_TRACE(kind == Wait::Interest ? "an Interest" : "a pending call");
        // A fresh pair each time: a failed peer stays failed.
        auto x = make(static_cast<uint8_t>(0x80 + 2 * static_cast<int>(kind)));
        auto y = make(static_cast<uint8_t>(0x81 + 2 * static_cast<int>(kind)));
        ASSERT_TRUE(x && y);
        ASSERT_TRUE(node::test::pair_nodes(*rt_, *y, *x));
        node::start_arc(x);
        node::start_arc(y);
        auto served = serve::serve_service(RpcNodeParts::of(*y), "echo", unary_handler(echo_handler));
        ASSERT_TRUE(served) << served.error().to_string();
        auto rpc = std::make_unique<ZereRpc>(ZereRpc::for_node(*x));
        auto call = [&] {
            CallOptions options;
            options.deadline_ns = now() + 30'000'000'000ULL;
            return rpc->call(y->node_id(), "echo", Bytes::copy_from(std::string_view("idle")), options);
        };
        if (kind == Wait::LaterCall) {
            auto answered = sim_.run(*rt_, call(), kStep);
            ASSERT_TRUE(answered && *answered) << (answered && !*answered ? answered->error().to_string() : "");
        }
        auto& xboard = *x->peers()->peer_lives;
        sim_.net->cut({x->local_addr()}, {y->local_addr()});
        // Nobody waits for 1.5 s, longer than the quiet time (the probe sleeps), the peer silent all along.
        ASSERT_FALSE(sim_.advance_until([&] { return xboard.failures() > 0; }, 500ms, 1500ms));
        const uint64_t begun = now();
        std::optional<peers::PeerLives::Interest> interest;
        std::optional<rt::JoinHandle<Result<UnaryReply, RpcError>>> pending;
        if (kind == Wait::Interest)
            interest.emplace(peers::PeerLives::interest(x->peers()->peer_lives, y->node_id()));
        else
            pending.emplace(rt::spawn(rt_->handle(), call()));
        constexpr auto kFailStep = 2 * kStep;
        ASSERT_TRUE(sim_.advance_until([&] { return xboard.is_failed(y->node_id()); }, kFailStep, 4s))
            << "not failed 4 s after the wait began";
        const uint64_t took = xboard.record_of(y->node_id())->at_ns - begun;
        EXPECT_LE(took, kProbeQuiet_ns + kProbeBound_ns + 2 * kProbeTick_ns + kFailStep.count()) << took;
        EXPECT_TRUE(xboard.record_of(y->node_id())->cause.starts_with("no authenticated answer to "));
        if (pending) {
            ASSERT_TRUE(sim_.advance_until([&] { return pending->is_finished(); }, kFailStep, 1s));
            auto ended = pending->join_blocking();
            ASSERT_TRUE(ended && !*ended);
            EXPECT_TRUE(ended->error().peer_failed()) << ended->error().to_string();
        }
        interest.reset();
        rpc.reset();
        served = {};
        for (auto* n : {&x, &y}) (void)rt::block_on(rt_->handle(), node::shutdown(**n));
    }
}

// The failure's silence is the peer's last packet, also when the wait on it began later (the probe
// awake for another peer's wait): what the node took in between (a new life of the peer, announced
// through a neighbour) is newer than the silence, and its clean-up keeps it.
TEST_P(ProbeAsleepOnSimNet, AFailuresSilenceBeginsAtThePeersLastPacketNotAtTheWait) {
    auto c = make(0x73);
    ASSERT_TRUE(c);
    ASSERT_TRUE(node::test::pair_nodes(*rt_, *c, *a_));
    node::start_arc(c);
    auto awake = peers::PeerLives::interest(a_->peers()->peer_lives, c->node_id());
    EXPECT_FALSE(sim_.advance_until([&] { return board().failures() > 0; }, kStep, 1s));
    cut();
    const uint64_t cut_wall = sim_.clock->wall_ns();
    // Nobody waits on B for 1.5 s; then a wait begins, and the probe fails it.
    EXPECT_FALSE(sim_.advance_until([&] { return board().failures() > 0; }, kStep, 1500ms));
    const uint64_t begun_wall = sim_.clock->wall_ns();
    auto interest = watch_b();
    ASSERT_TRUE(sim_.advance_until([&] { return board().failure_of(b_->node_id()).has_value(); }, kStep, 10s));
    const auto record = board().record_of(b_->node_id());
    ASSERT_TRUE(record && record->silent_since_wall_ns != 0);
    // Heard last at most the links' delay before the cut, never after it (here: 1.5 s before the wait).
    EXPECT_LE(record->silent_since_wall_ns, cut_wall)
        << "silent since " << (begun_wall - record->silent_since_wall_ns) << " ns before the wait began";
    EXPECT_GE(record->silent_since_wall_ns + 2'000'000'000ULL, cut_wall);
    EXPECT_FALSE(board().is_failed(c->node_id()));
    (void)rt::block_on(rt_->handle(), node::shutdown(*c));
}

INSTANTIATE_TEST_SUITE_P(Seeds, ProbeOnSimNet, ::testing::Values(1, 2, 3, 4, 5));
INSTANTIATE_TEST_SUITE_P(Seeds, ProbeAsleepOnSimNet, ::testing::Values(1, 2));

}  // namespace
}  // namespace qel::zere::rpc::test
