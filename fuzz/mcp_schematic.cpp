// Failure schematics on any text (the value of a provider's "qel-failure-schematic" header): one reads
// or is refused with its place; one that reads is written in a form that reads back equal and is
// written the same way again.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "mcp/failure.hpp"

QEL_FUZZ_TARGET(mcp_schematic) {
    using qel::mcp::FailureSchematic;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto s = FailureSchematic::from_json(text);
    if (!s) {
        qel::fuzz::require(s.error().message.find(" at line ") != std::string::npos);
        return 0;
    }
    const std::string written = s->to_json();
    auto back = FailureSchematic::from_json(written);
    qel::fuzz::require(back.has_value() && *back == *s && back->to_json() == written);
    return 0;
}

QEL_FUZZ_SEEDS(mcp_schematic) {
    auto seed = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    auto with_more = qel::mcp::missing_quote_failure("t");
    with_more.further["zz"] = nlohmann::json::parse(R"({"a":[1,null]})");
    return {
        seed(qel::mcp::missing_quote_failure("t").to_json()),
        seed(qel::mcp::gate_missing_failure("paid").to_json()),
        seed(with_more.to_json()),
        seed(R"({"object":"o","object":"p"})"),
        seed(R"({"recovery":{"class":"c"}})"),
        seed(""),
    };
}
