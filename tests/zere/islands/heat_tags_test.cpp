// Heat tags: their text, and the set, clear and batch edits of the node's capability set, each
// announced once through the announce hook.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/runtime.hpp"
#include "zere/islands/heat_tags.hpp"

namespace qel::zere::islands {
namespace {

using capability::CapabilitySet;
using capability::Tag;

CapabilitySet set_of(std::initializer_list<const char*> texts) {
    CapabilitySet s;
    for (const char* t : texts) s.tags.insert(Tag::parse(t).value());
    return s;
}

// The node's capability set and what was announced, behind one lock.
struct FakeNode {
    std::mutex mu;
    CapabilitySet current;
    std::vector<CapabilitySet> announced;
    std::optional<AdapterError> fail;
};

rt::Task<Result<void, AdapterError>> record_announce(std::shared_ptr<FakeNode> n, CapabilitySet set) {
    std::lock_guard lock(n->mu);
    if (n->fail) co_return std::unexpected(*n->fail);
    n->announced.push_back(set);
    n->current = std::move(set);
    co_return Result<void, AdapterError>{};
}

class HeatTags : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        rt::RuntimeOptions o;
        o.worker_threads = 1;
        runtime_ = std::move(*rt::Runtime::create(o));
    }
    static void TearDownTestSuite() { runtime_.reset(); }

    HeatPublisher publisher() {
        auto n = node;
        return HeatPublisher(
            [n] {
            std::lock_guard lock(n->mu);
            return n->current;
            },
            [n](CapabilitySet s) { return record_announce(n, std::move(s)); });
    }
    Result<void, HeatError> run(rt::Task<Result<void, HeatError>> task) {
        return rt::block_on(runtime_->handle(), std::move(task)).value();
    }

    static inline std::shared_ptr<rt::Runtime> runtime_;
    std::shared_ptr<FakeNode> node = std::make_shared<FakeNode>();
};

TEST(HeatTagText, KeyRateAndClamping) {
    EXPECT_EQ(heat_tag_text(0x1234, 0.5), "heat:0000000000001234=0.50");
    EXPECT_EQ(heat_tag_text(0x1234, 7.0), "heat:0000000000001234=1.00");
    EXPECT_EQ(heat_tag_text(0x1234, -3.0), "heat:0000000000001234=0.00");
    EXPECT_EQ(heat_tag_text(1, 0.456), "heat:0000000000000001=0.46");
    EXPECT_EQ(heat_tag_text(UINT64_MAX, 1.0), "heat:ffffffffffffffff=1.00");
    auto tag = Tag::parse(heat_tag_text(0xab, 0.25)).value();
    EXPECT_EQ(tag.kind(), Tag::Kind::Reserved);
    EXPECT_EQ(tag.prefix(), "heat:");
    EXPECT_EQ(tag.rest(), "00000000000000ab=0.25");
}

TEST_F(HeatTags, SetReplacesTheKeysTagAndLeavesEverythingElse) {
    node->current = set_of({"heat:0000000000000001x=0.90", "heat:0000000000000002=0.10", "scope:region:eu", "gpu"});
    auto p = publisher();
    ASSERT_TRUE(run(p.set_heat(1, 0.456)));
    ASSERT_TRUE(run(p.set_heat(1, 0.2)));
    ASSERT_EQ(node->announced.size(), 2u);
    EXPECT_EQ(heat_tags_of(node->current, 1), std::vector<std::string>{"heat:0000000000000001=0.20"});
    EXPECT_EQ(node->current, set_of({"heat:0000000000000001=0.20", "heat:0000000000000001x=0.90",
                                     "heat:0000000000000002=0.10", "scope:region:eu", "gpu"}));

    for (double bad :
         {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        auto r = run(p.set_heat(1, bad));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().to_string(), "heat rate must be finite");
    }
    EXPECT_EQ(node->announced.size(), 2u);

    // Clearing a key without tags still announces the unchanged set.
    const CapabilitySet before = node->current;
    ASSERT_TRUE(run(p.clear_heat(9)));
    ASSERT_EQ(node->announced.size(), 3u);
    EXPECT_EQ(node->announced.back(), before);
    ASSERT_TRUE(run(p.clear_heat(1)));
    EXPECT_TRUE(heat_tags_of(node->current, 1).empty());
    EXPECT_TRUE(node->current.contains("heat:0000000000000001x=0.90"));
}

TEST_F(HeatTags, ABatchEditsOneCopyAndAnnouncesOnce) {
    node->current = set_of({"heat:0000000000000006=0.70", "heat:0000000000000007=0.80", "heat:0000000000000005=0.10"});
    auto p = publisher();
    ASSERT_TRUE(run(p.apply_heat_batch({})));
    EXPECT_TRUE(node->announced.empty());
    ASSERT_TRUE(run(p.apply_heat_batch({{5, 0.3}, {6, std::nullopt}, {7, std::nan("")}, {8, 0.9}, {8, 0.4}})));
    ASSERT_EQ(node->announced.size(), 1u);
    EXPECT_EQ(node->current,
              set_of({"heat:0000000000000005=0.30", "heat:0000000000000007=0.80", "heat:0000000000000008=0.40"}));

    // The announcement's failure is the operation's, unchanged.
    node->fail = AdapterError::connection("no route");
    auto r = run(p.clear_heat(5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, HeatError::Kind::Announce);
    EXPECT_EQ(r.error().to_string(), "connection error: no route");
}

}  // namespace
}  // namespace qel::zere::islands
