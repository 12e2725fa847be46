#include "redex/gravity.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "redex/config.hpp"

namespace qel::redex {

namespace {

constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52
constexpr float kRatioMin = 1.01f;
constexpr float kRatioMax = 10.0f;
constexpr float kReferenceFloor = 1.5f;

}  // namespace

std::string GravityConfigError::to_string() const {
    switch (kind) {
        case Kind::RatioOutOfRange:
            return fmt::format("data-gravity emit_threshold_ratio {} outside [{}, {}] or non-finite",
                               format_f32_shortest(value), format_f32_shortest(kRatioMin),
                               format_f32_shortest(kRatioMax));
        case Kind::ZeroHalfLife: return "data-gravity decay_half_life must be non-zero";
        case Kind::GreedyMissing: return "data-gravity requires greedy to be enabled first";
        case Kind::ReferenceRateTooLow:
            return fmt::format("data-gravity normalization_reference_rate {} below floor {} or non-finite",
                               format_f32_shortest(value), format_f32_shortest(kReferenceFloor));
    }
    return {};
}

std::optional<GravityConfigError> validate_gravity_config(const GravityConfig& config) {
    const float ratio = config.emit_threshold_ratio;
    if (!std::isfinite(ratio) || ratio < kRatioMin || ratio > kRatioMax)
        return GravityConfigError{GravityConfigError::Kind::RatioOutOfRange, ratio};
    if (config.decay_half_life.count() == 0) return GravityConfigError{GravityConfigError::Kind::ZeroHalfLife, 0};
    const float ref = config.normalization_reference_rate;
    if (!std::isfinite(ref) || ref < kReferenceFloor)
        return GravityConfigError{GravityConfigError::Kind::ReferenceRateTooLow, ref};
    return std::nullopt;
}

std::chrono::nanoseconds gravity_tick_interval(uint64_t tick_interval_ms) {
    if (tick_interval_ms == 0) tick_interval_ms = kDefaultGravityTickMs;
    // Saturates far beyond any useful interval instead of overflowing.
    constexpr uint64_t kMaxMs = static_cast<uint64_t>(INT64_MAX / 1'000'000);
    return std::chrono::milliseconds(static_cast<int64_t>(std::min(tick_interval_ms, kMaxMs)));
}

namespace {
// One decay step of `e` to `now_ns`.
void decay_entry(HeatEntry& e, uint64_t now_ns) {
    if (e.half_life.count() != 0 && e.heat != 0) {
        const uint64_t elapsed_ns = now_ns > e.last_decay_ns ? now_ns - e.last_decay_ns : 0;
        const double t = (static_cast<double>(elapsed_ns) / 1e9) / (static_cast<double>(e.half_life.count()) / 1e9);
        e.heat = t > 64 ? 0.0 : e.heat * std::exp2(-t);
        if (e.heat < kEpsilon) e.heat = 0;
    }
    e.last_decay_ns = now_ns;
}
}  // namespace

void add_heat(GravityState& state, uint64_t key, double amount, uint64_t now_ns) {
    auto [it, made] = state.table.try_emplace(key);
    HeatEntry& e = it->second;
    if (made) {
        e.last_decay_ns = now_ns;
        e.half_life = state.config.decay_half_life;
    } else {
        decay_entry(e, now_ns);
    }
    e.heat += amount;
}

std::vector<HeatDecision> decay_and_decide(GravityState& state, uint64_t now_ns) {
    std::vector<HeatDecision> out;
    const double ratio = state.config.emit_threshold_ratio;
    for (auto& [key, e] : state.table) {
        decay_entry(e, now_ns);
        if (!state.config.enabled) continue;
        const double h = e.heat;
        if (!std::isfinite(h) || h < 0) continue;
        if (e.last_published) {
            const double p = *e.last_published;
            if (h == 0) {
                if (p > 0) out.push_back({key, true, h});
                continue;
            }
            if (h <= kEpsilon || !std::isnormal(h) || !std::isnormal(p) || p <= kEpsilon || h / p >= ratio ||
                p / h >= ratio)
                out.push_back({key, false, h});
        } else if (h > 0) {
            out.push_back({key, false, h});
        }
    }
    return out;
}

double heat_value(double h, float reference_rate) {
    if (!std::isfinite(h)) return 0;
    const double ref = std::max(static_cast<double>(reference_rate), static_cast<double>(kReferenceFloor));
    const double v = std::log1p(h) / std::log1p(ref);
    if (!(v >= 0)) return 0;
    return std::min(v, 1.0);
}

void record_published(GravityState& state, const std::vector<HeatDecision>& decisions) {
    for (const auto& d : decisions) {
        auto it = state.table.find(d.chain_key);
        if (it != state.table.end()) it->second.last_published = d.clear ? 0.0 : d.heat;
    }
    boost::unordered::erase_if(state.table, [](const auto& kv) {
        const HeatEntry& e = kv.second;
        return e.heat <= 0 && e.last_published && *e.last_published <= 0;
    });
}

rt::Task<void> gravity_tick(std::shared_ptr<GreedyRuntime> greedy) {
    std::vector<HeatDecision> decisions;
    std::shared_ptr<GravityState> state;
    {
        std::shared_lock slot(greedy->gravity_lock);
        state = greedy->gravity;
        if (!state) co_return;
        std::lock_guard table(state->table_mutex);
        decisions = decay_and_decide(*state, state->clock->monotonic_ns());
    }
    if (!decisions.empty()) {
        std::vector<HeatUpdate> batch;
        batch.reserve(decisions.size());
        for (const auto& d : decisions)
            batch.push_back({d.chain_key, d.clear ? std::nullopt
                                                  : std::optional<double>(heat_value(
                                                        d.heat, state->config.normalization_reference_rate))});
        if (!co_await state->sink->publish_chain_heat(std::move(batch))) co_return;
    }
    std::shared_lock slot(greedy->gravity_lock);
    // A state replaced meanwhile starts from its own empty table; these decisions were not about it.
    if (greedy->gravity != state) co_return;
    std::lock_guard table(state->table_mutex);
    record_published(*state, decisions);
}

rt::Task<void> gravity_task(std::shared_ptr<GreedyRuntime> greedy, std::shared_ptr<rt::NodeClock> clock,
                            std::chrono::nanoseconds interval) {
    const uint64_t period = static_cast<uint64_t>(std::max<int64_t>(interval.count(), 1));
    uint64_t next = clock->monotonic_ns();
    for (;;) {
        co_await clock->sleep_until(next);
        co_await gravity_tick(greedy);
        const uint64_t now = clock->monotonic_ns();
        next = rt::NodeClock::deadline_after(next, std::chrono::nanoseconds(period));
        if (next <= now)
            next = rt::NodeClock::deadline_after(now, std::chrono::nanoseconds(period));  // skip overrun ticks
    }
}

}  // namespace qel::redex
