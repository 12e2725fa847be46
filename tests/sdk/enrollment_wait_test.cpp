// The device's wait for the enrolling node's announcement before its enrollment call, on a node whose
// manual clock is held: the wait ends when the enrolling node's entity is bound (its announcement came
// late) and when the node fails that peer, each as it happens, without the clock moving (nothing
// polls on it); with neither it ends at the handshake time-out. The enrolling node is one this node
// has no session with, so nothing but the test binds it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/runtime.hpp"
#include "sdk/enrollment/client.hpp"
#include "support/wait.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/entity_binding.hpp"
#include "zere/peers/peer_lives.hpp"

#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/support/nodes.hpp"
#include "zere/support/sim_mesh.hpp"

namespace qel::sdk::enrollment {
namespace {

using namespace std::chrono_literals;

class EnrollmentWait : public ::testing::Test {
protected:
    void SetUp() override {
        device_ = zere::node::test::make_steady_node(
            zere::node::test::seeded_keypair(0x81), rt_->handle(), sim_.clock,
            [&](zere::node::ZereNodeConfig& c) { c.bind_addr = sim_.next_addr(); }, sim_.hooks());
        ASSERT_TRUE(device_);
        zere::node::start_arc(device_);
    }
    void TearDown() override {
        if (device_) (void)rt::block_on(rt_->handle(), zere::node::shutdown(*device_));
    }
    rt::JoinHandle<void> begin_wait() { return rt::spawn(rt_->handle(), introduce_device_node(device_, enrolling_)); }
    // The wait, begun, has not ended within a while of real time.
    static bool waits(const rt::JoinHandle<void>& wait) {
        return qel::test::nothing_within(50ms, [&] { return wait.is_finished(); });
    }
    static bool ends(const rt::JoinHandle<void>& wait) {
        return qel::test::eventually([&] { return wait.is_finished(); }, 5s);
    }

    std::shared_ptr<rt::Runtime> rt_ = zere::node::test::make_runtime(2);
    zere::test::SimMesh sim_{rt_->handle()};
    std::shared_ptr<zere::node::ZereNode> device_;
    const zere::EntityKeypair enrolling_identity_ = zere::node::test::seeded_keypair(0x82);
    const uint64_t enrolling_ = zere::derive_node_id(enrolling_identity_.entity_id());
};

TEST_F(EnrollmentWait, EndsAtTheLateBindingAndAtThePeersFailureWithTheClockHeld) {
    const struct {
        const char* what;
        std::function<void()> event;
    } cases[] =
        {
            {"the announcement binds",
             [this] {
        ASSERT_EQ(zere::peers::bind_peer_entity(*device_->peers(), enrolling_, enrolling_identity_.entity_id()),
                  zere::peers::EntityBinding::Bound);
             }},
            {"the node fails the peer",
             [this] {
        ASSERT_TRUE(device_->peers()->peer_lives->fail(enrolling_, 0, "stopped answering", sim_.clock->monotonic_ns()));
             }},
      };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto wait = begin_wait();
        EXPECT_TRUE(waits(wait)) << "nothing it waits for has come";
        const uint64_t held_at = sim_.clock->monotonic_ns();
        c.event();
        EXPECT_TRUE(ends(wait)) << "the wait slept on";
        EXPECT_EQ(sim_.clock->monotonic_ns(), held_at);
        if (!wait.is_finished()) {
            sim_.clock->advance(device_->config().handshake_timeout.to_chrono());
            ASSERT_TRUE(ends(wait));
        }
        (void)wait.join_blocking();
        device_->peers()->peer_lives->heard(enrolling_);
        (void)device_->peers()->peer_entity_ids->erase(enrolling_);
    }
    // Neither: the wait ends at the handshake time-out.
    auto wait = begin_wait();
    EXPECT_TRUE(waits(wait));
    sim_.clock->advance(device_->config().handshake_timeout.to_chrono());
    EXPECT_TRUE(ends(wait));
    (void)wait.join_blocking();
}

}  // namespace
}  // namespace qel::sdk::enrollment
