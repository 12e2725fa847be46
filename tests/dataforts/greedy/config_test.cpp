// Greedy placement configuration: defaults, text forms, the validation order and texts, the budget
// rate, and the default workload classes.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dataforts/greedy/config.hpp"

namespace qel::dataforts::greedy {
namespace {

TEST(GreedyConfig, Defaults) {
    GreedyConfig c;
    EXPECT_TRUE(c.scopes.empty());
    EXPECT_EQ(c.proximity_max_rtt_secs, 0u);
    EXPECT_EQ(c.proximity_max_rtt_nanos, 200'000'000u);
    EXPECT_EQ(c.per_channel_cap_bytes, 104857600u);
    EXPECT_EQ(c.total_cap_bytes, 10737418240u);
    EXPECT_EQ(c.bandwidth_budget_fraction, 0.25f);
    EXPECT_EQ(c.nic_peak(), 125000000u);
    EXPECT_EQ(c.inflight_permits(), 1024u);
    EXPECT_EQ(to_string(c.intent_match), "any_of_local_capabilities");
    EXPECT_EQ(to_string(c.colocation_policy), "soft_preference");
    EXPECT_EQ(c.budget_rate(), 31250000.0);
    EXPECT_FALSE(validate(c));

    c.nic_peak_bytes_per_s = 0;  // behaves as absent
    EXPECT_EQ(c.budget_rate(), 31250000.0);
    c.nic_peak_bytes_per_s = 1000;
    EXPECT_EQ(c.budget_rate(), 250.0);
    c.set_observer_inflight_cap(0);
    EXPECT_EQ(c.inflight_permits(), 1u);
    c.set_proximity_max_rtt_ms(1500);
    EXPECT_EQ(c.proximity_max_rtt_secs, 1u);
    EXPECT_EQ(c.proximity_max_rtt_nanos, 500'000'000u);
}

TEST(GreedyConfig, TextForms) {
    EXPECT_EQ(parse_intent_match("disabled").value(), IntentMatch::Disabled);
    EXPECT_EQ(parse_intent_match("strict").value(), IntentMatch::Strict);
    EXPECT_EQ(parse_colocation_policy("ignore").value(), ColocationPolicy::Ignore);
    EXPECT_EQ(parse_colocation_policy("strict_required").value(), ColocationPolicy::StrictRequired);
    EXPECT_EQ(parse_intent_match("Strict").error(),
              "greedy intent_match Strict unknown (expected disabled, any_of_local_capabilities, strict)");
    EXPECT_EQ(parse_colocation_policy("soft").error(),
              "greedy colocation_policy soft unknown (expected ignore, soft_preference, strict_required)");
}

TEST(GreedyConfig, ValidationRows) {
    struct Row {
        const char* what;
        void (*set)(GreedyConfig&);
        const char* error;  // null: accepted
    };
    const Row rows[] =
        {
            {"per-channel below 1 MiB", [](GreedyConfig& c) { c.per_channel_cap_bytes = 1048575; },
             "greedy per_channel_cap_bytes 1048575 below minimum 1048576"},
            {"per-channel 1 MiB", [](GreedyConfig& c) { c.per_channel_cap_bytes = 1048576; }, nullptr},
            {"total equal to per-channel", [](GreedyConfig& c) { c.total_cap_bytes = c.per_channel_cap_bytes; },
             nullptr},
            {"total one below", [](GreedyConfig& c) { c.total_cap_bytes = c.per_channel_cap_bytes - 1; },
             "greedy total_cap_bytes 104857599 must be \u2265 per_channel_cap_bytes 104857600"},
            {"fraction 1.0", [](GreedyConfig& c) { c.bandwidth_budget_fraction = 1.0f; }, nullptr},
            {"fraction subnormal",
             [](GreedyConfig& c) { c.bandwidth_budget_fraction = std::numeric_limits<float>::denorm_min(); }, nullptr},
            {"fraction 0", [](GreedyConfig& c) { c.bandwidth_budget_fraction = 0.0f; },
             "greedy bandwidth_budget_fraction 0 outside (0.0, 1.0] or non-finite"},
            {"fraction -0.5", [](GreedyConfig& c) { c.bandwidth_budget_fraction = -0.5f; },
             "greedy bandwidth_budget_fraction -0.5 outside (0.0, 1.0] or non-finite"},
            {"fraction 1.5", [](GreedyConfig& c) { c.bandwidth_budget_fraction = 1.5f; },
             "greedy bandwidth_budget_fraction 1.5 outside (0.0, 1.0] or non-finite"},
            {"fraction NaN", [](GreedyConfig& c) { c.bandwidth_budget_fraction = std::nanf(""); },
             "greedy bandwidth_budget_fraction NaN outside (0.0, 1.0] or non-finite"},
            {"rtt 0", [](GreedyConfig& c) { c.set_proximity_max_rtt_ms(0); },
             "greedy proximity_max_rtt must be non-zero"},
            {"rtt 1 ms", [](GreedyConfig& c) { c.set_proximity_max_rtt_ms(1); }, nullptr},
            {"in-flight at the limit", [](GreedyConfig& c) { c.set_observer_inflight_cap(kMaxObserverInflightCap); },
             nullptr},
            {"in-flight above the limit",
             [](GreedyConfig& c) { c.set_observer_inflight_cap(kMaxObserverInflightCap + 1); },
             "greedy observer_inflight_cap 2305843009213693952 above maximum 2305843009213693951"},
            // The first failure in order wins.
            {"two faults",
             [](GreedyConfig& c) {
        c.per_channel_cap_bytes = 5;
        c.set_proximity_max_rtt_ms(0);
             },
             "greedy per_channel_cap_bytes 5 below minimum 1048576"},
    };
    for (const Row& r : rows) {
        GreedyConfig c;
        r.set(c);
        const auto err = validate(c);
        if (!r.error) {
            EXPECT_FALSE(err) << r.what << ": " << err->to_string();
            continue;
        }
        ASSERT_TRUE(err) << r.what;
        EXPECT_EQ(err->to_string(), r.error) << r.what;
        EXPECT_EQ(front_door_text(*err), std::string("greedy config invalid: ") + r.error);
    }
}

TEST(GreedyConfig, DefaultClassesInKeyOrder) {
    using zere::capability::Tag;
    const auto classes = default_gravity_classes();
    std::vector<std::string> names;
    for (const auto& [n, _] : classes) names.push_back(n);
    EXPECT_EQ(names, (std::vector<std::string>{"cpu-bound", "inference", "ml-training", "sensor-telemetry"}));
    const auto holds = [&](const char* cls, std::initializer_list<const char*> texts) {
        std::vector<Tag> tags;
        for (const char* t : texts) tags.push_back(Tag::parse(t).value());
        for (const auto& p : classes.at(cls))
            if (!p.holds_for(tags)) return false;
        return true;
    };
    EXPECT_TRUE(holds("cpu-bound", {"hardware.cpu_cores=8"}));
    EXPECT_TRUE(holds("cpu-bound", {"hardware.cpu_cores=4"}));
    EXPECT_FALSE(holds("cpu-bound", {"hardware.cpu_cores=2"}));
    EXPECT_FALSE(holds("cpu-bound", {"hardware.cpu_cores"}));
    EXPECT_TRUE(holds("inference", {"hardware.gpu", "software.model"}));
    EXPECT_TRUE(holds("inference", {"hardware.gpu", "software.model=llama"}));
    EXPECT_FALSE(holds("inference", {"hardware.gpu=true", "software.model"}));  // the value-less tag exactly
    EXPECT_FALSE(holds("inference", {"hardware.gpu"}));
    EXPECT_TRUE(holds("ml-training", {"hardware.gpu", "hardware.gpu.vram_gb=24"}));
    EXPECT_FALSE(holds("ml-training", {"hardware.gpu", "hardware.gpu.vram_gb=16"}));
    EXPECT_TRUE(holds("sensor-telemetry", {"devices.camera"}));
    EXPECT_TRUE(holds("sensor-telemetry", {"devices.lidar=2"}));
    EXPECT_FALSE(holds("sensor-telemetry", {"hardware.gpu"}));
}

}  // namespace
}  // namespace qel::dataforts::greedy
