// One-shot subprotocol sends between two started nodes on 127.0.0.1: unknown peers and addresses,
// per-subprotocol sequences, the stream id equal to the subprotocol id, partitioned peers, and the
// address-map lookup's IPv6 comparison.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "runtime/runtime.hpp"
#include "zere/connect/connect.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/subprotocol_send.hpp"
#include "zere/wire/subprotocol.hpp"

#include "support/node_pair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/support/nodes.hpp"

namespace qel::zere::node {
namespace {

struct Seen {
    uint16_t subprotocol;
    uint64_t stream_id;
    uint64_t sequence;
    std::vector<uint8_t> bytes;
};

struct Recorder final : SubprotocolHandler {
    std::mutex mu;
    std::vector<Seen> seen;
    void handle(const InboundEvent& e) override {
        // The nodes' own greetings (announcements, JSON objects) travel on 0x0C00 as well.
        if (!e.bytes.empty() && e.bytes[0] == '{') return;
        std::lock_guard lock(mu);
        seen.push_back({e.subprotocol_id, e.stream_id, e.sequence, {e.bytes.begin(), e.bytes.end()}});
    }
    size_t count() {
        std::lock_guard lock(mu);
        return seen.size();
    }
};

class SubprotocolSend : public test::NodePairTest<> {
protected:
    void SetUp() override {
        ASSERT_TRUE(make_nodes({.seed_a = 0x81, .seed_b = 0x82}));
        ASSERT_TRUE(pair());
        start();
        for (uint16_t id : {uint16_t{0x0C00}, uint16_t{0x0C01}}) b_->receive()->event_slot(id)->install(recorder_);
    }
    Result<void, AdapterError> send(uint64_t node, uint16_t id, std::string_view text) {
        auto r = rt::block_on(
            rt_->handle(), send_subprotocol(SubprotocolSendContext::from_node(*a_), node, id, Bytes::copy_from(text)));
        if (!r) return std::unexpected(AdapterError::fatal("block_on failed"));
        return *r;
    }
    Result<void, AdapterError> send_to(platform::SocketAddr addr, uint16_t id, std::string_view text) {
        auto r = rt::block_on(rt_->handle(), send_subprotocol_to(SubprotocolSendContext::from_node(*a_), addr, id,
                                                                 Bytes::copy_from(text)));
        if (!r) return std::unexpected(AdapterError::fatal("block_on failed"));
        return *r;
    }

    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

TEST_F(SubprotocolSend, SequencesPerSubprotocolAndStreamIdEqualToTheId) {
    ASSERT_TRUE(send(b_->node_id(), 0x0C00, "first"));
    ASSERT_TRUE(send_to(b_->local_addr(), 0x0C00, "second"));  // the address selects the same peer
    ASSERT_TRUE(send(b_->node_id(), 0x0C01, "other"));
    ASSERT_TRUE(test::eventually([&] { return recorder_->count() == 3; }));
    std::lock_guard lock(recorder_->mu);
    std::vector<Seen> by_id[2];
    for (const auto& s : recorder_->seen) by_id[s.subprotocol - 0x0C00].push_back(s);
    ASSERT_EQ(by_id[0].size(), 2u);
    ASSERT_EQ(by_id[1].size(), 1u);
    EXPECT_EQ(by_id[0][0].stream_id, 0x0C00u);
    EXPECT_EQ(by_id[1][0].stream_id, 0x0C01u);
    const uint64_t first = std::min(by_id[0][0].sequence, by_id[0][1].sequence);
    EXPECT_EQ(std::max(by_id[0][0].sequence, by_id[0][1].sequence), first + 1);
    EXPECT_EQ(by_id[1][0].sequence, 0u);  // its own count
}

TEST_F(SubprotocolSend, UnknownPeersPartitionedPeersAndOversizeMessages) {
    auto unknown = send(0xDEAD, 0x0C00, "x");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "connection error: unknown peer");
    auto unmapped = send_to(platform::SocketAddr::loopback_v4(1), 0x0C00, "x");
    ASSERT_FALSE(unmapped);
    EXPECT_EQ(unmapped.error().to_string(), "connection error: unknown peer");

    auto peer = a_->peers()->peers->get(b_->node_id());
    ASSERT_TRUE(peer && peer->session);
    const auto addr = peers::path_addr(peer->path);
    a_->receive()->suppressed_addrs.insert(addr);
    EXPECT_TRUE(send(b_->node_id(), 0x0C01, "cut off"));       // reported done, nothing sent
    EXPECT_EQ(peer->session->streams().get(0x0C01), nullptr);  // and no sequence taken
    a_->receive()->suppressed_addrs.erase(addr);

    auto big = send(b_->node_id(), 0x0C01, std::string(kMaxSubprotocolMessage + 1, 'x'));
    ASSERT_FALSE(big);
    EXPECT_EQ(recorder_->count(), 0u);
}

TEST(SubprotocolSendLookup, AddressMapComparesIpv6ScopeAndFlow) {
    peers::AddrIndex map;
    std::array<uint8_t, 16> ip{};
    ip[0] = 0xfe;
    ip[1] = 0x80;
    ip[15] = 1;
    map.insert_or_assign(platform::SocketAddr::v6(ip, 9000, 0, 3), 77);
    EXPECT_EQ(get_by_addr(map, platform::SocketAddr::v6(ip, 9000, 0, 3)), 77u);
    EXPECT_EQ(get_by_addr(map, platform::SocketAddr::v6(ip, 9000, 0, 4)), std::nullopt);
    EXPECT_EQ(get_by_addr(map, platform::SocketAddr::v6(ip, 9000, 5, 3)), std::nullopt);
    EXPECT_EQ(get_by_addr(map, platform::SocketAddr::v6(ip, 9001, 0, 3)), std::nullopt);
}

}  // namespace
}  // namespace qel::zere::node
