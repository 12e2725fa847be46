// RedEX's configuration readers on any valid UTF-8 text: the file record (RedexFileConfigJson) and
// the gravity settings (RedexGravityConfigJson), picked by the first byte. A text that reads reads the
// same way twice; a file record never keeps a retention limit of 0, and the gravity half-life stays
// within what a nanosecond count carries.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/record_codec.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "redex/config_reader.hpp"

QEL_FUZZ_TARGET(redex_config_reader) {
    qel::fuzz::FuzzInput in(data, size);
    const bool gravity = (in.u8() & 1) != 0;
    auto rest = in.rest();
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    if (!qel::utf8_valid(text)) return 0;
    if (gravity) {
        auto first = qel::redex::gravity_settings_from_json(text);
        auto second = qel::redex::gravity_settings_from_json(text);
        qel::fuzz::require(first.has_value() == second.has_value());
        if (!first) return 0;
        qel::fuzz::require(first->tick_interval_ms == second->tick_interval_ms);
        qel::fuzz::require(first->config.decay_half_life.count() >= 0 &&
                           first->config.decay_half_life.count() <= INT64_MAX / 1'000'000'000);
    } else {
        auto first = qel::redex::file_config_from_json(text);
        auto second = qel::redex::file_config_from_json(text);
        qel::fuzz::require(first.has_value() == second.has_value());
        if (!first) return 0;
        qel::fuzz::require(first->retention_max_events == second->retention_max_events &&
                           first->persistent == second->persistent);
        qel::fuzz::require(first->retention_max_events != std::optional<uint64_t>(0));
    }
    return 0;
}

QEL_FUZZ_SEEDS(redex_config_reader) {
    auto seed = [](uint8_t mode, std::string_view t) {
        std::vector<uint8_t> out{mode};
        out.insert(out.end(), t.begin(), t.end());
        return out;
    };
    return {
        seed(0, R"({})"),
        seed(0, R"({"persistent":true,"retention_max_events":100})"),
        seed(0, R"({"retention_max_events":0})"),
        seed(1, R"({"enabled":true,"emit_threshold_ratio":1.5,"decay_half_life_secs":3600,"tick_interval_ms":0})"),
        seed(1, R"({"decay_half_life_secs":18446744073709551615})"),
        seed(1, R"([true, 2.0, 60, 1000, 10.0])"),
    };
}
