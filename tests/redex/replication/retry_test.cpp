// A client retrying a write with its write id, on three nodes on 127.0.0.1 replicating one
// persistent channel (Pinned, heartbeat 100 ms): the first attempt is committed on the leader but the
// client never learns it (it treats the acknowledgement as lost), the leader's node goes, and the
// client retries on the member elected next: the retry is answered with the seq the write already
// has, and the write is in every member's log once. A retry on a member that does not lead is refused
// and appends nothing.
#include <gtest/gtest.h>

#include "redex/file_support.hpp"
#include "redex/replication/driven_runtime.hpp"
#include "redex/replication/engine.hpp"
#include "redex/replication/mesh_members.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"

namespace qel::redex::replication {
namespace {

constexpr uint64_t kAckBoundNs = 30'000'000'000ull;

DedupId write_id(uint8_t k) {
    DedupId id{};
    id.fill(0xC4);
    id[0] = k;
    return id;
}

size_t copies(RedexFile& f, const Bytes& payload) {
    size_t n = 0;
    for (const auto& e : f.read_range(0, f.next_seq())) n += std::ranges::equal(e.payload, payload) ? 1 : 0;
    return n;
}

TEST(ReplicationRetry, AWriteRetriedOnTheNextLeaderWithItsIdIsInTheLogOnce) {
    install_replication_engine();
    auto rt = zere::node::test::make_runtime(4);
    test::ScratchDir dirs[3];
    test::MeshMember members[3];
    for (uint8_t i = 0; i < 3; ++i) {
        std::array<uint8_t, 32> seed{};
        seed.fill(static_cast<uint8_t>(0xB0 + i));
        auto made = zere::node::ZereNode::create(zere::EntityKeypair::from_seed(seed),
                                                 zere::node::test::loopback_config(), rt->handle());
        ASSERT_TRUE(made);
        members[i].node = *made;
    }
    ASSERT_TRUE(zere::node::test::pair_nodes(*rt, *members[0].node, *members[1].node));
    ASSERT_TRUE(zere::node::test::pair_nodes(*rt, *members[0].node, *members[2].node));
    ASSERT_TRUE(zere::node::test::pair_nodes(*rt, *members[1].node, *members[2].node));
    for (auto& m : members) zere::node::start_arc(m.node);
    test::open_pinned(members, dirs, rt->handle(), "rep/retry");
    ASSERT_FALSE(HasFatalFailure());

    test::MeshMember* leader = nullptr;
    ASSERT_TRUE(test::eventually([&] { return (leader = test::settled_leader(members)) != nullptr; }));
    const Bytes payload = Bytes::copy_from(std::string_view("order 17: ship two crates"));
    const std::vector<Bytes> write{payload};
    auto first = leader->runtime->append_once(write_id(1), write);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_FALSE(first->repeated);
    ASSERT_TRUE(leader->file->sync());
    // Committed on both followers; the client does not learn it.
    auto acked = rt::block_on(rt->handle(), leader->runtime->wait_acknowledged(first->first_seq, 2, kAckBoundNs));
    ASSERT_TRUE(acked && *acked);

    // A retry on a member that follows the leader is refused and appends nothing.
    test::MeshMember* follower = leader == &members[0] ? &members[1] : &members[0];
    const uint64_t before = follower->file->next_seq();
    auto refused = follower->runtime->append_once(write_id(1), write);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, RedexError::Kind::NotLeader) << refused.error().to_string();
    EXPECT_NE(refused.error().to_string().find("not leader"), std::string::npos) << refused.error().to_string();
    EXPECT_EQ(follower->file->next_seq(), before);

    // The leader's node goes; the client retries on whichever of the other two leads next.
    (void)leader->file->close();
    (void)rt::block_on(rt->handle(), zere::node::shutdown(*leader->node));
    leader->node = nullptr;
    test::MeshMember* next = nullptr;
    ASSERT_TRUE(test::eventually([&] {
        for (auto& m : members)
            if (m.node && m.runtime->role() == ReplicationRole::Leader) next = &m;
        return next != nullptr;
    }));
    auto retried = next->runtime->append_once(write_id(1), write);
    ASSERT_TRUE(retried) << retried.error().to_string();
    EXPECT_TRUE(retried->repeated);
    EXPECT_EQ(retried->first_seq, first->first_seq);
    // The retry waits for its acknowledgement as a new write would: it comes with the next write of
    // this leader's epoch.
    const Bytes later = Bytes::copy_from(std::string_view("order 18: ship one crate"));
    auto second = next->runtime->append_once(write_id(2), std::vector<Bytes>{later});
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_FALSE(second->repeated);
    ASSERT_TRUE(next->file->sync());
    acked = rt::block_on(rt->handle(), next->runtime->wait_acknowledged(second->first_seq, 1, kAckBoundNs));
    ASSERT_TRUE(acked && *acked);
    EXPECT_TRUE(next->runtime->committed(retried->first_seq));

    for (auto& m : members) {
        if (!m.node) continue;
        ASSERT_TRUE(test::eventually([&] { return m.file->next_seq() == next->file->next_seq(); }));
        EXPECT_EQ(copies(*m.file, payload), 1u);
        EXPECT_EQ(copies(*m.file, later), 1u);
    }
    test::close_members(members, rt->handle());
}

// The leader is asked for the entries of a write at the instant between their append and the
// recording of their id: what it serves then either stops short of the write or carries its id. A
// member holding the write without its id would append it again when the client retries there after
// a failover.
TEST(ReplicationRetry, AWriteServedBeforeItsIdIsRecordedCarriesItsId) {
    driven::DrivenRuntime f({.channel = "rep/retry-interleaved"});
    f.lead();
    const DedupId id = write_id(7);
    std::optional<uint64_t> served_at;
    f.rt_->set_after_append_for_test([&](uint64_t first) {
        served_at = first;
        f.hear(2, SyncRequest{f.id, 0, 262144, 0x5151, 0});
    });
    const std::vector<Bytes> write{Bytes::copy_from(std::string_view("order 19")),
                                   Bytes::copy_from(std::string_view("order 19, part two"))};
    auto appended = f.rt_->append_once(id, write);
    ASSERT_TRUE(appended) << appended.error().to_string();
    ASSERT_EQ(served_at, appended->first_seq);
    auto responses = f.transport->of<SyncResponse>();
    ASSERT_FALSE(responses.empty()) << "the request was not answered";
    for (const auto& [to, r] : responses) {
        const bool carries_write = std::ranges::any_of(r.entries, [&](const SyncEntry& e) {
            return e.seq >= appended->first_seq && e.seq < appended->first_seq + write.size();
        });
        if (!carries_write) continue;
        EXPECT_TRUE(std::ranges::find(r.dedup, DedupMark{appended->first_seq, id}) != r.dedup.end())
            << "entries from seq " << r.first_seq << " served without the id of the write at " << appended->first_seq;
    }
    // Asked again once the id is recorded, the write goes with its id.
    f.transport->clear();
    f.hear(2, SyncRequest{f.id, 0, 262144, 0x5152, 0});
    auto again = f.transport->of<SyncResponse>();
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].second.entries.size(), appended->first_seq + write.size());
    EXPECT_TRUE(std::ranges::find(again[0].second.dedup, DedupMark{appended->first_seq, id}) !=
                again[0].second.dedup.end());
}
}  // namespace
}  // namespace qel::redex::replication
