// A migration from A to B orchestrated by C, with B and C in processes of their own
// (tests/helpers/migration_source) and A in the test with a producer delivering about one event a
// millisecond from the start of the migration, each answered once its fate is known. At a seeded
// moment B or C is SIGKILLed, or stopped (SIGSTOP) for 1.2 s and let go again: a partition of that node
// from both others, longer than the session time-out (heartbeat 100 ms, time-out 500 ms), healed
// afterwards. Sampled every few milliseconds until settled: at most one live copy of the daemon (A
// running it, not frozen, or B running it activated). Afterwards every acknowledged event is applied
// exactly once on the node that runs the daemon, or, when the daemon had moved to B before B was
// killed, counted as lost with it; settled after the kill (after the heal for a partition), the time it
// took printed.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "base/hex.hpp"
#include "compute/migration/helper_process.hpp"
#include "compute/migration/mesh_fixture.hpp"
#include "support/wait.hpp"

namespace qel::compute::migration {
namespace peer_kill_test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uint8_t kSeedA = 0x61, kSeedB = 0x62, kSeedC = 0x63;
constexpr uint8_t kDaemonSeed = 0x54;
constexpr size_t kStateBytes = 8u << 20;
constexpr size_t kIds = 8192;  // as the helper's daemon

enum class Victim { Target, Orchestrator };
enum class Fault { Kill, Partition };

struct PeerCase {
    std::string name;
    Victim victim;
    Fault fault;
    int delay_ms;
};

// What a helper's STATUS line says.
struct Status {
    bool registered = false, activated = false, restored = false;
    size_t reassembling = 0;
    int phase = 255;
    uint32_t twice = 0;
    std::vector<uint8_t> bits;
};

std::optional<Status> status_of(test::SourceProcess& p, uint64_t origin) {
    auto line = p.ask("STATUS " + std::to_string(origin));
    if (!line || line->rfind("STATUS ", 0) != 0) return std::nullopt;
    std::istringstream in(line->substr(7));
    Status s;
    std::string bits;
    in >> s.registered >> s.activated >> s.restored >> s.reassembling >> s.phase >> s.twice >> bits;
    if (bits != "-") {
        auto b = hex_decode(bits);
        if (b) s.bits = std::move(*b);
    }
    return s;
}

// The producer on A: one event a millisecond, answered at once (applied) or when its ticket is decided.
class Producer {
public:
    Producer(MigrationHandler& handler, uint64_t origin) : handler_(handler), origin_(origin) {}
    ~Producer() { stop(); }

    void start(uint32_t first, uint32_t count) {
        thread_ = std::thread([this, first, count] {
            for (uint32_t id = first; id < count && !stop_; ++id) {
                std::shared_ptr<DeliveryTicket> ticket;
                auto r = handler_.deliver(origin_, test::numbered(0, id + 1, id), nullptr, &ticket);
                {
                    std::lock_guard lock(mutex_);
                    if (!r) {
                        ++refused_;
                        break;  // the producer would retry elsewhere ("moved") or later
                    }
                    if (ticket)
                        pending_.emplace_back(id, std::move(ticket));
                    else
                        acked_.insert(id);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the producer's pace between events
            }
        });
    }
    // Answers every decided ticket, in order.
    void collect() {
        std::lock_guard lock(mutex_);
        while (!pending_.empty()) {
            const auto fate = pending_.front().second->fate();
            if (fate == DeliveryTicket::Fate::Pending) break;
            if (fate == DeliveryTicket::Fate::Refused)
                ++refused_;
            else
                acked_.insert(pending_.front().first);
            pending_.pop_front();
        }
    }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    size_t acked() {
        std::lock_guard lock(mutex_);
        return acked_.size();
    }
    std::set<uint32_t> acked_ids() {
        std::lock_guard lock(mutex_);
        return acked_;
    }
    size_t refused() {
        std::lock_guard lock(mutex_);
        return refused_;
    }
    size_t pending() {
        std::lock_guard lock(mutex_);
        return pending_.size();
    }

private:
    MigrationHandler& handler_;
    uint64_t origin_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::set<uint32_t> acked_;
    std::deque<std::pair<uint32_t, std::shared_ptr<DeliveryTicket>>> pending_;
    size_t refused_ = 0;
};

class PeerFault : public ::testing::TestWithParam<PeerCase> {};

TEST_P(PeerFault, OneLiveCopyAndEveryAcknowledgedEventAppliedOnce) {
    const PeerCase c = GetParam();
    const auto beat = zere::node::Duration::from_millis(100);
    const auto timeout = zere::node::Duration::from_millis(500);
    test::SourceProcess b(kSeedB);
    test::SourceProcess x(kSeedC);
    ASSERT_TRUE(b.ok() && x.ok());
    std::atomic<bool> cutover{false};
    test::MeshCluster cl;
    auto& a = cl.add(kSeedA, OrchestratorPolicy::any(), beat, timeout,
                     [&](MigrationHooks& h) { h.on_cutover = [&](uint64_t) { cutover = true; }; });
    ASSERT_TRUE(b.pair_with(cl.runtime(), a, kSeedA));
    ASSERT_TRUE(x.pair_with(cl.runtime(), a, kSeedA));
    // B opens a session to C, and each binds the other's entity.
    ASSERT_EQ(x.ask("ACCEPT " + std::to_string(b.node_id())), "ACCEPTING");
    ASSERT_EQ(b.ask("CONNECT " + std::to_string(x.port()) + " " + std::to_string(x.node_id()) + " " +
                    hex_encode(std::span<const uint8_t>(x.static_key()))),
              "CONNECTED");
    ASSERT_EQ(x.read_line(), "ACCEPTED");
    ASSERT_EQ(b.ask("BIND " + std::to_string(x.node_id()) + " " + std::to_string(kSeedC)), "BOUND");
    ASSERT_EQ(x.ask("BIND " + std::to_string(b.node_id()) + " " + std::to_string(kSeedB)), "BOUND");
    cl.start_all();
    ASSERT_TRUE(b.start());
    ASSERT_TRUE(x.start());

    std::array<uint8_t, 32> ds{};
    ds.fill(kDaemonSeed);
    const auto kp = zere::EntityKeypair::from_seed(ds);
    const uint64_t o = kp.origin_hash();
    ASSERT_TRUE(
        a.core.registry->register_host(DaemonHost(std::make_unique<test::BitmapDaemon>(kIds, kStateBytes), kp, {})));
    ASSERT_EQ(b.ask("EXPECT " + std::to_string(o) + " " + std::to_string(kDaemonSeed) + " " +
                    std::to_string(kStateBytes) + " " + std::to_string(x.node_id())),
              "EXPECTING");

    Producer producer(*a.core.handler, o);
    producer.start(0, kIds);
    (void)qel::test::eventually([&] { return producer.acked() >= 20; });
    ASSERT_GE(producer.acked(), 20u) << "the daemon on A does not take events";
    ASSERT_EQ(
        x.ask("ORCHESTRATE " + std::to_string(o) + " " + std::to_string(a.id()) + " " + std::to_string(b.node_id())),
        "ORCHESTRATING");
    const auto started = Clock::now();
    test::SourceProcess& victim = c.victim == Victim::Target ? b : x;
    bool victim_dead = false, victim_stopped = false;
    size_t most_copies = 0;
    std::optional<Status> bs;
    // One sample: the live copies now (B's from its STATUS while it answers).
    auto sample = [&] {
        producer.collect();
        const bool a_live = a.core.registry->contains(o) && !a.core.handler->source()->has_entry(o);
        bs.reset();
        if (!(c.victim == Victim::Target && (victim_dead || victim_stopped))) bs = status_of(b, o);
        const bool b_live = bs && bs->registered && bs->activated;
        most_copies = std::max<size_t>(most_copies, size_t(a_live) + size_t(b_live));
        return std::pair{a_live, b_live};
    };
    while (Clock::now() < started + std::chrono::milliseconds(c.delay_ms)) {
        sample();
        std::this_thread::sleep_for(2ms);  // the sampling pace until the seeded kill
    }
    if (c.fault == Fault::Kill) {
        victim.kill();
        victim_dead = true;
    } else {
        ::kill(victim.pid(), SIGSTOP);
        victim_stopped = true;
        const auto until = Clock::now() + 1200ms;
        while (Clock::now() < until) {
            sample();
            std::this_thread::sleep_for(5ms);  // the sampling pace of the window after the kill
        }
        ::kill(victim.pid(), SIGCONT);
        victim_stopped = false;
    }
    const auto faulted = Clock::now();
    const bool moved_before = cutover.load();

    // Settled: one node runs the daemon and nobody holds migration state for it any more (or the daemon
    // died with B after it had moved there).
    enum class End { None, OnA, OnB, DiedWithB } end = End::None;
    auto settled = [&] {
        const auto [a_live, b_live] = sample();
        const bool b_quiet = (c.victim == Victim::Target && victim_dead) ||
                             (bs && !bs->restored && bs->reassembling == 0 && (bs->registered == bs->activated));
        std::optional<Status> xs;
        if (!(c.victim == Victim::Orchestrator && victim_dead)) xs = status_of(x, o);
        const bool c_done = (c.victim == Victim::Orchestrator && victim_dead) || (xs && xs->phase == 255);
        if (!b_quiet || !c_done || producer.pending() > 0) return false;
        if (a_live && !b_live && !(bs && bs->registered)) end = End::OnA;
        if (b_live && !a.core.registry->contains(o)) end = End::OnB;
        if (!a.core.registry->contains(o) && c.victim == Victim::Target && victim_dead) end = End::DiedWithB;
        return end != End::None;
    };
    // The bound only ends a run that would never settle: the check returns as soon as it holds, and how
    // long that takes is the machine's (a target let go after the partition reads its backlog of 8 MB of
    // chunks before the failure behind them; 2.4 s seen at a load of 90, 3.8 s under the sanitizers).
    constexpr auto kSettle = 20s;
    const auto settle_left = std::chrono::duration_cast<std::chrono::milliseconds>(faulted + kSettle - Clock::now());
    const bool ok = qel::test::wait_until(settled, std::max(settle_left, std::chrono::milliseconds(0)), 5ms);
    std::optional<Status> xs_last;
    if (!ok && !(c.victim == Victim::Orchestrator && victim_dead)) xs_last = status_of(x, o);
    const auto settled_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - faulted).count();
    producer.stop();
    producer.collect();
    ASSERT_TRUE(ok) << "not settled " << settled_ms << " ms after the fault: A registered "
                    << a.core.registry->contains(o) << ", A source entry " << a.core.handler->source()->has_entry(o)
                    << ", B "
                    << (bs ? "registered " + std::to_string(bs->registered) + " activated " +
                                 std::to_string(bs->activated) + " restored " + std::to_string(bs->restored) +
                                 " reassembling " + std::to_string(bs->reassembling)
                           : std::string("(no answer)"))
                    << ", tickets pending " << producer.pending() << ", C phase " << (xs_last ? xs_last->phase : -1)
                    << "; B's process "
                    << (victim_dead && c.victim == Victim::Target ? "killed by the test" : b.state())
                    << ", C's process "
                    << (victim_dead && c.victim == Victim::Orchestrator ? "killed by the test" : x.state());

    // Every acknowledged event on the node that runs the daemon, once.
    const auto acked = producer.acked_ids();
    size_t missing = 0, twice = 0;
    std::string where;
    if (end == End::OnA) {
        const auto state = test::bitmap_state(*a.core.registry, o);
        ASSERT_FALSE(state.empty());
        for (uint32_t id : acked) missing += !test::BitmapDaemon::has(state, id);
        twice = test::bitmap_counter(state, kIds, 0);
        where = "A runs the daemon";
    } else if (end == End::OnB) {
        const auto s = status_of(b, o);
        ASSERT_TRUE(s && s->bits.size() == kIds / 8 + 1);
        for (uint32_t id : acked) missing += !test::BitmapDaemon::has(s->bits, id);
        twice = s->twice;
        where = "B runs the daemon";
    } else {
        EXPECT_TRUE(moved_before) << "the daemon is gone, but it had not moved to B before B died";
        where = "the daemon had moved to B and died with it, " + std::to_string(acked.size()) +
                " acknowledged lost with it";
    }
    std::printf(
        "%s: %zu acknowledged, %zu refused; %s, %zu acknowledged missing, %zu twice; at most %zu live "
        "copies; settled within %lld ms\n",
        c.name.c_str(), acked.size(), producer.refused(), where.c_str(), missing, twice, most_copies,
        static_cast<long long>(settled_ms));
    EXPECT_LE(most_copies, 1u) << "two live copies";
    EXPECT_EQ(missing, 0u) << "acknowledged events lost";
    EXPECT_EQ(twice, 0u) << "events applied twice";
}

// Twenty kill rounds (B and C in turn) and eight partitions of B or C, the moment seeded from 0 to
// 220 ms after the start (about the migration's length here): the snapshot, the chunks, the restore,
// the hand-over, or just after the end.
std::vector<PeerCase> rounds() {
    std::mt19937 rng(7171);
    std::vector<PeerCase> out;
    for (int i = 0; i < 28; ++i) {
        const bool partition = i >= 20;
        const Victim v = i % 2 == 0 ? Victim::Target : Victim::Orchestrator;
        const int delay = static_cast<int>(rng() % 221);
        out.push_back({std::string(partition ? "partition" : "kill") + std::to_string(i) + "_" +
                           (v == Victim::Target ? "B_" : "C_") + std::to_string(delay) + "ms",
                       v, partition ? Fault::Partition : Fault::Kill, delay});
    }
    return out;
}
INSTANTIATE_TEST_SUITE_P(Seeded, PeerFault, ::testing::ValuesIn(rounds()),
                         [](const auto& info) { return info.param.name; });

}  // namespace peer_kill_test
}  // namespace qel::compute::migration
