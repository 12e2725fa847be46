// A hostile receiver cannot make a sender hold more than it chose. Two started nodes on 127.0.0.1,
// A sending through the loss proxy, which drops every data packet on the way to B; B never consumes
// anything, yet grants credit without end and acknowledges, as selective ack ranges, packets it never
// got. It acknowledges all a stream sent each time the stream has half its congestion window in
// flight (only a window in use grows: acknowledgements that come faster than A fills its window, as
// they do where A sends slowly, would leave it as it started), so that the window grows in slow start
// until it is three times what the stream must be made to hold; then nothing more, and A fills the
// grown window with packets that stay in flight. A's reliable streams hold at most the per-stream cap
// of packets each, and together at most the node cap beyond the uncounted packets of each stream.
//
// The forgery works until the resend time-out of the first packets left in flight shrinks A's
// window below what it holds, and A stops. The forged acknowledgements set A's round trip, so its
// timer follows the pace A sends at; a sender stalled or timed out early (on a loaded machine, under
// a sanitizer) is not what the test is about, so the case is tried afresh (new nodes, new streams)
// until the forgery reached what it should, within a minute; the bounds must hold in every attempt.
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

#include "support/node_pair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/support/lossy_proxy.hpp"

namespace qel::zere::streams {
namespace {

using node::ZereNode;

constexpr size_t kEventLen = 8000;  // one event fills a packet
constexpr size_t kEvents = 5000;    // about 40 MiB: well past the per-stream cap

rt::Task<void> send_events(StreamSendContext c, StreamHandle h, size_t count) {
    const std::vector<uint8_t> body(kEventLen, 0x33);
    for (size_t i = 0; i < count; ++i) {
        std::vector<Bytes> events{Bytes::copy_from(std::span<const uint8_t>(body))};
        auto r = co_await send_with_retry(c, h, std::move(events), 1'000'000);
        if (!r) co_return;  // the node shut down
    }
}

class HostileReceiver : public node::test::NodePairTest<> {
protected:
    std::shared_ptr<ZereNode> make(uint8_t seed_byte) {
        return make_node(seed_byte, {.steady = true, .clock = clock_});
    }

    // Connects A to B through the proxy and starts both; A's ledger gets `node_cap` bytes.
    void connect_through(test::LossyProxy& proxy, uint64_t node_cap) {
        a_->streams()->credit_ledger = std::make_shared<CreditLedger>(node_cap);
        ASSERT_TRUE(pair_via(proxy.a_side()));
        start();
    }

    // B's forged control traffic for the streams 0x40000 + i: for each a grant of everything, and for
    // those of `acked_streams` a selective ack of every sequence A took (read from A's state, as a receiver
    // could guess them), base 0. One packet of grants and one of acks for all streams, so that a
    // forgery takes as little time as it can.
    void forge(const std::vector<std::shared_ptr<StreamState>>& states, const std::vector<bool>& acked_streams) {
        auto info = b_->peers()->peers->get(a_->node_id());
        ASSERT_TRUE(info && info->session);
        std::vector<Bytes> grants, sacks;
        for (size_t i = 0; i < states.size(); ++i) {
            const uint64_t stream = 0x40000 + i;
            const uint64_t next = states[i]->tx_seq.load();
            const SeqRange acked{0, next};
            grants.push_back(encode(CreditGrant{stream, uint64_t{1} << 62}));
            if (acked_streams[i] && next > 0)
                sacks.push_back(SelectiveAck::of(stream, 0, std::span<const SeqRange>(&acked, 1)).encode());
        }
        const auto to = peers::path_addr(info->path);
        auto transport = b_->routing()->transport;
        (void)rt::block_on(rt_->handle(), send_control_events(transport, info->session, to, kCreditGrantId, grants));
        if (!sacks.empty())
            (void)rt::block_on(rt_->handle(),
                               send_control_events(transport, info->session, to, kSelectiveAckId, sacks));
    }

    // The nodes' clock moves by a millisecond per forged round: A's resend timer, set by the forged
    // round trips, then runs at the forger's pace however loaded the machine is (on the real clock a
    // forger slowed by the load was outrun by it, and the sender never filled what the case must reach).
    std::shared_ptr<rt::ManualClock> clock_ = std::make_shared<rt::ManualClock>();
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
        // No forgery makes one stream hold its cap's 2047 packets in a test's time (about 300 here, 50
        // under a sanitizer): that it held more than the uncounted ones, so the ledger counted, is
        // what shows the forgery worked.
        {"one stream, the per-stream cap", 1, kNodeCreditCap, per_stream, kUncountedHeldPackets + 1},
        {"three streams, a 1 MiB node cap", 3, small_cap, 3 * kUncountedHeldPackets + 128, 128},
    };
    using SteadyClock = std::chrono::steady_clock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t most = 0, most_one = 0, attempts = 0;
        bool reached = false;
        const auto limit = SteadyClock::now() + std::chrono::seconds(60);
        while (!reached && SteadyClock::now() < limit) {
            ++attempts;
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

            // Watched until the forgery reached what it should, then two seconds more, or until A
            // took no new sequence for 300 ms (it stopped short). The congestion window each stream
            // is grown to first: three times its share of what the case must reach, since A's resend
            // timer, set by the forged round trips, lets A fill about as much of it as it filled in
            // the last forged round trip before the first packets time out.
            const double grown_window = 3.0 * static_cast<double>(c.reach) / static_cast<double>(c.streams);
            std::vector<bool> grown(c.streams, false);
            std::optional<SteadyClock::time_point> reached_at;
            uint64_t taken = 0;
            auto progressed = SteadyClock::now();
            while (SteadyClock::now() < limit &&
                   (!reached_at || SteadyClock::now() < *reached_at + std::chrono::seconds(2))) {
                // One instant for all streams: their mutexes held together.
                std::vector<std::unique_lock<std::mutex>> locks;
                for (auto& st : states) locks.emplace_back(st->mutex, std::defer_lock);
                size_t total = 0;
                uint64_t now_taken = 0;
                std::vector<bool> ack(c.streams, false);
                if (states.size() == 1) {
                    locks[0].lock();
                } else {
                    std::lock(locks[0], locks[1], locks[2]);
                }
                for (size_t i = 0; i < states.size(); ++i) {
                    const auto* r = static_cast<ReliableStream*>(states[i]->reliability.get());
                    const size_t held = r->in_flight_count() + r->reserved();
                    most_one = std::max(most_one, held);
                    total += held;
                    now_taken += states[i]->tx_seq.load();
                    const double cwnd = r->congestion_window();
                    if (cwnd >= grown_window) grown[i] = true;
                    ack[i] = !grown[i] && 2.0 * static_cast<double>(held) >= cwnd;
                }
                locks.clear();
                most = std::max(most, total);
                if (!reached_at && total >= c.reach) reached_at = SteadyClock::now();
                if (now_taken != taken) {
                    taken = now_taken;
                    progressed = SteadyClock::now();
                } else if (!reached_at && SteadyClock::now() - progressed > std::chrono::milliseconds(300)) {
                    break;
                }
                forge(states, ack);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // pacing of the forged acknowledgements
                clock_->advance(std::chrono::milliseconds(1));
            }
            reached = reached_at.has_value();
            EXPECT_LE(a_->streams()->credit_ledger->held_packets(), c.node_cap / kMaxPacketCost);

            for (auto* n : {&a_, &b_}) (void)rt::block_on(rt_->handle(), node::shutdown(**n));
            // The stop wakes every sender waiting for room, and each then ends (not connected). One
            // that does not fails the attempt with what its stream held, instead of hanging the test.
            const bool ended = node::test::eventually([&] {
                return std::all_of(sending.begin(), sending.end(), [](const auto& s) { return s.is_finished(); });
            });
            if (!ended) {
                for (size_t i = 0; i < states.size(); ++i) {
                    const auto& st = states[i];
                    std::lock_guard lock(st->mutex);
                    const auto* r = static_cast<ReliableStream*>(st->reliability.get());
                    ADD_FAILURE() << "stream " << i << (sending[i].is_finished() ? " ended" : " still sending")
                                  << " after the stop: credit " << st->tx_credit_remaining.load() << ", in flight "
                                  << r->in_flight_count() << ", reserved " << r->reserved() << ", window "
                                  << r->congestion_window() << ", awaiting close " << st->awaiting_peer_close.load();
                }
                for (auto& s : sending) s.abort();
            }
            for (auto& s : sending) (void)rt::block_on(rt_->handle(), std::move(s).join());
            a_.reset();
            b_.reset();
        }
        std::printf("%s: at most %zu packets held (%zu on one stream), %s in %zu attempts\n", c.name, most, most_one,
                    reached ? "reached" : "not reached", attempts);
        // The forgery worked: the sender held more than a stream's uncounted packets (and, under the
        // small node cap, reached it).
        EXPECT_TRUE(reached) << "at most " << most << " of " << c.reach << " packets held";
        // A slot being asked for on a stream counts until the ledger refused it: one more per stream.
        EXPECT_LE(most_one, per_stream);
        EXPECT_LE(most, c.bound + c.streams);
    }
}

}  // namespace
}  // namespace qel::zere::streams
