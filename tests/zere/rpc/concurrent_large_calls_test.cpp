// Many concurrent unary calls with bodies of many packets between two started nodes on 127.0.0.1, each
// on its own runtime and the real clock: every call completes and echoes its body byte for byte, and
// nothing is dropped on the way. The calls' pieces share one stream in each direction; the receive path
// hands them to the server's request queue faster than its loop takes them, so a stream whose credit
// went back before the loop took its frames overran that queue, lost pieces, and left calls waiting for
// ever on messages that could never complete.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "runtime/runtime.hpp"
#include "zere/connect/connect.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/peers/entity_binding.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc/metrics.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/reassembly.hpp"
#include "zere/rpc/rpc_component.hpp"
#include "zere/rpc/serve_loop/serve_loop.hpp"
#include "zere/rpc/server/rpc_server.hpp"
#include "zere/wire/reliability.hpp"

#include "support/wait.hpp"
#include "zere/channel/wrapped_socket_pair.hpp"

namespace qel::zere::rpc::test {

namespace {

using Node = std::shared_ptr<node::ZereNode>;

rt::Task<UnaryOutcome> echo_body(RpcCallContext ctx) {
    RpcResponse response;
    response.body = ctx.request.body;
    co_return UnaryOutcome{std::move(response)};
}

// Bytes that differ per call and per offset, so a piece of one call in another's body shows.
Bytes body_of(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = static_cast<uint8_t>(x);
    }
    return Bytes(std::move(v));
}

// A node's socket that loses the first sending of one in `every` large datagrams (those that carry
// pieces of a frame in pieces): the streams resend them, sealed afresh from what they kept. With
// `hostile` set it also swaps each pair of large datagrams of a batch that it keeps, so pieces arrive
// out of order, and sends before one in `kForgeEvery` of them two forgeries with its header and
// counter: one whose deciphered FRAGMENT offset would differ (a flipped bit where the offset lies
// sealed), one whose piece would differ. The receiver must refuse both without touching the message
// they would claim a place in, and still take the genuine datagram behind them.
class LosingTransport final : public channel::ForwardingTransport {
public:
    static constexpr uint64_t kForgeEvery = 17;
    // Where the FRAGMENT offset of a packet's one event lies: the event's u32 length, then the frame.
    static constexpr size_t kSealedOffsetAt = kHeaderLen + 4 + 44;

    LosingTransport(std::shared_ptr<Transport> inner, uint64_t every, bool hostile)
        : ForwardingTransport(std::move(inner)), every_(every), hostile_(hostile) {}

    // First sendings of data packets leave in batches; resends one at a time, and those all leave.
    rt::Task<BatchSent> send_batch(std::span<const Bytes> datagrams, std::span<const SocketAddr> targets) override {
        std::vector<Bytes> kept;
        std::vector<SocketAddr> to;
        size_t large_kept = 0;
        for (size_t i = 0; i < datagrams.size(); ++i) {
            const bool large = datagrams[i].size() >= 4000;
            if (large && seen_.fetch_add(1) % every_ == every_ - 1) {
                lost_.fetch_add(1);
                continue;
            }
            const bool forge = large && hostile_ && seen_.load() % kForgeEvery == 0;
            if (forge) {
                for (const size_t at : {kSealedOffsetAt, datagrams[i].size() / 2}) {
                    kept.push_back(forged(datagrams[i], at));
                    to.push_back(targets[i]);
                    forged_.fetch_add(1);
                }
            }
            kept.push_back(datagrams[i]);
            to.push_back(targets[i]);
            // Swapped with the large datagram before it, unless forgeries went just ahead of this one.
            if (large && hostile_ && !forge && ++large_kept % 2 == 0 && kept.size() >= 2 &&
                kept[kept.size() - 2].size() >= 4000) {
                std::swap(kept[kept.size() - 1], kept[kept.size() - 2]);
                std::swap(to[to.size() - 1], to[to.size() - 2]);
                swapped_.fetch_add(1);
            }
        }
        BatchSent sent = co_await inner_->send_batch(kept, to);
        // What was lost counts as sent, as a datagram the network drops does; forgeries do not count.
        if (sent.sent == kept.size()) sent.sent = datagrams.size();
        co_return sent;
    }
    uint64_t lost() const noexcept { return lost_.load(); }
    uint64_t forged() const noexcept { return forged_.load(); }
    uint64_t swapped() const noexcept { return swapped_.load(); }

private:
    static Bytes forged(const Bytes& genuine, size_t at) {
        std::vector<uint8_t> v(genuine.begin(), genuine.end());
        v[at] ^= 0x40;
        return Bytes(std::move(v));
    }

    uint64_t every_;
    bool hostile_;
    std::atomic<uint64_t> seen_{0};
    std::atomic<uint64_t> lost_{0};
    std::atomic<uint64_t> forged_{0};
    std::atomic<uint64_t> swapped_{0};
};

// Two nodes, each on a runtime of two workers, with a direct session and each one's entity bound at
// the other; `b` serves "echo". With `lose_every_` set, each node's socket is a LosingTransport.
class ConcurrentLargeCalls : public ::testing::Test {
protected:
    uint64_t lose_every_ = 0;
    bool hostile_ = false;
    std::vector<std::shared_ptr<LosingTransport>> losing_;
    std::mutex losing_mu_;

    void SetUp() override {
        rt_a_ = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "qel-a"});
        rt_b_ = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "qel-b"});
        std::array<uint8_t, 32> psk{};
        random_bytes(psk);
        node::BuildHooks hooks;
        if (lose_every_ != 0)
            hooks.transport_factory = [this](const rt::RuntimeHandle& h, const TransportSettings& settings) {
                auto bound = Transport::bind(h, settings);
                if (!bound) return bound;
                auto losing = std::make_shared<LosingTransport>(std::move(*bound), lose_every_, hostile_);
                std::lock_guard lock(losing_mu_);
                losing_.push_back(losing);
                return platform::OsResult<std::shared_ptr<Transport>>(std::move(losing));
            };
        auto make = [&](const std::shared_ptr<rt::Runtime>& rt) {
            auto made = node::ZereNode::create(EntityKeypair::generate(),
                                               node::ZereNodeConfig::defaults(SocketAddr::loopback_v4(0), psk),
                                               rt->handle(), rt::system_node_clock(), hooks);
            EXPECT_TRUE(made) << made.error().to_string();
            return made ? std::move(*made) : nullptr;
        };
        a_ = make(rt_a_);
        b_ = make(rt_b_);
        ASSERT_TRUE(a_ && b_);
        std::array<uint8_t, 32> key{};
        const auto pk = b_->static_keypair().public_key();
        std::copy(pk.begin(), pk.end(), key.begin());
        auto accepted = rt::spawn(rt_b_->handle(), connect::accept(*b_, a_->node_id()));
        auto connected = rt::block_on(rt_a_->handle(), connect::connect(*a_, b_->local_addr(), key, b_->node_id()));
        auto from = accepted.join_blocking();
        ASSERT_TRUE(connected && *connected && from && *from);
        node::start_arc(a_);
        node::start_arc(b_);
        for (auto [on, of] : {std::pair{a_, b_}, std::pair{b_, a_}}) {
            const auto bound = peers::bind_peer_entity(*on->peers(), of->node_id(), of->identity().entity_id());
            ASSERT_TRUE(bound == peers::EntityBinding::Bound || bound == peers::EntityBinding::AlreadyBound);
        }
        auto served = serve::serve_service(RpcNodeParts::of(*b_), "echo", unary_handler(echo_body));
        ASSERT_TRUE(served) << served.error().to_string();
        served_.emplace(std::move(*served));
    }

    void TearDown() override {
        served_.reset();
        for (auto& [n, rt] : {std::pair{a_, rt_a_}, std::pair{b_, rt_b_}})
            if (n) (void)rt::block_on(rt->handle(), node::shutdown(*n));
        a_.reset();
        b_.reset();
        rt_a_->shutdown();
        rt_b_->shutdown();
    }

    std::shared_ptr<rt::Runtime> rt_a_, rt_b_;
    Node a_, b_;
    std::optional<serve::RpcServiceHandle> served_;
};

// `calls` calls one after another (a closed loop: the next call as soon as the previous one answered):
// empty when every answer was the body sent, else what went wrong first.
rt::Task<std::string> echo_calls(ZereRpc client, uint64_t target, Bytes body, int calls) {
    for (int i = 0; i < calls; ++i) {
        auto reply = co_await client.call(target, "echo", body);
        if (!reply) co_return reply.error().to_string();
        if (!(reply->body == body))
            co_return "echoed " + std::to_string(reply->body.size()) + " bytes, not the body sent";
    }
    co_return std::string();
}

// What the two nodes lost or hold half-gathered, for a failure's message.
std::string losses(const Node& a, const Node& b) {
    std::string out;
    for (const auto& [name, n] : {std::pair{"caller", a}, std::pair{"server", b}}) {
        const ReassemblyStats s = n->rpc()->reassembly->stats();
        out += std::string(name) + ": completed " + std::to_string(s.completed) + ", partial " +
               std::to_string(s.partial_messages) + ", refused at the peer cap " + std::to_string(s.refused_peer_cap) +
               ", at the total cap " + std::to_string(s.refused_total_cap) + ", expired " + std::to_string(s.expired);
        for (const auto& m : n->rpc()->metrics->snapshot())
            out += ", " + m.service + " requests dropped " + std::to_string(m.request_queue_dropped_total) +
                   ", responses dropped " + std::to_string(m.response_queue_dropped_total);
        out += "; ";
    }
    return out;
}

// `calls` callers of `each` calls with bodies of `body_bytes` bytes, all at once, each making its next call
// as soon as the last one answered, so the calls' pieces keep arriving interleaved on both streams
// while earlier calls finish: each caller's answers are its bodies byte for byte, and nothing was lost
// on the way (the server's request queue took every frame the stream carried, and every piece on
// either side went into a message that completed).
void run_callers(const Node& a, const Node& b, const std::shared_ptr<rt::Runtime>& rt_a, size_t calls,
                 size_t body_bytes, int each) {
    const ZereRpc client = ZereRpc::for_node(*a);
    std::vector<rt::JoinHandle<std::string>> callers;
    for (size_t i = 0; i < calls; ++i)
        callers.push_back(rt::spawn(
            rt_a->handle(), echo_calls(client, b->node_id(), body_of(body_bytes, static_cast<uint32_t>(i + 1)), each)));
    // A generous bound, only so that a hang fails the test instead of stalling the suite.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (size_t i = 0; i < calls; ++i) {
        while (!callers[i].is_finished() && std::chrono::steady_clock::now() < give_up)
            // The poll step of a wait bounded by give_up (120 s, far above a loaded machine's need).
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        size_t unfinished = 0;
        for (const auto& c : callers) unfinished += c.is_finished() ? 0 : 1;
        ASSERT_TRUE(callers[i].is_finished())
            << unfinished << " of " << calls << " callers did not end; " << losses(a, b);
        auto done = callers[i].join_blocking();
        ASSERT_TRUE(done) << "caller " << i << " ended abnormally";
        EXPECT_EQ(*done, "") << "caller " << i;
    }
    for (const auto& m : b->rpc()->metrics->snapshot()) EXPECT_EQ(m.request_queue_dropped_total, 0u) << m.service;
    for (const Node& n : {a, b}) {
        const ReassemblyStats s = n->rpc()->reassembly->stats();
        EXPECT_EQ(s.completed, each * calls);
        EXPECT_EQ(s.partial_messages, 0u);
        EXPECT_EQ(s.reserved_bytes, 0u);
        EXPECT_EQ(s.refused_malformed + s.refused_overlap + s.refused_carried + s.refused_call_cap +
                      s.refused_peer_cap + s.refused_total_cap + s.expired + s.discarded,
                  0u);
    }
}

// What the reliable streams of `on`'s session with `of` sent again, and whether any still has packets
// in flight.
struct ResendCount {
    uint64_t resends = 0;
    bool in_flight = false;
};

ResendCount resends_of(const Node& on, const Node& of) {
    ResendCount c;
    std::shared_ptr<Session> session;
    on->peers()->peers->with(of->node_id(), [&](const peers::PeerInfo& p) { session = p.session; });
    if (!session) return c;
    session->streams().for_each([&](uint64_t, const std::shared_ptr<StreamState>& s) {
        std::lock_guard lock(s->mutex);
        if (!s->reliable) return;
        const auto& r = static_cast<const ReliableStream&>(*s->reliability);
        c.resends += r.resends();
        c.in_flight = c.in_flight || r.has_in_flight();
    });
    return c;
}

// The pieces of requests and answers are sealed from the bodies where they lie, and a lost one is
// sealed again from what its stream kept of it: with one in 40 large datagrams lost in each
// direction, every answer is still its body, byte for byte. The hostile run also reorders pieces and
// sends forged copies ahead of genuine ones: every forgery is refused, and no message they named was
// corrupted or given up (run_callers checks every echo byte and that nothing was refused).
class LossyLargeCalls : public ConcurrentLargeCalls, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        lose_every_ = 40;
        hostile_ = GetParam();
        ConcurrentLargeCalls::SetUp();
    }
};

TEST_P(LossyLargeCalls, PiecesLostOnTheWayAreResentWhole) {
    auto sealed_refused = [&] {
        return a_->receive()->counters.sealed_refused.load() + b_->receive()->counters.sealed_refused.load();
    };
    const uint64_t refused_before = sealed_refused();
    run_callers(a_, b_, rt_a_, 8, (size_t{1} << 20) + 333, 2);
    uint64_t lost = 0;
    uint64_t forged = 0;
    {
        std::lock_guard lock(losing_mu_);
        ASSERT_EQ(losing_.size(), 2u);
        for (const auto& t : losing_) {
            EXPECT_GT(t->lost(), 0u) << "a node lost nothing: its pieces were never resent";
            lost += t->lost();
            forged += t->forged();
            if (hostile_) {
                EXPECT_GT(t->forged(), 0u) << "a node forged nothing";
                EXPECT_GT(t->swapped(), 0u) << "a node reordered nothing";
            }
        }
    }
    EXPECT_GT(lost, 2u);
    // Forgeries came and were refused (a loaded loopback may drop some of the hundreds sent, as it
    // drops genuine ones, so not each one is counted); none was taken: every echo matched above.
    if (hostile_) {
        EXPECT_GT(sealed_refused() - refused_before, 0u) << forged << " forged";
    }
}

// One caller losing one in 40 pieces each way: every loss is resent and every call answered, and
// what goes again is the lost pieces (a resend of a piece never lost is one of a few that a
// stalled thread may cost, as without loss).
TEST_P(LossyLargeCalls, OneCallerResendsWhatWasLostAndLittleElse) {
    // Reordered and forged pieces bring resends of their own; the count is for loss alone.
    if (hostile_) GTEST_SKIP() << "counted on the lossy path only";
    run_callers(a_, b_, rt_a_, 1, size_t{1} << 20, 12);
    ASSERT_TRUE(qel::test::eventually([&] { return !resends_of(a_, b_).in_flight && !resends_of(b_, a_).in_flight; }));
    uint64_t lost = 0;
    {
        std::lock_guard lock(losing_mu_);
        for (const auto& t : losing_) lost += t->lost();
    }
    const uint64_t resent = resends_of(a_, b_).resends + resends_of(b_, a_).resends;
    EXPECT_GT(lost, 2u);
    EXPECT_GE(resent, lost);
    EXPECT_LE(resent, 2 * lost + 3) << "lost " << lost;
}

INSTANTIATE_TEST_SUITE_P(Paths, LossyLargeCalls, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Hostile" : "Lossy"; });

TEST_F(ConcurrentLargeCalls, SixtyFourCallsOfOneMebibyteAllEchoByteExact) {
    run_callers(a_, b_, rt_a_, 64, size_t{1} << 20, 3);
}

}  // namespace
}  // namespace qel::zere::rpc::test
