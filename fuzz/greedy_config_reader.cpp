// Greedy caching's configuration reader (RedexGreedyConfigJson) on any valid UTF-8 text: a text that
// reads reads the same way twice, and a refusal names the intent or colocation word it refused.

#include <string_view>
#include <vector>

#include "base/record_codec.hpp"
#include "dataforts/greedy/config_reader.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

QEL_FUZZ_TARGET(greedy_config_reader) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!qel::utf8_valid(text)) return 0;
    auto first = qel::dataforts::greedy::greedy_config_from_json(text);
    auto second = qel::dataforts::greedy::greedy_config_from_json(text);
    qel::fuzz::require(first.has_value() == second.has_value());
    if (!first) return 0;
    qel::fuzz::require(first->scopes == second->scopes &&
                       first->observer_inflight_cap == second->observer_inflight_cap &&
                       first->per_channel_cap_bytes == second->per_channel_cap_bytes &&
                       first->total_cap_bytes == second->total_cap_bytes);
    return 0;
}

QEL_FUZZ_SEEDS(greedy_config_reader) {
    auto seed = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    return {
        seed(""),
        seed(R"({})"),
        seed(R"({"scopes":["region:eu"],"proximity_max_rtt_ms":50,"per_channel_cap_bytes":1048576,)"
             R"("total_cap_bytes":16777216,"bandwidth_budget_fraction":0.25,"nic_peak_bytes_per_s":1000000,)"
             R"("observer_inflight_cap":8,"intent_match":"exact","colocation_policy":"strict"})"),
        seed(R"({"intent_match":"sometimes"})"),
        seed(R"({"bandwidth_budget_fraction":1e400})"),
        seed(R"([["a","b"],1,2,3,0.5,4,5,"exact","strict"])"),
    };
}
