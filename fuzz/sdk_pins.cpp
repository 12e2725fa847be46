// The pin store file reader and the capability id parser on any text: a file that reads gives records
// whose written form reads back to the same records; a refusal names its place; a capability id that
// parses displays as a text that parses to itself.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "sdk/pins/store.hpp"

QEL_FUZZ_TARGET(sdk_pins) {
    using namespace qel::sdk::pins;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto id = CapabilityId::parse(text)) {
        auto again = CapabilityId::parse(id->display());
        qel::fuzz::require(again.has_value() && again->display() == id->display());
    }
    auto pins = parse_pins(text);
    if (!pins) {
        qel::fuzz::require(pins.error().find(" at line ") != std::string::npos);
        return 0;
    }
    auto again = parse_pins(serialize_pins(*pins));
    qel::fuzz::require(again.has_value() && *again == *pins);
    return 0;
}

QEL_FUZZ_SEEDS(sdk_pins) {
    auto seed = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    return {
        seed("{\n  \"pins\": []\n}"),
        seed(R"({"pins":[{"cap_id":"0x1F/tools/search","state":"approved"},["b/c","pending"]]})"),
        seed(R"({"pins":[{"cap_id":"a/b","state":{"approved":null}}],"x":[{"y":1}]})"),
        seed(R"([[["a/b","pending"]]])"),
        seed(R"({"pins":[{"cap_id":"a/b","state":"Approved"}]})"),
        seed(" 007/x"),
        seed(""),
    };
}
