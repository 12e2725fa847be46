// The migration stream's events reach the handler in stream order whatever order they arrive in: a
// reliable stream hands packets over as they come, so a resent packet can arrive behind the packets
// sent after it, and a sender may pack several messages into one packet. Each case sends the three
// chunks of one snapshot as two packets and lets them arrive in one of every order (and once more, a
// resend of a chunk already handled): the target restores the snapshot, once, from its chunks in order.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "compute/migration/mesh_fixture.hpp"

namespace qel::compute::migration {
namespace stream_order {

constexpr uint64_t kSender = 0xA11CE;
constexpr size_t kIds = 4096;

struct Arrival {
    uint32_t packet = 0;  // of the case's two
    uint32_t index = 0;   // within its packet
    uint32_t count = 1;   // events in its packet
    size_t chunk = 0;
};

TEST(MigrationStreamOrder, ChunksInPacketsArriveInAnyOrder) {
    // The made-up sender is in the node's peer table, as the sender of every stream event is (a node
    // that is not is judged failed once it takes part in a migration, which drops what it sent); it
    // has no session, so the stream's incarnation stays the one the cases number their packets in.
    auto cl = test::MeshCluster::simulated();
    auto& t = cl->add(0x41);
    zere::peers::PeerInfo made_up;
    made_up.node_id = kSender;
    t.node->peers()->peers->insert_or_assign(kSender, made_up);
    // The two layouts of three chunks in two packets.
    const std::vector<std::vector<Arrival>> layouts = {
        {{0, 0, 2, 0}, {0, 1, 2, 1}, {1, 0, 1, 2}},
        {{0, 0, 1, 0}, {1, 0, 2, 1}, {1, 1, 2, 2}},
    };
    uint64_t base = 0;  // the stream's packet sequence goes on from case to case
    uint8_t seed = 1;
    for (const auto& layout : layouts) {
        std::vector<size_t> order(layout.size());
        std::iota(order.begin(), order.end(), 0);
        do {
            const auto kp = test::daemon_keypair(seed++);
            const uint64_t o = kp.origin_hash();
            test::expect_bitmap(t.core, kp, kIds, kSender);
            StateSnapshot snap;
            snap.entity_id = kp.entity_id();
            snap.head = CausalLink{o, 0, 0, 0};
            std::vector<uint8_t> state(15000);
            for (size_t i = 0; i < state.size(); ++i) state[i] = static_cast<uint8_t>(i * 7);
            snap.state = Bytes::copy_from(std::span<const uint8_t>(state));
            auto chunks = chunk_snapshot(o, snap.to_bytes(), 0);
            ASSERT_TRUE(chunks);
            ASSERT_EQ(chunks->size(), 3u);
            std::vector<Bytes> encoded;
            for (const auto& c : *chunks) encoded.emplace_back(*MigrationMessage(c).to_bytes());

            std::string shown;
            auto deliver = [&](const Arrival& a) {
                shown += fmt::format("({},{}) ", a.packet, a.index);
                t.transport->on_stream_event(kSender, base + a.packet, a.index, a.count, encoded[a.chunk], nullptr);
            };
            for (size_t i : order) deliver(layout[i]);
            deliver(layout[order.front()]);  // a late resend
            SCOPED_TRACE("arrival " + shown);
            // Handled off the receive path: the restore follows shortly.
            ASSERT_TRUE(zere::node::test::eventually([&] { return t.core.handler->target()->has_entry(o); }))
                << "the snapshot was not restored";
            EXPECT_EQ(test::bitmap_state(*t.core.registry, o), state);
            EXPECT_FALSE(t.core.handler->reassembly().contains(o)) << "a chunk began a second snapshot";
            base += 2;
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

}  // namespace stream_order
}  // namespace qel::compute::migration
