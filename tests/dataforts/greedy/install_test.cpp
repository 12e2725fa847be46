// Installing greedy placement on a manager rooted at a node: validation first, a second enable kept
// as a no-op, the node's observer slot filled and emptied, the count and text without an
// installation, and gravity on top of it.

#include <gtest/gtest.h>

#include "dataforts/greedy/install.hpp"
#include "redex/manager.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/receive/dispatch_slots.hpp"
#include "zere/support/nodes.hpp"

namespace qel::dataforts::greedy {
namespace {

namespace ntest = zere::node::test;

class GreedyInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        node = ntest::make_steady_node(ntest::seeded_keypair(0x44), rt_->handle(), clock);
        ASSERT_TRUE(node);
    }
    void TearDown() override {
        disable_greedy_dataforts(*redex);
        (void)rt::block_on(rt_->handle(), zere::node::shutdown(*node));
    }
    std::shared_ptr<zere::node::EventObserver> observer() const { return node->dispatch()->greedy_observer->get(); }

    std::shared_ptr<rt::Runtime> rt_ = ntest::make_runtime(2);
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    // The manager's own clock: the gravity task is the only sleeper on it.
    std::shared_ptr<rt::ManualClock> gravity_clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<redex::Redex> redex = redex::Redex::create({rt_->handle(), gravity_clock});
    std::shared_ptr<zere::node::ZereNode> node;
};

TEST_F(GreedyInstallTest, EnableOnceDisableClears) {
    // Nothing installed: count 0, empty text, disable is a no-op, gravity refused.
    EXPECT_EQ(redex->greedy_cached_channel_count(), 0u);
    EXPECT_EQ(redex->greedy_prometheus_text(), "");
    disable_greedy_dataforts(*redex);
    auto no_greedy = enable_gravity_for_greedy(*redex, *node, redex::GravityConfig{}, 50);
    ASSERT_FALSE(no_greedy);
    EXPECT_EQ(no_greedy.error().to_string(), "data-gravity requires greedy to be enabled first");

    // A refused configuration changes nothing.
    GreedyConfig bad;
    bad.per_channel_cap_bytes = 1;
    auto refused = enable_greedy_dataforts(redex, node, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(front_door_text(refused.error()),
              "greedy config invalid: greedy per_channel_cap_bytes 1 below minimum 1048576");
    EXPECT_FALSE(installed_greedy_runtime(*redex));
    EXPECT_FALSE(observer());

    GreedyConfig first;
    first.total_cap_bytes = 1u << 30;
    ASSERT_TRUE(enable_greedy_dataforts(redex, node, first));
    auto runtime = installed_greedy_runtime(*redex);
    ASSERT_TRUE(runtime);
    EXPECT_EQ(observer().get(), runtime.get());
    EXPECT_EQ(runtime->budget().tokens, 31250000.0);
    EXPECT_EQ(redex->greedy_prometheus_text(), runtime->metrics().prometheus_text());
    EXPECT_EQ(redex->greedy_cached_channel_count(), 0u);

    // A second enable with other caps keeps the first runtime and configuration.
    GreedyConfig second;
    second.total_cap_bytes = 2u << 30;
    ASSERT_TRUE(enable_greedy_dataforts(redex, node, second));
    EXPECT_EQ(installed_greedy_runtime(*redex), runtime);
    EXPECT_EQ(runtime->config().total_cap_bytes, 1u << 30);

    // Gravity: the heat table and the blob registry together; disabling clears both.
    ASSERT_TRUE(enable_gravity_for_greedy(*redex, *node, redex::GravityConfig{}, 50));
    EXPECT_TRUE(runtime->gravity()->gravity_state());
    EXPECT_TRUE(runtime->blob_registry());
    ASSERT_TRUE(gravity_clock->wait_for_sleepers(1, qel::test::kEventuallyBound));

    // Disabling greedy placement ends the gravity task and empties the observer slot.
    disable_greedy_dataforts(*redex);
    EXPECT_FALSE(installed_greedy_runtime(*redex));
    EXPECT_FALSE(observer());
    EXPECT_TRUE(ntest::eventually([&] { return gravity_clock->sleepers() == 0; }));
    EXPECT_EQ(redex->greedy_prometheus_text(), "");

    // Enabling again starts afresh with the new configuration.
    ASSERT_TRUE(enable_greedy_dataforts(redex, node, second));
    auto fresh = installed_greedy_runtime(*redex);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, runtime);
    EXPECT_EQ(fresh->config().total_cap_bytes, 2u << 30);
    EXPECT_FALSE(fresh->gravity()->gravity_state());
}

// The local record is the node's own capability set, read per task.
TEST_F(GreedyInstallTest, LocalRecordIsTheNodesOwnSet) {
    ASSERT_TRUE(enable_greedy_dataforts(redex, node, GreedyConfig{}));
    auto runtime = installed_greedy_runtime(*redex);
    auto process = [&](uint16_t key) {
        ASSERT_TRUE(rt::block_on(rt_->handle(), runtime->process(cache_channel_name(key), 3, nullptr,
                                                                 Bytes::copy_from(std::string_view("x")))));
    };
    process(1);  // no tags of its own: the default classes refuse
    EXPECT_EQ(runtime->metrics().snapshot().totals.admit_rejected[static_cast<size_t>(AdmitReason::Intent)], 1u);
    zere::capability::CapabilitySet own;
    own.tags.insert(zere::capability::Tag::parse("devices.camera").value());
    ASSERT_TRUE(rt::block_on(rt_->handle(), zere::announce::announce_capabilities(node->announce(), own)));
    process(2);
    EXPECT_EQ(runtime->cached_channel_count(), 1u);
}

}  // namespace
}  // namespace qel::dataforts::greedy
