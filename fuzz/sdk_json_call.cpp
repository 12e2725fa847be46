// The typed JSON call's body codec on any body: a byte vector, a flag or a string either decodes, and
// its encoded form (compact and pretty) decodes to a value encoded the same way, or is refused with the
// codec's display.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "sdk/json_call.hpp"

namespace {

template <class T>
void round_trip(std::span<const uint8_t> body) {
    auto v = qel::sdk::json_decode<T>(body);
    if (!v) {
        qel::fuzz::require(v.error().rfind("invalid configuration: rpc codec decode: ", 0) == 0);
        return;
    }
    for (const bool pretty : {false, true}) {
        const std::vector<uint8_t> written = qel::sdk::json_encode(*v, pretty);
        auto again = qel::sdk::json_decode<T>(written);
        qel::fuzz::require(again.has_value() && qel::sdk::json_encode(*again, pretty) == written);
    }
}

}  // namespace

QEL_FUZZ_TARGET(sdk_json_call) {
    const std::span<const uint8_t> body(data, size);
    round_trip<std::vector<uint8_t>>(body);
    round_trip<bool>(body);
    round_trip<std::string>(body);
    return 0;
}

QEL_FUZZ_SEEDS(sdk_json_call) {
    auto seed = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    return {
        seed("[1,2,255]"), seed("[256]"), seed("[]"), seed("true"), seed("\"ab\""), seed("[\n  1\n]"), seed("[-1]"),
    };
}
