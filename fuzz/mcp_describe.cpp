// The describe bodies on any text: a response reads whole or is refused with its place; one that reads
// is written in a form that reads back to the same records and is written the same way again. A request
// reads or is refused the same way.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "mcp/describe.hpp"

QEL_FUZZ_TARGET(mcp_describe) {
    using namespace qel::mcp;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto request = read_describe_request(text);
    if (!request) {
        qel::fuzz::require(request.error().message.find(" at line ") != std::string::npos);
    } else {
        auto again = read_describe_request(encode_describe_request(*request));
        qel::fuzz::require(again.has_value() && *again == *request);
    }
    auto tools = read_describe_response(text);
    if (!tools) {
        qel::fuzz::require(tools.error().message.find(" at line ") != std::string::npos);
        return 0;
    }
    const std::string written = encode_describe_response(*tools);
    auto back = read_describe_response(written);
    qel::fuzz::require(back.has_value() && *back == *tools && encode_describe_response(*back) == written);
    return 0;
}

QEL_FUZZ_SEEDS(mcp_describe) {
    auto seed = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    qel::mcp::BridgedToolInfo t;
    t.tool_id = "search";
    t.name = "Search";
    t.description = "Find";
    t.input_schema = nlohmann::json::parse(R"({"type":"object","required":["q"]})");
    t.output_schema = nlohmann::json::parse(R"({"n":1.5})");
    t.version = "1.0";
    t.compat_tier = "mcp_bridge";
    t.credential_status = "none";
    t.substitutability = "provider_local";
    t.visibility = "owner_only";
    t.invocation_scope = "same_root_identity";
    t.schema_hash = "00";
    t.pricing_terms = "{}";
    return {
        seed(qel::mcp::encode_describe_response({t})),
        seed(R"({"tools":[],"extra":1})"),
        seed(R"([[["t","n",null,null,null,"v","c","s","p","o","i"]]])"),
        seed(R"({"tools":[{"name":"a","name":"b"}]})"),
        seed(R"({"tool_id":"x"})"),
        seed(R"(["x"])"),
        seed(""),
    };
}
