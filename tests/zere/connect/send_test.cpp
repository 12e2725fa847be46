// Routed subprotocol sends: to a peer behind a relay sealed on the peer's own session inside its route
// header, to a routed destination sealed for the next hop's session, both sent to the next hop's
// address; dropped without a peer or route, to a partitioned next hop, or through a route back to
// this node.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "base/random.hpp"
#include "runtime/runtime.hpp"
#include "zere/connect/send.hpp"
#include "zere/peers/install.hpp"
#include "zere/wire/route_header.hpp"

#include "zere/support/loopback_socket.hpp"

namespace qel::zere::connect {
namespace {

using namespace std::chrono_literals;

// A loopback socket standing for a peer; receives with a bounded wait.
using RawPeer = test::LoopbackSocket;

// The two ends' keys of one session.
std::pair<crypto::SessionKeys, crypto::SessionKeys> session_pair() {
    std::array<uint8_t, 32> h, k1, k2, rs{};
    random_bytes(h);
    random_bytes(k1);
    random_bytes(k2);
    return {crypto::derive_session_keys(true, h, k1, k2, rs), crypto::derive_session_keys(false, h, k1, k2, rs)};
}

class RouteSendTest : public ::testing::Test {
protected:
    static constexpr uint64_t kSelf = 1, kRelay = 0x20, kBehind = 0x30;

    void SetUp() override {
        rt::RuntimeOptions o;
        o.worker_threads = 1;
        rt_ = *rt::Runtime::create(o);
        TransportSettings s;
        s.bind_addr = SocketAddr::loopback_v4(0);
        ctx_.transport = *Transport::bind(rt_->handle(), s);
        ctx_.peers = peers::build_peers(kSelf, std::make_shared<RoutingTable>());
        ctx_.partitioned = partitioned_;
        ctx_.local_node_id = kSelf;
        ctx_.runtime = rt_->handle();
        install_.peers = ctx_.peers;
        install_.own_node_id = kSelf;
        auto [ours, theirs] = session_pair();
        peers::install_peer_session(install_, kRelay, peers::DirectPath{relay_.addr}, ours);
        relay_end_ = Session::create(theirs);
        auto [to_behind, behind] = session_pair();
        peers::install_peer_session(install_, kBehind, peers::RelayedPath{kRelay, relay_.addr}, to_behind);
        behind_end_ = Session::create(behind);
    }
    void TearDown() override { rt_->shutdown(); }

    std::shared_ptr<rt::Runtime> rt_;
    std::shared_ptr<PartitionSet> partitioned_ = std::make_shared<PartitionSet>();
    RouteSendContext ctx_;
    peers::InstallContext install_;
    RawPeer relay_;
    std::shared_ptr<Session> relay_end_;
    std::shared_ptr<Session> behind_end_;
};

TEST_F(RouteSendTest, ToAPeerBehindARelaySealedOnItsOwnSessionInsideTheRouteHeader) {
    const std::vector<uint8_t> payload = {1, 2, 3, 4};
    auto first = send_subprotocol_via_route(ctx_, kBehind, 0x0C02, 0x0C02, payload);
    auto second = send_subprotocol_via_route(ctx_, kBehind, 0x0C02, 0x0C02, payload);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->next_hop, relay_.addr);
    EXPECT_EQ(first->next_hop_node, kBehind);
    EXPECT_EQ(second->sequence, first->sequence + 1);

    for (int i = 0; i < 2; ++i) {
        auto got = relay_.recv();
        ASSERT_TRUE(got);
        auto route = relay::RouteHeader::decode(got->span());
        ASSERT_TRUE(route);
        EXPECT_EQ(*route, relay::RouteHeader::fresh(kSelf, kBehind));
        auto packet = QelHeader::parse(got->slice(relay::kRouteHeaderLen, got->size() - relay::kRouteHeaderLen),
                                       ctx_.transport->local_addr());
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->header.subprotocol_id(), 0x0C02);
        EXPECT_EQ(packet->header.stream_id(), 0x0C02u);
        EXPECT_EQ(packet->header.session_id(), behind_end_->session_id());
        auto opened = behind_end_->accept_packet(*packet);
        ASSERT_TRUE(opened);
        ASSERT_EQ(opened->events.size(), 1u);
        EXPECT_EQ(std::vector<uint8_t>(opened->events[0].data(), opened->events[0].data() + 4), payload);
    }
}

TEST_F(RouteSendTest, ToARoutedDestinationSealedForTheNextHopsSession) {
    constexpr uint64_t kRouted = 0x40;
    ctx_.peers->route_lookup->routing_table()->add_route(kRouted, relay_.addr);
    const std::vector<uint8_t> payload = {5, 6};
    auto sent = send_subprotocol_via_route(ctx_, kRouted, 0x0C03, 0x0C03, payload);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->next_hop, relay_.addr);
    EXPECT_EQ(sent->next_hop_node, kRelay);
    auto got = relay_.recv();
    ASSERT_TRUE(got);
    auto packet = QelHeader::parse(*got, ctx_.transport->local_addr());
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->header.session_id(), relay_end_->session_id());
    auto opened = relay_end_->accept_packet(*packet);
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->events.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(opened->events[0].data(), opened->events[0].data() + 2), payload);
}

TEST_F(RouteSendTest, DroppedCases) {
    constexpr uint64_t kRouted = 0x40, kLoop = 0x50;
    // Neither a peer nor a route.
    EXPECT_FALSE(send_subprotocol_via_route(ctx_, 0x99, 0x0C03, 0x0C03, {1}));

    // A route through the relay's address reaches it.
    ctx_.peers->route_lookup->routing_table()->add_route(kRouted, relay_.addr);
    auto routed = send_subprotocol_via_route(ctx_, kRouted, 0x10C03, 0x0C03, {1});
    ASSERT_TRUE(routed);
    EXPECT_EQ(routed->next_hop_node, kRelay);
    EXPECT_TRUE(relay_.recv());

    // A route whose next hop is indexed as this node itself.
    const SocketAddr own = ctx_.transport->local_addr();
    ctx_.peers->addr_index->insert_or_assign(own, kSelf);
    ctx_.peers->route_lookup->routing_table()->add_route(kLoop, own);
    EXPECT_FALSE(send_subprotocol_via_route(ctx_, kLoop, 0x0C03, 0x0C03, {1}));

    // A partitioned next hop.
    partitioned_->insert(relay_.addr);
    EXPECT_FALSE(send_subprotocol_via_route(ctx_, kBehind, 0x0C02, 0x0C02, {1}));
    EXPECT_FALSE(send_subprotocol_via_route(ctx_, kRelay, 0x0C02, 0x0C02, {1}));
}

}  // namespace
}  // namespace qel::zere::connect
