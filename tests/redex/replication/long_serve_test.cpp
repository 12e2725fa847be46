// A leader running its own loop keeps heartbeating while one response takes long to leave.
//
// Member 1 runs its runtime's loop on a manual clock; members 2 and 3 are stepped by the test, which
// carries every message between them. Member 1's transport holds each response to member 2 (a 1 MiB
// entry, as a slow path or a loaded sanitizer build makes it take long) for longer than the election
// timeout. Meanwhile member 1 must go on heartbeating member 3 at every tick, member 3 must not stand
// for election, and nobody's epoch may move; what member 1 sends member 2 follows the response, and
// member 2 ends with the entry, acknowledged.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "redex/replication/driven_runtime.hpp"
#include "support/wait.hpp"

namespace qel::redex::replication {
namespace {

constexpr uint64_t kHeartbeatMs = 100;
constexpr uint8_t kIdByte = 0x4C;

struct Sent {
    uint64_t to = 0;
    MessageBody body;
};

// Member 1's sends: recorded in the order they leave, each response to `held_peer` held (while
// `holding`) until released.
class HoldingTransport final : public ReplicationTransport {
public:
    explicit HoldingTransport(uint64_t held_peer) : held_peer_(held_peer) {}

    rt::Task<SendResult> send(uint64_t peer, MessageBody message) override {
        std::lock_guard g(lock_);
        sent_.push_back({peer, std::move(message)});
        co_return SendResult{};
    }
    rt::Task<SendResult> send_paced(uint64_t peer, MessageBody message, uint64_t) override {
        if (peer == held_peer_ && std::holds_alternative<SyncResponse>(message)) {
            held_.fetch_add(1);
            while (holding_.load()) {
                // Registered before the check, so a release in between is not missed.
                auto released = release_.notified();
                if (!holding_.load()) break;
                co_await released.wait();
            }
        }
        std::lock_guard g(lock_);
        sent_.push_back({peer, std::move(message)});
        co_return SendResult{};
    }

    void hold() { holding_.store(true); }
    void release() {
        holding_.store(false);
        release_.notify_all();
    }
    size_t held() const { return held_.load(); }
    // What was sent from index `from` on.
    std::vector<Sent> since(size_t from) {
        std::lock_guard g(lock_);
        return from < sent_.size() ? std::vector<Sent>(sent_.begin() + static_cast<std::ptrdiff_t>(from), sent_.end())
                                   : std::vector<Sent>{};
    }
    size_t size() {
        std::lock_guard g(lock_);
        return sent_.size();
    }
    template <class T>
    size_t count_to(uint64_t peer) {
        std::lock_guard g(lock_);
        size_t n = 0;
        for (auto& s : sent_) n += s.to == peer && std::holds_alternative<T>(s.body);
        return n;
    }

private:
    uint64_t held_peer_;
    std::mutex lock_;
    std::vector<Sent> sent_;
    std::atomic<bool> holding_{false};
    std::atomic<size_t> held_{0};
    rt::Notify release_;
};

struct LongServe {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<rt::Runtime> runtime = test::small_runtime();
    std::shared_ptr<HoldingTransport> transport = std::make_shared<HoldingTransport>(2);
    std::shared_ptr<RedexFile> file = RedexFile::create_in_memory("rep/long", RedexFileConfig{});
    std::shared_ptr<ReplicationRuntime> leader;
    std::optional<ReplicationQueueSender> primary, responses;
    std::optional<rt::JoinHandle<void>> loop;
    driven::DrivenRuntime m2{{.channel = "rep/long", .self = 2, .id_byte = kIdByte, .clock = clock}};
    driven::DrivenRuntime m3{{.channel = "rep/long", .self = 3, .id_byte = kIdByte, .clock = clock}};
    size_t taken_from_1 = 0;
    std::map<uint64_t, size_t> taken_from;  // per stepped member, how much of its sends was carried

    LongServe() {
        RuntimeParts p;
        p.channel = "rep/long";
        p.file = file;
        p.channel_id.fill(kIdByte);
        p.self = 1;
        p.members = {1, 2, 3};
        p.config.heartbeat_ms = kHeartbeatMs;
        p.clock = clock;
        p.transport = transport;
        p.runtime = runtime->handle();
        leader = std::make_shared<ReplicationRuntime>(std::move(p));
        auto [ptx, prx] = rt::mpsc::channel<ReplicationQueueItem>(kPrimaryQueueCapacity);
        auto [rtx, rrx] = rt::mpsc::channel<ReplicationQueueItem>(kResponseQueueCapacity);
        primary = std::move(ptx);
        responses = std::move(rtx);
        loop = rt::spawn(runtime->handle(), leader->run(std::move(prx), std::move(rrx)));
    }
    ~LongServe() {
        transport->release();
        leader->request_stop();
        (void)test::eventually([&] { return leader->role() == ReplicationRole::Idle; });
    }
    driven::DrivenRuntime& member(uint64_t id) { return id == 2 ? m2 : m3; }

    // Carries what was sent until nothing more moves: member 1's sends into its peers' handlers,
    // theirs into member 1's queues or each other's handlers.
    void carry() {
        for (bool moved = true; moved;) {
            moved = false;
            auto out = transport->since(taken_from_1);
            taken_from_1 += out.size();
            for (auto& s : out) {
                moved = true;
                member(s.to).hear(1, s.body);
            }
            for (uint64_t id : {2ull, 3ull}) {
                auto& m = member(id);
                std::vector<std::pair<uint64_t, MessageBody>> theirs;
                {
                    std::lock_guard g(m.transport->lock);
                    theirs.assign(m.transport->sent.begin() + static_cast<std::ptrdiff_t>(taken_from[id]),
                                  m.transport->sent.end());
                    taken_from[id] = m.transport->sent.size();
                }
                for (auto& [to, body] : theirs) {
                    moved = true;
                    if (to == 1) {
                        const bool answer =
                            std::holds_alternative<SyncResponse>(body) || std::holds_alternative<SyncReject>(body);
                        auto& queue = answer ? *responses : *primary;
                        auto decoded = std::make_shared<const ReplicationMessage>(ReplicationMessage{id, body});
                        ASSERT_TRUE(queue.try_send(ReplicationEvent{id, Bytes{}, decoded}));
                    } else {
                        member(to).hear(id, body);
                    }
                }
            }
        }
    }
    // Carries until `pred` holds (member 1 answers in its own time), at most `bound`.
    bool carry_until(const std::function<bool()>& pred,
                     std::chrono::milliseconds bound = std::chrono::milliseconds(5000)) {
        return test::eventually(
            [&] {
            carry();
            return pred();
            },
            bound);
    }
    // One heartbeat interval: member 1 ticks first (its heartbeats reach the others before their
    // ticks), then members 2 and 3. False when member 1 sent member 3 no heartbeat at its tick.
    bool interval(bool tick_members = true) {
        const size_t before = transport->count_to<Heartbeat>(3);
        clock->advance(std::chrono::milliseconds(kHeartbeatMs));
        const bool heard =
            carry_until([&] { return transport->count_to<Heartbeat>(3) > before; }, std::chrono::milliseconds(5000));
        carry();
        if (tick_members) {
            m2.tick();
            m3.tick();
            carry();
        }
        return heard;
    }
};

size_t pre_votes_from(driven::DrivenRuntime& m) {
    size_t n = 0;
    for (auto& [to, v] : m.transport->of<Vote>()) n += v.kind == Vote::Kind::PreRequest;
    return n;
}

TEST(ReplicationLongServe, LeaderHeartbeatsOthersWhileOneResponseIsHeld) {
    LongServe s;
    s.m2.run(s.m2.rt_->join());
    s.m3.run(s.m3.rt_->join());
    // Member 1 times out first (the others are not ticked until it leads) and is elected.
    ASSERT_TRUE(s.carry_until([&] { return s.transport->count_to<Heartbeat>(3) >= 1; }));  // its first tick
    for (uint64_t i = 0; i < kLivenessMultiplier && s.leader->role() != ReplicationRole::Leader; ++i) s.interval(false);
    ASSERT_TRUE(s.carry_until([&] { return s.leader->role() == ReplicationRole::Leader; }));
    // Both follow it, checked against its log, and it counts them as following.
    s.interval();
    ASSERT_TRUE(s.carry_until([&] {
        return s.m2.rt_->verified() && s.m3.rt_->verified() && s.leader->following_next_seq(2) &&
               s.leader->following_next_seq(3);
    }));
    const uint64_t epoch = s.leader->epoch();
    const size_t pre_votes_3 = pre_votes_from(s.m3);

    // A 1 MiB entry: its response to member 2 is held.
    s.transport->hold();
    std::vector<uint8_t> big(1u << 20);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 131 + 7);
    auto appended = s.file->append(std::span<const uint8_t>(big));
    ASSERT_TRUE(appended) << appended.error().to_string();
    ASSERT_TRUE(s.carry_until([&] { return s.transport->held() == 1; }));
    const size_t heartbeats_to_2 = s.transport->count_to<Heartbeat>(2);

    // Twice the election timeout with the response on its way.
    size_t heard = 0;
    for (uint64_t i = 0; i < 2 * kLivenessMultiplier; ++i) heard += s.interval();
    EXPECT_EQ(heard, 2 * kLivenessMultiplier) << "the leader stopped heartbeating member 3 while serving member 2";
    EXPECT_EQ(s.leader->role(), ReplicationRole::Leader);
    EXPECT_EQ(s.m3.rt_->role(), ReplicationRole::Replica);
    EXPECT_EQ(s.m3.rt_->leader(), 1u);
    EXPECT_EQ(pre_votes_from(s.m3), pre_votes_3) << "member 3 stood for election";
    EXPECT_EQ(s.m3.file->next_seq(), 1u) << "member 3 was not served while member 2's response was on its way";
    // Nothing reaches member 2 between the pieces of its response: its heartbeats wait behind it.
    EXPECT_EQ(s.transport->count_to<Heartbeat>(2), heartbeats_to_2);
    for (auto* m : {&s.m2, &s.m3}) EXPECT_NE(m->rt_->role(), ReplicationRole::Leader);

    // Released: the response goes first, then what waited behind it (one heartbeat, the latest).
    const size_t mark = s.transport->size();
    s.transport->release();
    ASSERT_TRUE(s.carry_until([&] { return s.transport->count_to<Heartbeat>(2) > heartbeats_to_2; }));
    std::string to_2;
    for (auto& sent : s.transport->since(mark))
        if (sent.to == 2)
            to_2 += std::holds_alternative<SyncResponse>(sent.body) ? 'R'
                    : std::holds_alternative<Heartbeat>(sent.body)  ? 'H'
                                                                    : 'V';
    ASSERT_FALSE(to_2.empty());
    EXPECT_EQ(to_2[0], 'R') << to_2;
    EXPECT_EQ(std::count(to_2.begin(), to_2.end(), 'H'), 1) << to_2;

    // Member 2 ends with the entry (asking again if it had stood meanwhile), and it is acknowledged.
    for (int i = 0; i < 10 && s.m2.file->next_seq() < 1; ++i) s.interval();
    ASSERT_EQ(s.m2.file->next_seq(), 1u);
    auto got = s.m2.file->read_range(0, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(std::ranges::equal(got[0].payload, big));
    s.interval();
    ASSERT_TRUE(s.carry_until([&] { return s.leader->acknowledgements(0) == 2; }));
    auto acked = rt::block_on(*s.runtime, s.leader->wait_acknowledged(0, 2, 1'000'000'000ull));
    EXPECT_TRUE(acked && *acked);
    EXPECT_EQ(s.leader->epoch(), epoch);
    EXPECT_EQ(s.m2.rt_->epoch(), epoch);
    EXPECT_EQ(s.m3.rt_->epoch(), epoch);
}

// A lane on its own: what is sent to a peer while its long message is held waits behind it in order
// (the newest heartbeat in the place of the first waiting), a third long message finds no room, and
// other peers are not held up.
TEST(ReplicationOutbox, LaneKeepsOrderCoalescesHeartbeatsAndIsBounded) {
    auto runtime = test::small_runtime();
    auto transport = std::make_shared<HoldingTransport>(2);
    Outbox out(transport, runtime->handle());
    out.start_lanes();
    ChannelId id{};
    id.fill(kIdByte);
    auto run = [&](rt::Task<void> t) { ASSERT_TRUE(rt::block_on(*runtime, std::move(t))); };
    auto send = [&](uint64_t peer, MessageBody m) {
        auto sent = rt::block_on(*runtime, out.send(peer, std::move(m)));
        ASSERT_TRUE(sent && *sent);
    };
    std::atomic<int> done{0};
    auto response = [&](uint64_t nonce) {
        SyncResponse r{id, 0, 0, nonce, {}};
        r.entries.push_back({0, Bytes::copy_from(std::string_view("entry"))});
        return r;
    };
    auto heartbeat = [&](uint64_t n) { return Heartbeat{id, n, 0, 0, 1, 1, 1}; };

    transport->hold();
    EXPECT_TRUE(out.has_room(2));
    run(out.send_long(2, response(1), 0, [&](const SendResult& r) { done += r ? 1 : 100; }));
    ASSERT_TRUE(test::eventually([&] { return transport->held() == 1; }));
    send(2, heartbeat(1));
    send(2, Vote{id, Vote::Kind::Answer, 1, 0, 0, false});
    send(2, heartbeat(2));
    EXPECT_TRUE(out.has_room(2));
    run(out.send_long(2, response(2), 0, [&](const SendResult& r) { done += r ? 1 : 100; }));
    EXPECT_FALSE(out.has_room(2));  // one on the wire, one waiting
    send(2, heartbeat(3));
    // Member 3's lane is free: its messages leave at once.
    send(3, heartbeat(7));
    EXPECT_TRUE(out.has_room(3));
    EXPECT_EQ(transport->count_to<Heartbeat>(3), 1u);
    EXPECT_EQ(transport->size(), 1u);

    transport->release();
    ASSERT_TRUE(test::eventually([&] { return done.load() == 2 && transport->size() == 5; }));
    std::string order;
    for (auto& s : transport->since(0)) {
        if (s.to != 2) continue;
        if (auto* r = std::get_if<SyncResponse>(&s.body)) order += "R" + std::to_string(r->nonce);
        if (auto* h = std::get_if<Heartbeat>(&s.body)) order += "H" + std::to_string(h->next_seq);
        if (std::holds_alternative<Vote>(s.body)) order += "V";
    }
    EXPECT_EQ(order, "R1H3VR2");
    EXPECT_TRUE(test::eventually([&] { return out.has_room(2); }));
    // An idle lane sends inline again.
    send(2, heartbeat(4));
    EXPECT_EQ(transport->count_to<Heartbeat>(2), 2u);
}

}  // namespace
}  // namespace qel::redex::replication
