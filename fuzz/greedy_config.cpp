// The configurations of qel_redex_enable_greedy_dataforts and qel_redex_enable_gravity_for_greedy,
// read by the functions the exports hand their text to. The first byte picks the record; the rest is
// the text, cut at its first NUL as a C caller's would be. A configuration that reads keeps the
// reader's own guarantees: an in-flight cap of at least 1 and a half-life a nanosecond count carries.

#include <cstdint>
#include <string>

#include "ffi/redex/greedy.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

QEL_FUZZ_TARGET(greedy_config) {
    qel::fuzz::FuzzInput in(data, size);
    const bool gravity = (in.u8() & 1) != 0;
    auto rest = in.rest();
    const std::string text(reinterpret_cast<const char*>(rest.data()), rest.size());
    if (gravity) {
        auto s = qel::ffi::redex::gravity_config_from_json(text.c_str());
        if (s) {
            qel::fuzz::require(s->config.decay_half_life.count() >= 0 &&
                               s->config.decay_half_life.count() <= INT64_MAX / 1'000'000'000);
        } else {
            qel::fuzz::require(s.error() == -2 || s.error() == -3);
        }
    } else {
        auto c = qel::ffi::redex::greedy_config_from_json(text.c_str());
        if (c)
            qel::fuzz::require(c->observer_inflight_cap >= 1);
        else
            qel::fuzz::require(c.error() == -2 || c.error() == -3 || c.error() == -103);
    }
    return 0;
}

QEL_FUZZ_SEEDS(greedy_config) {
    using qel::fuzz::SeedWriter;
    return {
        SeedWriter(0)
            .text(
                R"({"scopes":["eu","gpu"],"proximity_max_rtt_ms":150,"per_channel_cap_bytes":2097152,"total_cap_bytes":4194304,"bandwidth_budget_fraction":0.5,"nic_peak_bytes_per_s":0,"observer_inflight_cap":0,"intent_match":"strict","colocation_policy":"ignore"})")
            .take(),
        SeedWriter(0).text(R"([null,null,null,null,null,null,null,"disabled","strict_required"])").take(),
        SeedWriter(0).text(R"({"intent_match":"Strict","unknown":{"deep":[1,{"x":2}]}})").take(),
        SeedWriter(0).text(R"({"bandwidth_budget_fraction":1e39,"observer_inflight_cap":2305843009213693952})").take(),
        SeedWriter(1)
            .text(
                R"({"enabled":false,"emit_threshold_ratio":1.01,"decay_half_life_secs":18446744073709551615,"tick_interval_ms":0,"normalization_reference_rate":1.5})")
            .take(),
        SeedWriter(1).text(R"([true,10,1800,500,1000.0])").take(),
        SeedWriter(1).text("null").take(),
    };
}
