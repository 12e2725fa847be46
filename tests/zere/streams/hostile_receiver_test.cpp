// A hostile receiver cannot make a sender hold more than it chose. Two started nodes on 127.0.0.1,
// A sending through the loss proxy, which drops every data packet on the way to B; B never consumes
// anything, yet grants credit without end and acknowledges, as selective ack ranges, packets it never
// got. It does so in rounds: every kRound it acknowledges all that A sent so far, so A's congestion
// window doubles per round while the packets of the round stay in flight, as many as A can send in
// one round, however slow the machine. The round is shorter than the resend time-out such round
// trips make (about one and a half rounds), so nothing is resent and no time-out shrinks the window.
// A's reliable streams hold at most the per-stream cap of packets each, and together at most the node
// cap beyond the uncounted packets of each stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "zere/connect/connect.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/routing.hpp"
#include "zere/streams/control.hpp"
#include "zere/streams/credit.hpp"
#include "zere/streams/send.hpp"
#include "zere/streams/senders.hpp"

#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/support/lossy_proxy.hpp"

namespace qel::zere::streams {
namespace {

using node::ZereNode;

constexpr size_t kEventLen = 8000;  // one event fills a packet
constexpr size_t kEvents = 5000;    // about 40 MiB: well past the per-stream cap
constexpr auto kRound = std::chrono::milliseconds(20);

rt::Task<void> send_events(StreamSendContext c, StreamHandle h, size_t count) {
    const std::vector<uint8_t> body(kEventLen, 0x33);
    for (size_t i = 0; i < count; ++i) {
        std::vector<Bytes> events{Bytes::copy_from(std::span<const uint8_t>(body))};
        auto r = co_await send_with_retry(c, h, std::move(events), 1'000'000);
        if (!r) co_return;  // the node shut down
    }
}

class HostileReceiver : public ::testing::Test {
protected:
    std::shared_ptr<ZereNode> make(uint8_t seed_byte) {
        std::array<uint8_t, 32> seed{};
        seed.fill(seed_byte);
        return node::test::make_steady_node(EntityKeypair::from_seed(seed), rt_->handle(), rt::system_node_clock());
    }
    void TearDown() override {
        for (auto* n : {&a_, &b_})
            if (*n) (void)rt::block_on(rt_->handle(), node::shutdown(**n));
    }

    // Connects A to B through the proxy and starts both; A's ledger gets `node_cap` bytes.
    void connect_through(test::LossyProxy& proxy, uint64_t node_cap) {
        a_->streams()->credit_ledger = std::make_shared<CreditLedger>(node_cap);
        std::array<uint8_t, 32> key{};
        auto pk = b_->static_keypair().public_key();
        std::copy(pk.begin(), pk.end(), key.begin());
        auto accepted_peer = rt::spawn(rt_->handle(), connect::accept(*b_, a_->node_id()));
        auto connected = rt::block_on(rt_->handle(), connect::connect(*a_, proxy.a_side(), key, b_->node_id()));
        ASSERT_TRUE(connected && *connected);
        auto from = accepted_peer.join_blocking();
        ASSERT_TRUE(from && *from);
        node::start_arc(a_);
        node::start_arc(b_);
    }

    // B's forged control traffic for `stream`: a grant of everything, and a selective ack of every
    // sequence A took so far (read from A's state, as a receiver could guess them), base 0.
    void forge(uint64_t stream, const StreamState& sender_state) {
        auto info = b_->peers()->peers->get(a_->node_id());
        ASSERT_TRUE(info && info->session);
        const uint64_t next = sender_state.tx_seq.load();
        const SeqRange acked{0, next};
        std::vector<Bytes> grant{encode(CreditGrant{stream, uint64_t{1} << 62})};
        std::vector<Bytes> ack{SelectiveAck::of(stream, 0, std::span<const SeqRange>(&acked, 1)).encode()};
        const auto to = peers::path_addr(info->path);
        auto transport = b_->routing()->transport;
        (void)rt::block_on(rt_->handle(), send_control_events(transport, info->session, to, kCreditGrantId, grant));
        if (next > 0)
            (void)rt::block_on(rt_->handle(), send_control_events(transport, info->session, to, kSelectiveAckId, ack));
    }

    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime(2);
    std::shared_ptr<ZereNode> a_, b_;
};

TEST_F(HostileReceiver, GrantsWithoutConsumingAndAcksOfWhatNeverArrivedStopAtTheCaps) {
    struct Case {
        const char* name;
        size_t streams;
        uint64_t node_cap;
        size_t bound;  // packets all streams together may hold
        size_t reach;  // what the forgery makes them hold at least
    };
    const size_t per_stream = kStreamCreditCap / kMaxPacketCost;
    const uint64_t small_cap = 128 * kMaxPacketCost;
    const Case cases[] = {
        {"one stream, the per-stream cap", 1, kNodeCreditCap, per_stream, 2 * kUncountedHeldPackets},
        {"three streams, a 1 MiB node cap", 3, small_cap, 3 * kUncountedHeldPackets + 128, 128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        a_ = make(0x81);
        b_ = make(0x82);
        ASSERT_TRUE(a_ && b_);
        test::LossyProxy proxy(b_->local_addr(), {}, 7);
        connect_through(proxy, c.node_cap);
        if (HasFatalFailure()) return;

        // Every data packet (subprotocol 0) on the way to B is lost.
        proxy.drop_subprotocol.store(0);
        proxy.drop_next.store(UINT32_MAX);

        // Windows the sender chose large: the reliable window alone would let it hold 16384 packets.
        const StreamConfig config{64u << 20, 1, true, false};
        const auto ctx = StreamSendContext::from_node(*a_);
        std::vector<std::shared_ptr<StreamState>> states;
        std::vector<rt::JoinHandle<void>> sending;
        for (size_t i = 0; i < c.streams; ++i) {
            auto handle = open_stream(ctx, b_->node_id(), 0x40000 + i, config, 4096);
            ASSERT_TRUE(handle);
            states.push_back(a_->peers()->peers->get(b_->node_id())->session->streams().get(0x40000 + i));
            sending.push_back(rt::spawn(rt_->handle(), send_events(ctx, *handle, kEvents)));
        }

        // Watched until the forgery reached what it should (within a minute, however loaded the
        // machine), then two seconds more: the bounds must hold all the while. What A holds is read at
        // the end of each round, before B's acknowledgements of it.
        size_t most = 0, most_one = 0;
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::optional<std::chrono::steady_clock::time_point> reached;
        for (size_t i = 0; i < states.size(); ++i) forge(0x40000 + i, *states[i]);
        while (std::chrono::steady_clock::now() < limit &&
               (!reached || std::chrono::steady_clock::now() < *reached + std::chrono::seconds(2))) {
            std::this_thread::sleep_for(kRound);
            // One instant for all streams: their mutexes held together.
            std::vector<std::unique_lock<std::mutex>> locks;
            for (auto& st : states) locks.emplace_back(st->mutex, std::defer_lock);
            size_t total = 0;
            if (states.size() == 1) {
                locks[0].lock();
            } else {
                std::lock(locks[0], locks[1], locks[2]);
            }
            for (auto& st : states) {
                const size_t held =
                    static_cast<ReliableStream*>(st->reliability.get())->in_flight_count() + st->reliable_reserved;
                most_one = std::max(most_one, held);
                total += held;
            }
            locks.clear();
            most = std::max(most, total);
            if (!reached && most >= c.reach) reached = std::chrono::steady_clock::now();
            for (size_t i = 0; i < states.size(); ++i) forge(0x40000 + i, *states[i]);
        }
        std::printf("%s: at most %zu packets held (%zu on one stream), %s\n", c.name, most, most_one,
                    reached ? "reached" : "not reached");
        // The forgery worked: the sender held more than a stream's uncounted packets (and, under the
        // small node cap, reached it).
        EXPECT_GE(most, c.reach);
        // A slot being asked for on a stream counts until the ledger refused it: one more per stream.
        EXPECT_LE(most_one, per_stream);
        EXPECT_LE(most, c.bound + c.streams);
        EXPECT_LE(a_->streams()->credit_ledger->held_packets(), c.node_cap / kMaxPacketCost);

        for (auto* n : {&a_, &b_}) (void)rt::block_on(rt_->handle(), node::shutdown(**n));
        for (auto& s : sending) (void)rt::block_on(rt_->handle(), std::move(s).join());
        a_.reset();
        b_.reset();
    }
}

}  // namespace
}  // namespace qel::zere::streams
