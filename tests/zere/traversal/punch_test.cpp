// The punch task on a node that is not started, so that only the punch's own tasks sleep on its
// manual clock: the send schedule, the completion rules of the punch datagram handler and the permits.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <functional>
#include <vector>

#include "zere/traversal/punch.hpp"

#include "zere/support/loopback_socket.hpp"
#include "zere/traversal/traversal_fixture.hpp"

namespace qel::zere::traversal::test {
namespace {

constexpr uint64_t kPeer = 0x5151;

class Punch : public TraversalMesh {
protected:
    void SetUp() override {
        clock_ = std::make_shared<rt::ManualClock>();
        a_ = make(1, clock_);
        c_ = make(3, clock_);
        pair(c_, a_);
        // The bring-up leaves short-lived sleepers (the pingwave burst's rounds); let them run out so
        // that the count of sleeping tasks moves only with the punch's own.
        for (int i = 0; i < 10; ++i) clock_->advance(1s);
        size_t last = SIZE_MAX, same = 0;
        eventually([&] {
            const size_t n = clock_->sleepers();
            same = n == last ? same + 1 : 0;
            last = n;
            return same >= 50;
        });
    }
    PunchIntroduce intro(int64_t fire_in_ms) const {
        const int64_t now_ms = static_cast<int64_t>(clock_->wall_ns() / 1'000'000);
        return PunchIntroduce{kPeer, peer_.addr, static_cast<uint64_t>(now_ms + fire_in_ms)};
    }
    // Starts a punch towards the peer socket and moves the clock to each expected send time in turn
    // (the sender's deadlines are absolute, so each jump wakes it exactly once); each datagram must
    // arrive, and nothing after the last. Before each jump the punch's tasks are asleep again: the
    // sender and, until the time-out, the waiter.
    void expect_schedule(int64_t fire_in_ms, const std::vector<int64_t>& expected) {
        const size_t base = clock_->sleepers();
        punch_task(layer(*a_), c_->node_id(), intro(fire_in_ms), nullptr);
        ASSERT_TRUE(clock_->wait_for_sleepers(base + 2, qel::test::kEventuallyBound));
        int64_t now = 0;
        for (size_t i = 0; i < expected.size(); ++i) {
            clock_->advance(std::chrono::milliseconds(expected[i] - now));
            now = expected[i];
            auto d = peer_.recv(qel::test::kEventuallyBound);
            ASSERT_TRUE(d) << "no datagram at " << now << " ms (fire in " << fire_in_ms << " ms)";
            EXPECT_EQ(d->size(), 14u);
            if (i + 1 < expected.size()) {
                ASSERT_TRUE(clock_->wait_for_sleepers(base + (now < 5000 ? 2 : 1), qel::test::kEventuallyBound))
                    << "at " << now << " ms: " << clock_->sleepers() << " asleep, " << base << " before";
            }
        }
        clock_->advance(std::chrono::milliseconds(6000 - now));
        EXPECT_FALSE(peer_.recv(50ms)) << "a datagram after " << now << " ms";
        EXPECT_FALSE(layer(*a_)->pending_punches.contains(peer_.addr));  // removed at the time-out
    }
    // Moves the clock past a punch's time-out, 50 ms a step, until `done` holds. Each step waits a
    // little for `done`: on a loaded machine the punch task can run behind the clock, and a task that
    // wakes after the last step would sleep for a time the test never reaches.
    bool run_out_until(const std::function<bool()>& done) {
        for (int i = 0; i < 400; ++i) {
            if (eventually(done, 20ms)) return true;
            clock_->advance(50ms);
        }
        return eventually(done);
    }

    std::shared_ptr<rt::ManualClock> clock_;
    std::shared_ptr<node::ZereNode> a_, c_;
    zere::test::LoopbackSocket peer_;
};

TEST_F(Punch, ScheduleFollowsTheFireTimeThenRepeatsUntilTheTimeOut) {
    struct Row {
        int64_t fire_in_ms;
        std::vector<int64_t> expected;
    };
    std::vector<int64_t> ahead = {400, 500, 650};
    for (int64_t t = 900; t <= 5150; t += 250) ahead.push_back(t);
    std::vector<int64_t> past = {0, 100, 250};
    for (int64_t t = 500; t <= 5000; t += 250) past.push_back(t);
    const Row rows[] = {{400, ahead}, {-1000, past}, {9000, {5000, 5100, 5250}}};
    for (const auto& row : rows) expect_schedule(row.fire_in_ms, row.expected);
}

TEST_F(Punch, OnlyTheExpectedNodeFromExactlyThePunchedAddressCompletesAndPermitsComeBack) {
    auto l = layer(*a_);
    auto state = l->rendezvous;
    PunchDatagramHandler handler(l);
    const auto ph = encode_punch_datagram(kPeer);
    const auto other = encode_punch_datagram(kPeer + 1);
    SocketAddr other_port = peer_.addr;
    other_port.set_port(static_cast<uint16_t>(peer_.addr.port() + 1));

    punch_task(l, c_->node_id(), intro(0), state->try_permit(8));
    EXPECT_EQ(state->punches_in_flight.load(), 1u);
    handler.handle(Datagram{Bytes::copy_from(std::span<const uint8_t>(other)), peer_.addr});
    handler.handle(Datagram{Bytes::copy_from(std::span<const uint8_t>(ph)), other_port});
    EXPECT_TRUE(l->pending_punches.contains(peer_.addr));
    handler.handle(Datagram{Bytes::copy_from(std::span<const uint8_t>(ph)), peer_.addr});
    EXPECT_FALSE(l->pending_punches.contains(peer_.addr));
    EXPECT_TRUE(eventually([&] { return state->punches_in_flight.load() == 0; }));
    EXPECT_EQ(l->counters.punches_completed.load(), 1u);

    // A later datagram finds no punch and completes nothing.
    handler.handle(Datagram{Bytes::copy_from(std::span<const uint8_t>(ph)), peer_.addr});
    EXPECT_EQ(l->counters.punches_completed.load(), 1u);

    // Early stop: no session with the coordinator; the permit is back at once.
    punch_task(l, 0xDEAD, intro(0), state->try_permit(8));
    EXPECT_EQ(state->punches_in_flight.load(), 0u);
    EXPECT_FALSE(l->pending_punches.contains(peer_.addr));

    // A second punch towards the same address ends the first without an acknowledgement; time-outs
    // give the permits back.
    punch_task(l, c_->node_id(), intro(0), state->try_permit(8));
    punch_task(l, c_->node_id(), intro(0), state->try_permit(8));
    EXPECT_TRUE(eventually([&] { return state->punches_in_flight.load() == 1; }));
    EXPECT_TRUE(run_out_until([&] { return state->punches_in_flight.load() == 0; }));
    EXPECT_EQ(l->counters.punches_completed.load(), 1u);
}

TEST(PunchDelay, AheadPastAndBeyondTheTimeOut) {
    const uint64_t now_ns = 1'000'000'000'000ULL;  // 1,000,000 ms
    const Nanos cap = std::chrono::seconds(5);
    EXPECT_EQ(punch_delay(1'000'400, now_ns, cap), std::chrono::milliseconds(400));
    EXPECT_EQ(punch_delay(999'000, now_ns, cap), Nanos(0));
    EXPECT_EQ(punch_delay(1'000'000, now_ns, cap), Nanos(0));
    EXPECT_EQ(punch_delay(1'009'000, now_ns, cap), cap);
}

}  // namespace
}  // namespace qel::zere::traversal::test
