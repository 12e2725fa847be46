// The configuration readers of RedEX: the file configuration both faces build with file_config_from
// (defaults kept for what is not given, every refusal in its order), its JSON record form, and the
// gravity layer's record.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "redex/config_reader.hpp"

namespace qel::redex {
namespace {

using Kind = FileConfigRefusal::Kind;

TEST(RedexConfigReader, WhatIsNotGivenKeepsItsDefault) {
    auto plain = file_config_from({});
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, RedexFileConfig{});

    FileConfigInput in;
    in.replication = ReplicationInput{};
    auto replicated = file_config_from(in);
    ASSERT_TRUE(replicated.has_value());
    RedexFileConfig want;
    want.replication = ReplicationConfig{};
    EXPECT_EQ(*replicated, want);

    // The record form reads to the same configurations.
    EXPECT_EQ(*file_config_from_json("{}"), RedexFileConfig{});
    EXPECT_EQ(*file_config_from_json(R"({"replication":{}})"), want);
}

TEST(RedexConfigReader, BothFormsBuildTheSameConfiguration) {
    FileConfigInput in;
    in.persistent = true;
    in.fsync_interval_ms = UINT64_MAX;  // saturates
    in.retention_max_events = 5;
    in.retention_max_age_ms = 2;
    in.replication = ReplicationInput{
        2, 250, std::string("pinned"), std::vector<uint64_t>{7, 9}, 9, std::string("evict_oldest"), 0.25};
    auto built = file_config_from(in);
    ASSERT_TRUE(built.has_value());
    EXPECT_TRUE(built->persistent);
    EXPECT_EQ(built->fsync, FsyncPolicy::interval(std::chrono::nanoseconds(INT64_MAX)));
    EXPECT_EQ(built->retention_max_age_ns, 2'000'000u);
    ASSERT_TRUE(built->replication.has_value());
    EXPECT_EQ(built->replication->placement.pinned, (std::vector<uint64_t>{7, 9}));
    EXPECT_EQ(built->replication->on_under_capacity, UnderCapacityPolicy::EvictOldest);

    auto read = file_config_from_json(
        R"({"persistent":true,"fsync_interval_ms":18446744073709551615,"retention_max_events":5,)"
        R"("retention_max_age_ms":2,"replication":{"factor":2,"heartbeat_ms":250,"placement":"pinned",)"
        R"("pinned_nodes":[7,9],"leader_pinned":9,"on_under_capacity":"evict-oldest",)"
        R"("replication_budget_fraction":0.25}})");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, *built);
}

TEST(RedexConfigReader, RefusalsInTheirOrder) {
    const auto with = [](auto edit) {
        FileConfigInput in;
        in.replication = ReplicationInput{};
        edit(in, *in.replication);
        return in;
    };
    struct Case {
        FileConfigInput in;
        Kind kind;
        uint64_t value = 0;
        std::string word;
    };
    const std::vector<Case> cases = {
        {with([](auto& f, auto& r) {
             f.fsync_every_n = 1;
             f.fsync_interval_ms = 1;
             r.factor = 0;
         }),
         Kind::FsyncBothGiven},
        {with([](auto& f, auto&) { f.fsync_every_n = 0; }), Kind::FsyncEveryNZero},
        {with([](auto& f, auto&) { f.fsync_interval_ms = 0; }), Kind::FsyncIntervalZero},
        {with([](auto&, auto& r) { r.factor = 256; }), Kind::FactorAboveU8, 256},
        {with([](auto&, auto& r) { r.placement = "pinned"; }), Kind::PinnedNodesMissing},
        {with([](auto&, auto& r) {
             r.placement = "pinned";
             r.pinned_nodes = std::vector<uint64_t>{};
         }),
         Kind::PinnedNodesEmpty},
        {with([](auto&, auto& r) {
             r.placement = "pinned";
             r.pinned_nodes = std::vector<uint64_t>{1};
             r.leader_pinned = 2;
         }),
         Kind::LeaderNotPinned, 2},
        {with([](auto&, auto& r) { r.placement = "colocation-strict"; }), Kind::UnknownPlacement, 0,
         "colocation-strict"},
        {with([](auto&, auto& r) { r.on_under_capacity = "evict-oldest"; }), Kind::UnknownUnderCapacity, 0,
         "evict-oldest"},
        {with([](auto&, auto& r) { r.factor = 17; }), Kind::Invalid, 0, "replication factor 17 above maximum 16"},
    };
    for (const auto& c : cases) {
        auto r = file_config_from(c.in);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().value, c.value);
        EXPECT_EQ(r.error().word, c.word);
    }
}

TEST(RedexConfigReader, TheRecordFormsRules) {
    // Refused: a limit of 0, what the builder refuses; unreadable: anything but the record.
    for (const char* text :
         {R"({"retention_max_bytes":0})", R"({"fsync_every_n":0})",
          R"({"replication":{"placement":"pinned","pinned_nodes":[]}})", R"({"replication":{"placement":"Pinned"}})"}) {
        EXPECT_EQ(file_config_from_json(text).error(), ConfigRefusal::Refused) << text;
    }
    for (const char* text : {"", "[]", R"({"persistent":null})", R"({"replication":{"factor":256}})"}) {
        EXPECT_EQ(file_config_from_json(text).error(), ConfigRefusal::Unreadable) << text;
    }
    auto strict = file_config_from_json(R"({"replication":{"placement":"colocation-strict"}})");
    ASSERT_TRUE(strict.has_value());
    EXPECT_EQ(strict->replication->placement.kind, PlacementStrategy::Kind::ColocationStrict);
}

TEST(RedexConfigReader, GravitySettings) {
    auto plain = gravity_settings_from_json("{}");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->tick_interval_ms, kDefaultGravityTickMs);
    EXPECT_EQ(plain->config.decay_half_life, GravityConfig{}.decay_half_life);
    EXPECT_EQ(plain->config.emit_threshold_ratio, GravityConfig{}.emit_threshold_ratio);

    auto edge = gravity_settings_from_json(
        R"({"enabled":false,"emit_threshold_ratio":1e39,"decay_half_life_secs":18446744073709551615,"tick_interval_ms":0})");
    ASSERT_TRUE(edge.has_value());
    EXPECT_FALSE(edge->config.enabled);
    EXPECT_TRUE(std::isinf(edge->config.emit_threshold_ratio));  // beyond the float range, never converted out of range
    EXPECT_EQ(edge->config.decay_half_life.count(), INT64_MAX / 1'000'000'000);
    EXPECT_EQ(edge->tick_interval_ms, 0u);
    EXPECT_EQ(gravity_settings_from_json(R"({"enabled":1})").error(), ConfigRefusal::Unreadable);
}

}  // namespace
}  // namespace qel::redex
