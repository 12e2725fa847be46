// Tool results and tool arguments on any text: a result reads whole or is refused with its place; one
// that reads is written in a form that reads back equal and is written the same way again; its text
// never fails. Arguments read as one value or are refused with their place.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "mcp/json_value.hpp"
#include "mcp/results.hpp"

QEL_FUZZ_TARGET(mcp_tool_result) {
    using namespace qel::mcp;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto args = parse_json_value(text);
    if (!args) qel::fuzz::require(args.error().message.find(" at line ") != std::string::npos);
    auto result = read_call_tool_result(text);
    if (!result) {
        qel::fuzz::require(result.error().message.find(" at line ") != std::string::npos);
        return 0;
    }
    (void)tool_result_text(result->content);
    auto written = encode_call_tool_result(*result);
    qel::fuzz::require(written.has_value());
    auto back = read_call_tool_result(*written);
    qel::fuzz::require(back.has_value() && *back == *result && *encode_call_tool_result(*back) == *written);
    return 0;
}

QEL_FUZZ_SEEDS(mcp_tool_result) {
    auto seed = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    return {
        seed(
            R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x"}],"isError":true,"structuredContent":{"k":[1,2.0,-0.5e3]}})"),
        seed(R"({"structuredContent":null})"),
        seed(R"([[],false,5])"),
        seed(R"({"content":[],"content":[]})"),
        seed("{} x"),
        seed("null"),
        seed(""),
    };
}
