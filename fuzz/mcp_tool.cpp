// MCP tool definitions on any text: a definition reads or is refused with its place; one that reads
// lowers into a tool id of 1 to 200 bytes that is itself a valid id, a descriptor whose schema texts read
// back, and five bridge metadata entries.

#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "mcp/describe.hpp"
#include "mcp/lowering.hpp"
#include "mcp/schema.hpp"

QEL_FUZZ_TARGET(mcp_tool) {
    using namespace qel::mcp;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto tool = read_tool(text);
    if (!tool) {
        qel::fuzz::require(tool.error().message.find(" at line ") != std::string::npos);
        return 0;
    }
    const LoweredTool lowered = lower_tool_descriptor(*tool, LoweringContext{});
    const std::string& id = lowered.descriptor.tool_id;
    qel::fuzz::require(!id.empty() && id.size() <= kMaxToolIdBytes && is_valid_tool_id(id));
    qel::fuzz::require(tool_id_for(id) == id);
    qel::fuzz::require(lowered.bridge_metadata.size() == 5);
    auto info = build_bridged_tool_info(lowered);
    qel::fuzz::require(info.has_value() && info->schema_hash.size() == 32);
    return 0;
}

QEL_FUZZ_SEEDS(mcp_tool) {
    auto seed = [](std::string_view t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    return {
        seed(R"({"name":"search","title":"Search","description":"Find","inputSchema":{"type":"object"}})"),
        seed(R"({"name":"Read_File","outputSchema":{"required":["b","a"]},"annotations":{"x":[1,2.5]}})"),
        seed(R"({"name":"h\u00e9llo/../x","inputSchema":null})"),
        seed(R"({"name":"a","name":"b"})"),
        seed(R"(["fs.read","t","d",{},{}])"),
        seed(R"({"title":"no name"})"),
        seed(""),
    };
}
