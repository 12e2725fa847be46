// The overflow settings JSON of the mesh blob adapter, as its new and set calls read it: whatever
// reads must write back to a text that reads to the same settings.

#include <string>
#include <string_view>
#include <vector>

#include "dataforts/overflow_json.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

QEL_FUZZ_TARGET(overflow_config) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto config = qel::dataforts::read_overflow_config(text);
    if (!config) return 0;
    auto again = qel::dataforts::read_overflow_config(qel::dataforts::write_overflow_config(*config));
    qel::fuzz::require(again.has_value());
    // NaN cannot occur (JSON has no such number), so settings compare exactly.
    qel::fuzz::require(*again == *config);
    return 0;
}

QEL_FUZZ_SEEDS(overflow_config) {
    auto seed = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    return {
        seed(""),
        seed(
            R"({"enabled":true,"high_water_ratio":0.9,"low_water_ratio":0.5,"max_pushes_per_tick":4,"scope":"Region","tick_interval_ms":1000})"),
        seed(R"([true, 0.9, null, 3, "NODE", 0])"),
        seed(R"({"enabled":false,"extra":{"deep":[1,{"x":null}]},"scope":null})"),
        seed(R"({"enabled":true,"enabled":false})"),
        seed(R"({"max_pushes_per_tick":1e3,"high_water_ratio":1e308})"),
    };
}
