// RedexFileConfig defaults and the replication config's checks, in their fixed order.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "redex/config.hpp"

namespace qel::redex {
namespace {

TEST(RedexConfig, Defaults) {
    RedexFileConfig c;
    EXPECT_FALSE(c.retention_max_events || c.retention_max_bytes || c.retention_max_age_ns || c.replication ||
                 c.blob_adapter_id);
    EXPECT_EQ(c.fsync.kind, FsyncPolicy::Kind::Never);
    EXPECT_EQ(c.heap_capacity_hint, 67108864u);
    EXPECT_EQ(c.tail_buffer, 1024u);
    EXPECT_FALSE(c.persistent);
    ReplicationConfig r;
    EXPECT_EQ(r.heartbeat_ms, 500u);
    EXPECT_EQ(r.factor, 3);
    EXPECT_EQ(r.replication_budget_fraction, 0.5f);
    EXPECT_EQ(r.background_fraction, 0.3f);
    EXPECT_EQ(r.on_under_capacity, UnderCapacityPolicy::Withdraw);
    EXPECT_EQ(r.placement.kind, PlacementStrategy::Kind::Standard);
    EXPECT_EQ(retention_ms_to_ns(5), 5'000'000u);
    EXPECT_EQ(retention_ms_to_ns(UINT64_MAX / 1000), UINT64_MAX);
}

TEST(RedexConfig, ValidateTable) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    auto pinned = [](std::vector<uint64_t> nodes) { return PlacementStrategy{PlacementStrategy::Kind::Pinned, nodes}; };
    struct Case {
        const char* what;
        std::function<void(ReplicationConfig&)> set;
        std::string error;  // empty: valid
    };
    std::vector<uint64_t> seventeen(17);
    for (uint64_t i = 0; i < 17; ++i) seventeen[i] = i + 1;
    const Case cases[] =
        {
            {"defaults", [](auto&) {}, ""},
            {"factor 0", [](auto& c) { c.factor = 0; }, "replication factor 0 below minimum 1"},
            {"factor 17", [](auto& c) { c.factor = 17; }, "replication factor 17 above maximum 16"},
            {"factor 16", [](auto& c) { c.factor = 16; }, ""},
            {"heartbeat 99", [](auto& c) { c.heartbeat_ms = 99; }, "heartbeat_ms 99 below minimum 100 ms"},
            {"heartbeat 100", [](auto& c) { c.heartbeat_ms = 100; }, ""},
            {"heartbeat 300000", [](auto& c) { c.heartbeat_ms = 300000; }, ""},
            {"heartbeat 300001", [](auto& c) { c.heartbeat_ms = 300001; },
             "heartbeat_ms 300001 above maximum 300000 ms"},
            {"budget 1.0", [](auto& c) { c.replication_budget_fraction = 1.0f; }, ""},
            {"budget 0.0", [](auto& c) { c.replication_budget_fraction = 0.0f; },
             "replication_budget_fraction 0 outside (0.0, 1.0] or non-finite"},
            {"budget -0.0", [](auto& c) { c.replication_budget_fraction = -0.0f; },
             "replication_budget_fraction -0 outside (0.0, 1.0] or non-finite"},
            {"budget 1.1", [](auto& c) { c.replication_budget_fraction = 1.1f; },
             "replication_budget_fraction 1.1 outside (0.0, 1.0] or non-finite"},
            {"budget NaN", [nan](auto& c) { c.replication_budget_fraction = nan; },
             "replication_budget_fraction NaN outside (0.0, 1.0] or non-finite"},
            {"budget 1e-7", [](auto& c) { c.replication_budget_fraction = 1e-7f; }, ""},
            {"budget 3e10", [](auto& c) { c.replication_budget_fraction = 3e10f; },
             "replication_budget_fraction 30000000000 outside (0.0, 1.0] or non-finite"},
            {"background 0.0", [](auto& c) { c.background_fraction = 0.0f; }, ""},
            {"background -0.0", [](auto& c) { c.background_fraction = -0.0f; }, ""},
            {"background 1.0", [](auto& c) { c.background_fraction = 1.0f; },
             "background_fraction 1 outside [0.0, 1.0) or non-finite"},
            {"background -1e-7", [](auto& c) { c.background_fraction = -1e-7f; },
             "background_fraction -0.0000001 outside [0.0, 1.0) or non-finite"},
            {"background inf", [inf](auto& c) { c.background_fraction = inf; },
             "background_fraction inf outside [0.0, 1.0) or non-finite"},
            {"background -inf", [inf](auto& c) { c.background_fraction = -inf; },
             "background_fraction -inf outside [0.0, 1.0) or non-finite"},
            {"leader without pinning", [](auto& c) { c.leader_pinned = 9; }, ""},
            {"pinned empty", [&](auto& c) { c.placement = pinned({}); },
             "PlacementStrategy::Pinned must list at least one NodeId"},
            {"pinned 17", [&](auto& c) { c.placement = pinned(seventeen); },
             "PlacementStrategy::Pinned has 17 nodes; ceiling is 16"},
            {"pinned duplicate",
             [&](auto& c) {
        c.placement = pinned({5, 3, 5});
             },
             "PlacementStrategy::Pinned contains duplicate NodeId 0x5"},
            {"smallest duplicate named",
             [&](auto& c) {
        c.placement = pinned({0xab, 0x11, 0xab, 0x11});
             },
             "PlacementStrategy::Pinned contains duplicate NodeId 0x11"},
               {"leader not pinned",
                [&](auto& c) {
        c.placement = pinned({1, 2});
        c.leader_pinned = 9;
                },
                "leader_pinned 0x9 is not in the PlacementStrategy::Pinned set"},
        {"leader pinned",
         [&](auto& c) {
        c.placement = pinned({1, 2});
        c.leader_pinned = 2;
         },
         ""},
        {"first failure wins",
         [](auto& c) {
        c.factor = 0;
        c.heartbeat_ms = 1;
         },
         "replication factor 0 below minimum 1"},
        };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReplicationConfig r;
        c.set(r);
        auto err = r.validate();
        if (c.error.empty())
            EXPECT_FALSE(err) << err->message;
        else
            EXPECT_EQ(err ? err->message : "valid", c.error);
    }
}

TEST(RedexConfig, ShortestFloatDigits) {
    EXPECT_EQ(format_f32_shortest(0.3f), "0.3");
    EXPECT_EQ(format_f32_shortest(0.1f + 0.2f), "0.3");
    EXPECT_EQ(format_f32_shortest(1.0f / 3.0f), "0.33333334");
    EXPECT_EQ(format_f32_shortest(2.0f), "2");
    EXPECT_EQ(format_f32_shortest(1.5e-5f), "0.000015");
    EXPECT_EQ(format_f32_shortest(1e20f), "100000000000000000000");
}

}  // namespace
}  // namespace qel::redex
