#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "redex/gravity.hpp"
#include "redex/manager.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "support/wait.hpp"

namespace qel::redex {
namespace {

using namespace std::chrono_literals;

class RecordingSink final : public HeatSink {
public:
    rt::Task<bool> publish_chain_heat(std::vector<HeatUpdate> batch) override {
        std::lock_guard lock(mu_);
        batches_.push_back(std::move(batch));
        co_return !fail.load();
    }
    std::vector<std::vector<HeatUpdate>> batches() const {
        std::lock_guard lock(mu_);
        return batches_;
    }
    size_t count() const {
        std::lock_guard lock(mu_);
        return batches_.size();
    }
    std::atomic<bool> fail{false};

private:
    mutable std::mutex mu_;
    std::vector<std::vector<HeatUpdate>> batches_;
};

using qel::test::eventually;

GravityConfig config_with(float ratio, std::chrono::seconds half_life, float reference) {
    GravityConfig c;
    c.emit_threshold_ratio = ratio;
    c.decay_half_life = half_life;
    c.normalization_reference_rate = reference;
    return c;
}

TEST(Gravity, ConfigChecksInOrderWithTheirTexts) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        GravityConfig config;
        const char* text;  // nullptr: accepted
    };
    const Case cases[] = {
        {config_with(1.01f, 1800s, 1000), nullptr},
        {config_with(10.0f, 1800s, 1000), nullptr},
        {config_with(2.0f, 1800s, 1.5f), nullptr},
        {config_with(1.0f, 1800s, 1000), "data-gravity emit_threshold_ratio 1 outside [1.01, 10] or non-finite"},
        {config_with(10.5f, 1800s, 1000), "data-gravity emit_threshold_ratio 10.5 outside [1.01, 10] or non-finite"},
        {config_with(nan, 1800s, 1000), "data-gravity emit_threshold_ratio NaN outside [1.01, 10] or non-finite"},
        {config_with(inf, 1800s, 1000), "data-gravity emit_threshold_ratio inf outside [1.01, 10] or non-finite"},
        // The half-life is checked before the reference rate is looked at.
        {config_with(2.0f, 0s, nan), "data-gravity decay_half_life must be non-zero"},
        {config_with(2.0f, 1800s, 1.49f),
         "data-gravity normalization_reference_rate 1.49 below floor 1.5 or non-finite"},
        {config_with(2.0f, 1800s, nan), "data-gravity normalization_reference_rate NaN below floor 1.5 or non-finite"},
    };
    for (const auto& c : cases) {
        const auto err = validate_gravity_config(c.config);
        if (!c.text) {
            EXPECT_FALSE(err) << err->to_string();
        } else {
            ASSERT_TRUE(err) << c.text;
            EXPECT_EQ(err->to_string(), c.text);
        }
    }
    EXPECT_EQ((GravityConfigError{GravityConfigError::Kind::GreedyMissing, 0}.to_string()),
              "data-gravity requires greedy to be enabled first");
    EXPECT_EQ(gravity_tick_interval(0), 500ms);
    EXPECT_EQ(gravity_tick_interval(1234), 1234ms);
}

struct Fixture {
    Fixture(GravityConfig config = {})
        : clock(std::make_shared<rt::ManualClock>()),
          sink(std::make_shared<RecordingSink>()),
          state(config, sink, clock) {}
    void put(uint64_t chain, double heat, std::optional<double> published = std::nullopt) {
        state.table[chain] = HeatEntry{heat, clock->monotonic_ns(), state.config.decay_half_life, published};
    }
    std::vector<HeatDecision> tick() { return decay_and_decide(state, clock->monotonic_ns()); }

    std::shared_ptr<rt::ManualClock> clock;
    std::shared_ptr<RecordingSink> sink;
    GravityState state;
};

TEST(Gravity, PublicationDecisionsFollowTheRatio) {
    struct Case {
        std::optional<double> published;
        double heat;
        bool publish;
        bool clear;
    };
    const Case cases[] = {
        {0.4, 0.7, false, false},  // less than twice either way
        {0.4, 0.8, true, false},   // h / p = 2
        {0.4, 0.2, true, false},   // p / h = 2
        {0.4, 0.0, true, true},    // cold after a publication: a clear
        {0.0, 0.0, false, false},  // already cleared
        {0.0, 0.3, true, false},   // p = 0 is not a normal number
        {std::nullopt, 0.3, true, false}, {std::nullopt, 0.0, false, false},
        {0.4, 1e-17, true, true},   // below 2^-52: the decay step floors it to 0, so a clear
        {0.4, 3e-16, true, false},  // just above 2^-52 but far below p
    };
    for (const auto& c : cases) {
        Fixture f;
        f.put(7, c.heat, c.published);
        const auto d = f.tick();
        ASSERT_EQ(d.size(), c.publish ? 1u : 0u) << c.heat;
        if (c.publish) {
            EXPECT_EQ(d[0].chain_key, 7u);
            EXPECT_EQ(d[0].clear, c.clear);
        }
    }
    // Publication disabled: the heat still decays, nothing is decided.
    GravityConfig off;
    off.enabled = false;
    off.decay_half_life = 10s;
    Fixture f(off);
    f.put(1, 8.0);
    f.clock->advance(10s);
    EXPECT_TRUE(f.tick().empty());
    EXPECT_DOUBLE_EQ(f.state.table[1].heat, 4.0);
}

TEST(Gravity, DecayHalvesPerHalfLifeAndFloorsToZero) {
    GravityConfig c;
    c.decay_half_life = 10s;
    Fixture f(c);
    f.put(1, 8.0);
    f.put(2, 5e-16);
    f.clock->advance(20s);
    (void)f.tick();
    EXPECT_DOUBLE_EQ(f.state.table[1].heat, 2.0);
    EXPECT_EQ(f.state.table[2].heat, 0.0);  // 1.25e-16 is below 2^-52
    EXPECT_EQ(f.state.table[1].last_decay_ns, f.clock->monotonic_ns());
    f.clock->advance(641s);  // more than 64 half-lives
    (void)f.tick();
    EXPECT_EQ(f.state.table[1].heat, 0.0);
}

TEST(Gravity, HeatValueIsLogScaledAndClamped) {
    EXPECT_DOUBLE_EQ(heat_value(1000.0, 1000.0f), 1.0);
    EXPECT_DOUBLE_EQ(heat_value(5000.0, 1000.0f), 1.0);
    EXPECT_DOUBLE_EQ(heat_value(0.0, 1000.0f), 0.0);
    EXPECT_NEAR(heat_value(30.622776601683793, 1000.0f), std::log(31.622776601683793) / std::log(1001.0), 1e-12);
    EXPECT_DOUBLE_EQ(heat_value(std::numeric_limits<double>::infinity(), 1000.0f), 0.0);
}

TEST(Gravity, ColdChainIsClearedOnceThenRemoved) {
    auto runtime = *rt::Runtime::create({.worker_threads = 2});
    auto clock = std::make_shared<rt::ManualClock>();
    auto sink = std::make_shared<RecordingSink>();
    auto greedy = std::make_shared<GreedyRuntime>();
    GravityConfig c;
    c.decay_half_life = 1s;
    auto state = std::make_shared<GravityState>(c, sink, clock);
    greedy->gravity = state;
    state->table[9] = HeatEntry{2.0, clock->monotonic_ns(), 1s, 0.5};
    state->table[10] = HeatEntry{1000.0, clock->monotonic_ns(), 1s, std::nullopt};

    // Heat 2 against 0.5 published: published again, with its log-scaled value.
    ASSERT_TRUE(rt::block_on(*runtime, gravity_tick(greedy)));
    ASSERT_EQ(sink->count(), 1u);
    auto first = sink->batches()[0];
    std::sort(first.begin(), first.end(), [](auto& a, auto& b) { return a.chain_key < b.chain_key; });
    ASSERT_EQ(first.size(), 2u);
    EXPECT_NEAR(*first[0].value, std::log(3.0) / std::log(1001.0), 1e-12);
    EXPECT_DOUBLE_EQ(*first[1].value, 1.0);
    EXPECT_EQ(*state->table[9].last_published, 2.0);

    // A failing sink leaves the entries as they were: the same change is offered again.
    clock->advance(100s);
    sink->fail = true;
    ASSERT_TRUE(rt::block_on(*runtime, gravity_tick(greedy)));
    ASSERT_EQ(sink->count(), 2u);
    EXPECT_EQ(sink->batches()[1].size(), 2u);
    EXPECT_FALSE(sink->batches()[1][0].value);  // clears
    EXPECT_EQ(state->table.size(), 2u);

    sink->fail = false;
    ASSERT_TRUE(rt::block_on(*runtime, gravity_tick(greedy)));
    ASSERT_EQ(sink->count(), 3u);
    EXPECT_EQ(sink->batches()[2].size(), 2u);
    EXPECT_TRUE(state->table.empty());  // cleared and cold: removed

    // Nothing left: no publication at all.
    ASSERT_TRUE(rt::block_on(*runtime, gravity_tick(greedy)));
    EXPECT_EQ(sink->count(), 3u);
}

TEST(Gravity, ManagerRunsReplacesAndStopsTheTask) {
    auto runtime = *rt::Runtime::create({.worker_threads = 2});
    auto clock = std::make_shared<rt::ManualClock>();
    auto redex = Redex::create({runtime->handle(), clock});
    auto sink = std::make_shared<RecordingSink>();

    auto missing = redex->enable_gravity_for_greedy(sink, GravityConfig{}, 100);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "data-gravity requires greedy to be enabled first");
    redex->disable_gravity_for_greedy();  // without greedy: nothing

    auto greedy = std::make_shared<GreedyRuntime>();
    redex->install_greedy_runtime(greedy);
    auto bad = redex->enable_gravity_for_greedy(sink, config_with(1.0f, 1s, 1000), 100);
    ASSERT_FALSE(bad);
    EXPECT_FALSE(greedy->gravity_state());  // nothing installed

    ASSERT_TRUE(redex->enable_gravity_for_greedy(sink, GravityConfig{}, 100));
    auto state = greedy->gravity_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->figure, 8192u);
    // The first tick runs at once and finds nothing; the task then sleeps on the manager's clock.
    ASSERT_TRUE(clock->wait_for_sleepers(1, qel::test::kEventuallyBound));
    {
        std::lock_guard lock(state->table_mutex);
        state->table[3] = HeatEntry{5.0, clock->monotonic_ns(), state->config.decay_half_life, std::nullopt};
    }
    clock->advance(100ms);
    ASSERT_TRUE(eventually([&] { return sink->count() == 1; }));
    EXPECT_EQ(sink->batches()[0][0].chain_key, 3u);

    // Enabling again replaces the state (its heat is lost) and the task: one sleeper remains.
    ASSERT_TRUE(redex->enable_gravity_for_greedy(sink, GravityConfig{}, 0));
    EXPECT_NE(greedy->gravity_state(), state);
    EXPECT_TRUE(greedy->gravity_state()->table.empty());
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));

    redex->disable_gravity_for_greedy();
    EXPECT_FALSE(greedy->gravity_state());
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 0; }));
    clock->advance(10s);
    EXPECT_EQ(sink->count(), 1u);
}

}  // namespace
}  // namespace qel::redex
