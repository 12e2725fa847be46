// Two members replicating one persistent channel over an impaired path: nodes on 127.0.0.1 joined
// through a seeded UDP proxy that loses, duplicates and reorders datagrams both ways (heartbeats,
// requests and the pieces of long responses alike). The settled leader appends batches whose
// responses travel in pieces; every batch acknowledged is, once the path heals, on both members at
// its seqs with its bytes, once, in order.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "redex/file_support.hpp"
#include "redex/replication/mesh_members.hpp"
#include "zere/connect/connect.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/support/lossy_proxy.hpp"

namespace qel::redex::replication {
namespace {

struct LossyCase {
    const char* name;
    zere::test::Impairment impairment;
    uint64_t seed;
};

using Member = test::MeshMember;

class ReplicationLossy : public ::testing::TestWithParam<LossyCase> {
protected:
    void SetUp() override {
        install_replication_engine();
        for (uint8_t i = 0; i < 2; ++i) {
            std::array<uint8_t, 32> seed{};
            seed.fill(static_cast<uint8_t>(0xB4 + i));
            members_[i].node = zere::node::test::make_steady_node(zere::EntityKeypair::from_seed(seed), rt_->handle(),
                                                                  rt::system_node_clock());
            ASSERT_TRUE(members_[i].node);
        }
        auto& a = *members_[0].node;
        auto& b = *members_[1].node;
        proxy_ = std::make_unique<zere::test::LossyProxy>(b.local_addr(), GetParam().impairment, GetParam().seed);
        std::array<uint8_t, 32> key{};
        auto pk = b.static_keypair().public_key();
        std::copy(pk.begin(), pk.end(), key.begin());
        auto accepted = rt::spawn(rt_->handle(), zere::connect::accept(b, a.node_id()));
        auto connected = rt::block_on(rt_->handle(), zere::connect::connect(a, proxy_->a_side(), key, b.node_id()));
        ASSERT_TRUE(connected && *connected) << (connected ? connected->error().to_string() : "");
        auto from = accepted.join_blocking();
        ASSERT_TRUE(from && *from);
        for (auto& m : members_) zere::node::start_arc(m.node);

        test::open_pinned(members_, dirs_, rt_->handle(), "lossy/log");
    }
    void TearDown() override { test::close_members(members_, rt_->handle()); }

    std::shared_ptr<rt::Runtime> rt_ = zere::node::test::make_runtime(4);
    test::ScratchDir dirs_[2];
    Member members_[2];
    std::unique_ptr<zere::test::LossyProxy> proxy_;
};

TEST_P(ReplicationLossy, EveryAcknowledgedBatchIsOnBothMembersOnceInOrder) {
    std::map<uint64_t, Bytes> acked;  // seq -> payload
    std::mt19937 rng(static_cast<uint32_t>(GetParam().seed));
    std::uniform_int_distribution<size_t> size(1000, 7000);
    proxy_->impair.store(true);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(12);
    size_t batches = 0;
    while (batches < 16 && std::chrono::steady_clock::now() < end) {
        Member* leader = nullptr;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (!qel::test::wait_until([&] { return (leader = test::settled_leader(members_)) != nullptr; },
                                   std::max(left, std::chrono::milliseconds(0)), std::chrono::milliseconds(5)))
            break;
        // 8 payloads of 1-7 KB: the replica's responses are several pieces long.
        std::vector<Bytes> payloads;
        for (int i = 0; i < 8; ++i) payloads.push_back(test::random_payload(rng, size(rng)));
        auto first = leader->file->append_batch(std::span<const Bytes>(payloads));
        if (!first || !*first) continue;  // a leader stepping down refuses
        ASSERT_TRUE(leader->file->sync());
        auto ok = rt::block_on(rt_->handle(),
                               leader->runtime->wait_acknowledged(**first + payloads.size() - 1, 1, 10'000'000'000ull));
        ++batches;
        if (ok && *ok)
            for (size_t i = 0; i < payloads.size(); ++i) acked.emplace(**first + i, payloads[i]);
    }
    proxy_->impair.store(false);
    ASSERT_FALSE(acked.empty()) << "nothing acknowledged in " << batches << " batches";
    EXPECT_GT(proxy_->lost.load() + proxy_->reordered.load(), 0u);
    RecordProperty("acknowledged_entries", static_cast<int>(acked.size()));

    // Healed: both members hold the same log, and every acknowledged entry is in it.
    // Above the kit's bound: the log caught up over the healed lossy link, each loss resent on real timers.
    ASSERT_TRUE(test::eventually(
        [&] {
        auto* l = test::settled_leader(members_);
        return l && members_[0].file->next_seq() == l->file->next_seq() &&
               members_[1].file->next_seq() == l->file->next_seq();
        },
        std::chrono::seconds(30)));
    const uint64_t n = members_[0].file->next_seq();
    for (auto& m : members_) {
        auto log = m.file->read_range(0, n);
        ASSERT_FALSE(log.empty());
        const uint64_t base = log.front().seq();
        for (size_t i = 0; i < log.size(); ++i) ASSERT_EQ(log[i].seq(), base + i);
        for (const auto& [seq, bytes] : acked) {
            ASSERT_TRUE(seq >= base && seq - base < log.size()) << "acknowledged seq " << seq << " lost";
            ASSERT_TRUE(std::ranges::equal(log[seq - base].payload, bytes)) << "acknowledged seq " << seq;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, ReplicationLossy,
                         ::testing::Values(LossyCase{"Loss5", {50, 0, 0}, 1}, LossyCase{"Loss20", {200, 0, 0}, 2},
                                           LossyCase{"Mixed10", {100, 50, 200}, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qel::redex::replication
