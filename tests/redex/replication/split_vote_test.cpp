// Two members started at one instant, each running its own loop on one manual clock, their messages
// handed straight into each other's queues. Their ticks fall together, so both time out at one tick,
// stand at once and split the first epoch. Each draws the same parity every time (as two coin flips
// that agree): what separates them afterwards must be when, within the interval, each stands again,
// not whether it stands at a tick. A leader is elected within a few intervals, and the other follows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <thread>

#include "redex/file_support.hpp"
#include "redex/replication/runtime.hpp"
#include "support/wait.hpp"

namespace qel::redex::replication {
namespace {

constexpr uint64_t kHeartbeatMs = 100;
constexpr uint8_t kIdByte = 0x5B;

struct Member;

// Hands every message into the peer's queue at once (answers to the queue of answers).
class DirectTransport final : public ReplicationTransport {
public:
    DirectTransport(uint64_t self, std::map<uint64_t, Member*>* members) : self_(self), members_(members) {}
    rt::Task<SendResult> send(uint64_t peer, MessageBody message) override;

private:
    uint64_t self_;
    std::map<uint64_t, Member*>* members_;
};

struct Member {
    std::shared_ptr<RedexFile> file = RedexFile::create_in_memory("rep/split", RedexFileConfig{});
    std::shared_ptr<ReplicationRuntime> rt_;
    std::optional<ReplicationQueueSender> primary, responses;
    std::optional<rt::JoinHandle<void>> loop;

    Member(uint64_t self, uint64_t draw, const std::shared_ptr<rt::ManualClock>& clock, rt::RuntimeHandle runtime,
           std::map<uint64_t, Member*>* members) {
        RuntimeParts p;
        p.channel = "rep/split";
        p.file = file;
        p.channel_id.fill(kIdByte);
        p.self = self;
        p.members = {1, 2};
        p.config.heartbeat_ms = kHeartbeatMs;
        p.clock = clock;
        p.transport = std::make_shared<DirectTransport>(self, members);
        p.runtime = runtime;
        p.random = [draw] { return draw; };
        rt_ = std::make_shared<ReplicationRuntime>(std::move(p));
    }
    void start(rt::RuntimeHandle runtime) {
        auto [ptx, prx] = rt::mpsc::channel<ReplicationQueueItem>(kPrimaryQueueCapacity);
        auto [rtx, rrx] = rt::mpsc::channel<ReplicationQueueItem>(kResponseQueueCapacity);
        primary = std::move(ptx);
        responses = std::move(rtx);
        loop = rt::spawn(runtime, rt_->run(std::move(prx), std::move(rrx)));
    }
};

rt::Task<SendResult> DirectTransport::send(uint64_t peer, MessageBody message) {
    auto it = members_->find(peer);
    if (it != members_->end() && it->second->primary) {
        const bool answer =
            std::holds_alternative<SyncResponse>(message) || std::holds_alternative<SyncReject>(message);
        auto& queue = answer ? *it->second->responses : *it->second->primary;
        auto decoded = std::make_shared<const ReplicationMessage>(ReplicationMessage{self_, std::move(message)});
        (void)queue.try_send(ReplicationEvent{self_, Bytes{}, decoded});
    }
    co_return SendResult{};
}

TEST(ReplicationSplitVote, TwoMembersStartedTogetherElectOneWithinAFewIntervals) {
    auto clock = std::make_shared<rt::ManualClock>();
    auto runtime = test::small_runtime();
    std::map<uint64_t, Member*> members;
    // Both draws even; one pause ends early in the interval, the other late.
    const uint64_t interval_ns = kHeartbeatMs * 1'000'000;
    Member m1(1, interval_ns / 10, clock, runtime->handle(), &members);
    Member m2(2, interval_ns * 9 / 10, clock, runtime->handle(), &members);
    members = {{1, &m1}, {2, &m2}};
    m1.start(runtime->handle());
    m2.start(runtime->handle());

    auto leaders = [&] {
        return int(m1.rt_->role() == ReplicationRole::Leader) + int(m2.rt_->role() == ReplicationRole::Leader);
    };
    // Manual time in steps of 5 ms, each given real time for the loops to answer what it woke.
    const uint64_t bound_intervals = 12;
    uint64_t stepped_ms = 0;
    for (; stepped_ms < bound_intervals * kHeartbeatMs && leaders() == 0; stepped_ms += 5) {
        clock->advance(std::chrono::milliseconds(5));
        // Real time for the members between steps of the clock.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(leaders(), 1) << "no leader within " << bound_intervals << " intervals; epochs " << m1.rt_->epoch()
                            << " and " << m2.rt_->epoch();
    if (leaders() == 1) {
        auto& leader = m1.rt_->role() == ReplicationRole::Leader ? m1 : m2;
        auto& other = &leader == &m1 ? m2 : m1;
        const uint64_t leader_id = &leader == &m1 ? 1 : 2;
        ASSERT_TRUE(test::eventually([&] {
            clock->advance(std::chrono::milliseconds(5));
            return other.rt_->role() == ReplicationRole::Replica && other.rt_->leader() == leader_id;
        }));
        EXPECT_EQ(other.rt_->epoch(), leader.rt_->epoch());
    }
    for (auto* m : {&m1, &m2}) m->rt_->request_stop();
    for (auto* m : {&m1, &m2}) EXPECT_TRUE(test::eventually([&] { return m->rt_->role() == ReplicationRole::Idle; }));
    members.clear();
}

}  // namespace
}  // namespace qel::redex::replication
