// The two forms of a connect's message 1: a responder that takes the plain form (a node in `accept`,
// or any peer that speaks only the direct handshake) answers it and finds no routed copy of that
// handshake in its socket afterwards; a started responder, which takes only the routed form, still
// gets it and completes the connect. The initiator runs on a manual clock, so that the routed copy's
// grace passes only when the test moves the clock.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>

#include "crypto/noise.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "support/wait.hpp"
#include "zere/connect/connect.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/support/loopback_socket.hpp"
#include "zere/wire/protocol.hpp"
#include "zere/wire/route_header.hpp"

namespace qel::zere::connect {
namespace message1_forms {

using namespace std::chrono_literals;
using node::ZereNode;
using node::ZereNodeConfig;

constexpr uint8_t kPskByte = 9;

std::array<uint8_t, 32> psk() {
    std::array<uint8_t, 32> p{};
    p.fill(kPskByte);
    return p;
}

class Message1Forms : public ::testing::Test {
protected:
    void SetUp() override {
        rt::RuntimeOptions o;
        o.worker_threads = 2;
        rt_ = *rt::Runtime::create(o);
    }

    std::shared_ptr<ZereNode> make_node(std::shared_ptr<rt::NodeClock> clock = rt::system_node_clock()) {
        auto cfg = ZereNodeConfig::defaults(SocketAddr::loopback_v4(0), psk());
        cfg.handshake_timeout = node::Duration::from_secs(10);
        cfg.handshake_retries = 1;
        auto made = ZereNode::create(EntityKeypair::generate(), std::move(cfg), rt_->handle(), std::move(clock));
        EXPECT_TRUE(made) << made.error().to_string();
        return *made;
    }

    static std::array<uint8_t, 32> public_key(const ZereNode& n) {
        std::array<uint8_t, 32> k{};
        auto pub = n.static_keypair().public_key();
        std::copy(pub.begin(), pub.end(), k.begin());
        return k;
    }

    std::shared_ptr<rt::Runtime> rt_;
};

// Copies of message 1 left in a socket, taken without waiting: plain handshake packets and routed
// frames to `dest` (the session's own packets that follow the handshake are neither).
size_t message1_copies(int fd, const SocketAddr& from, uint64_t dest) {
    size_t copies = 0;
    uint8_t buf[9000];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) {
        const std::span<const uint8_t> d(buf, static_cast<size_t>(n));
        const auto header = relay::RouteHeader::decode(d);
        auto plain = QelHeader::parse(Bytes::copy_from(d), from);
        if ((header && header->dest == dest) || (plain && plain->header.is_handshake())) ++copies;
    }
    return copies;
}

TEST_F(Message1Forms, APlainResponderSeesNoRoutedCopyOfAHandshakeItAnswered) {
    const auto peer_key = crypto::noise_generate_static_keypair();
    std::array<uint8_t, 32> peer_public{};
    std::copy_n(peer_key.public_key().begin(), 32, peer_public.begin());
    constexpr uint64_t kPeer = 0x5151'0000'0000'0017ULL;
    for (const bool started : {false, true}) {
        SCOPED_TRACE(started ? "initiator started" : "initiator not started");
        auto clock = std::make_shared<rt::ManualClock>();
        auto a = make_node(clock);
        if (started) node::start(*a);
        test::LoopbackSocket peer;  // speaks only the direct handshake
        auto asking = rt::spawn(*rt_, connect(*a, peer.addr, peer_public, kPeer));
        auto first = peer.recv();
        ASSERT_TRUE(first);
        auto message1 = QelHeader::parse(*first, a->local_addr());
        ASSERT_TRUE(message1 && message1->header.is_handshake());
        // The plain answer, as the direct handshake's responder makes it (message 1's payload unread).
        auto responder = crypto::build_noise_responder(psk(), peer_key.private_key(),
                                                       crypto::mesh_handshake_prologue(a->node_id(), kPeer));
        ASSERT_TRUE(responder && responder->read_message(message1->payload.span()));
        const Bytes answer = handshake_datagram(*responder->write_message({}));
        ASSERT_EQ(::sendto(peer.fd, answer.data(), answer.size(), 0, a->local_addr().sockaddr_ptr(),
                           a->local_addr().sockaddr_len()),
                  static_cast<ssize_t>(answer.size()));
        auto r = asking.join_blocking();
        ASSERT_TRUE(r && *r) << (r ? r->error().to_string() : r.error().message);
        EXPECT_EQ(**r, kPeer);
        // Loopback hands a datagram over within the send: whatever the attempt sent is here by now.
        EXPECT_EQ(message1_copies(peer.fd, a->local_addr(), kPeer), 0u);
        if (started) {
            ASSERT_TRUE(rt::block_on(*rt_, node::shutdown(*a)));
        }
    }
}

TEST_F(Message1Forms, AStartedResponderGetsTheRoutedFormOnceThePlainOneGoesUnanswered) {
    for (const bool started : {false, true}) {
        SCOPED_TRACE(started ? "initiator started" : "initiator not started");
        auto clock = std::make_shared<rt::ManualClock>();
        auto a = make_node(clock);
        auto b = make_node();
        node::start(*b);  // takes only the routed form
        if (started) node::start(*a);
        auto asking = rt::spawn(*rt_, connect(*a, b->local_addr(), public_key(*b), b->node_id()));
        // Within the first attempt's time-out: the routed copy, not a new attempt, brings the answer.
        ASSERT_TRUE(qel::test::eventually_advancing(
            *clock, [&] { return asking.is_finished(); }, 9s));
        auto r = asking.join_blocking();
        ASSERT_TRUE(r && *r) << (r ? r->error().to_string() : r.error().message);
        EXPECT_EQ(**r, b->node_id());
        ASSERT_TRUE(qel::test::eventually([&] { return b->peers()->peers->get(a->node_id()).has_value(); }));
        EXPECT_EQ(a->peers()->peers->get(b->node_id())->session_id(),
                  b->peers()->peers->get(a->node_id())->session_id());
        if (started) {
            ASSERT_TRUE(rt::block_on(*rt_, node::shutdown(*a)));
        }
        ASSERT_TRUE(rt::block_on(*rt_, node::shutdown(*b)));
    }
}

}  // namespace message1_forms
}  // namespace qel::zere::connect
