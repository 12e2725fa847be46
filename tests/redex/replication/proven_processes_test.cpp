// The nodes a replication manager counts are the nodes that proved their id to it, across processes:
// a victim and its real peer, each a member process of its own (member_process.hpp) on 127.0.0.1
// with its folder, and a holder of the mesh key in this process that makes routed handshakes under
// made-up small ids (2..65 from one socket, or 1,000 from as many sockets as the per-source cap
// needs) and keeps them alive with heartbeats. The victim answers them and holds them as sessions,
// yet its KNOWN_NODES keeps itself and its real peer, and a channel of "standard" placement the pair
// opens meanwhile has the pair as members and takes appends; and so again after the victim is killed
// and started from its folder (same identity), flooded anew.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "redex/file_support.hpp"
#include "redex/replication/known_nodes.hpp"
#include "redex/replication/member_process.hpp"
#include "support/wait.hpp"
#include "zere/connect/hostile_peer.hpp"

namespace qel::redex::replication::process {
namespace {

using namespace std::chrono_literals;

constexpr auto kBound = std::chrono::seconds(30);
// The victim's cap on sessions it answered from one source address (the node's default).
constexpr size_t kPerSource = 64;

std::vector<uint64_t> ids_of(const std::string& answer) {
    std::istringstream in(answer);
    std::string ok;
    in >> ok;
    std::vector<uint64_t> ids;
    for (uint64_t id; in >> id;) ids.push_back(id);
    return ok == "ok" ? ids : std::vector<uint64_t>{};
}

// Routed handshakes under the ids first, first + 1, ... (`count` of them) to a member process, each
// sent again while unanswered (the victim rations handshakes), from kPerSource ids a socket; the
// sessions answered beat every 100 ms until this goes.
class MadeUpPeers {
public:
    MadeUpPeers(const MemberProcess& victim, uint64_t first, size_t count) {
        auto key_bytes = hex_decode(victim.key);
        std::array<uint8_t, 32> key{};
        if (key_bytes && key_bytes->size() == key.size()) std::copy(key_bytes->begin(), key_bytes->end(), key.begin());
        const auto to = zere::SocketAddr::parse(victim.addr);
        if (!to) return;
        to_ = *to;
        beating_ = std::thread([this] {
            while (!stop_.load()) {
                {
                    std::lock_guard lock(mu_);
                    for (auto& [from, session] : sessions_) from->heartbeat(*session, to_);
                }
                // The made-up peers' heartbeat period, as live peers' (a pace, not a poll).
                std::this_thread::sleep_for(100ms);
            }
        });
        for (size_t s = 0; s * kPerSource < count; ++s) {
            auto from = std::make_shared<zere::test::HostilePeer>();
            std::vector<uint64_t> pending;
            for (size_t k = s * kPerSource; k < std::min(count, (s + 1) * kPerSource); ++k)
                pending.push_back(first + k);
            // Sent again while the victim answers some each round; two rounds answered none end it
            // (the victim's caps are reached).
            int idle_rounds = 0;
            const auto end = std::chrono::steady_clock::now() + kBound;
            while (!pending.empty() && idle_rounds < 2 && std::chrono::steady_clock::now() < end) {
                std::map<uint64_t, zere::test::HostilePeer::Hello> hellos;
                for (uint64_t id : pending) {
                    auto hello = from->hello(id, key, victim.id);
                    from->send(hello.frame, to_);
                    hellos.emplace(id, std::move(hello));
                }
                auto answered = from->finish_all(hellos, 1s);
                idle_rounds = answered.empty() ? idle_rounds + 1 : 0;
                for (auto& [id, keys] : answered) {
                    auto session = zere::Session::create(keys, 4);
                    from->heartbeat(*session, to_);
                    std::lock_guard lock(mu_);
                    sessions_.emplace_back(from, std::move(session));
                    std::erase(pending, id);
                }
            }
        }
    }
    ~MadeUpPeers() {
        stop_.store(true);
        if (beating_.joinable()) beating_.join();
    }
    size_t made() {
        std::lock_guard lock(mu_);
        return sessions_.size();
    }

private:
    zere::SocketAddr to_;
    std::mutex mu_;
    std::vector<std::pair<std::shared_ptr<zere::test::HostilePeer>, std::shared_ptr<zere::Session>>> sessions_;
    std::atomic<bool> stop_{false};
    std::thread beating_;
};

class ReplicationProvenProcesses : public ::testing::TestWithParam<size_t> {
protected:
    // The channel opened on both members: each is a member of it, and one of them takes an append that
    // both then hold.
    void expect_pair_acts(Cluster& c, const std::string& channel, const std::string& text) {
        for (size_t i = 0; i < 2; ++i)
            ASSERT_EQ(c.member(i).call("standard " + channel), "ok member") << "member " << i;
        const auto next = [&](size_t i) { return c.member(i).call("next " + channel); };
        const std::string before = next(0);
        ASSERT_TRUE(before.starts_with("ok ")) << before;
        const uint64_t seq = std::stoull(before.substr(3));
        std::string last;
        ASSERT_TRUE(qel::test::eventually(
            [&] {
            for (size_t i = 0; i < 2; ++i) {
                last = c.member(i).call(fmt::format("append {} {}", channel, text));
                if (last.starts_with("ok")) return true;
            }
            return false;
            },
            kBound))
            << last;
        const std::string held = fmt::format("ok {}", seq + 1);
        EXPECT_TRUE(qel::test::eventually([&] { return next(0) == held && next(1) == held; }, kBound))
            << next(0) << " / " << next(1);
    }

    // The victim answered the made-up ids and holds them as peers; its known node set, in memory and in
    // its file, and its peer's are the pair.
    void flood_and_check(Cluster& c, const std::string& channel, const std::string& text) {
        const size_t count = GetParam();
        MadeUpPeers flood(c.member(0), 2, count);
        const auto sessions = c.sessions(0);
        ASSERT_TRUE(sessions);
        const size_t held = static_cast<size_t>(
            std::count_if(sessions->begin(), sessions->end(), [&](uint64_t id) { return id >= 2 && id < 2 + count; }));
        // The attack is real: the victim answered a great many of the made-up ids.
        EXPECT_GE(held, std::min<size_t>(count, kPerSource) / 2) << "made " << flood.made();
        std::printf("%zu made-up handshakes: %zu answered, %zu held by the victim as sessions\n", count, flood.made(),
                    held);
        expect_pair_acts(c, channel, text);
        std::vector<uint64_t> pair = {c.id(0), c.id(1)};
        std::sort(pair.begin(), pair.end());
        for (size_t i = 0; i < 2; ++i) EXPECT_EQ(ids_of(c.member(i).call("known")), pair) << "member " << i;
        EXPECT_EQ(parse_known_nodes(test::read_file(c.dir(0) / kKnownNodesFile)), (KnownSet{pair, 0}));
    }
};

TEST_P(ReplicationProvenProcesses, MadeUpIdsNeverEnterTheKnownSetNorTheMembers) {
    test::ScratchDir root;
    const auto seed = static_cast<uint8_t>(GetParam() == 64 ? 0x51 : 0x53);
    Cluster c(root.path(), {{"-", "127.0.0.1:0", seed}, {"-", "127.0.0.1:0", uint8_t(seed + 1)}});
    ASSERT_TRUE(c.start_all());
    {
        SCOPED_TRACE("first life");
        flood_and_check(c, "new/two", "entry-0");
    }
    // The victim killed and started again from its folder, with its identity: flooded anew, its
    // known set and the channel opened before are the pair's still, and a channel opened now too.
    c.kill(0);
    ASSERT_TRUE(c.restart(0));
    {
        SCOPED_TRACE("after the restart");
        flood_and_check(c, "new/two", "entry-1");
        expect_pair_acts(c, "new/three", "entry-0");
    }
    EXPECT_TRUE(c.quit_all());
}

INSTANTIATE_TEST_SUITE_P(Handshakes, ReplicationProvenProcesses, ::testing::Values(size_t{64}, size_t{1000}));

}  // namespace
}  // namespace qel::redex::replication::process
