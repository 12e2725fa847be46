// A caller's arguments against a provider's input schema (both outside input: the schema comes from
// the provider's describe answer): the check never fails otherwise than with its own texts, and
// arguments it passes carry every required name the schema lists.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "mcp/gateway/invoke.hpp"

QEL_FUZZ_TARGET(mcp_arguments) {
    qel::fuzz::FuzzInput in(data, size);
    const std::string_view schema_text = qel::fuzz::FuzzInput::text(in.piece16());
    const std::string_view arguments_text = qel::fuzz::FuzzInput::text(in.rest());
    auto schema = qel::json_parse_strict(schema_text);
    auto arguments = qel::json_parse_strict(arguments_text);
    if (!schema || !arguments) return 0;
    const auto verdict = qel::mcp::check_tool_arguments(*schema, *arguments);
    if (verdict) {
        qel::fuzz::require(verdict->starts_with("invalid argument"));
        return 0;
    }
    if (!schema->is_object() || !arguments->is_object()) return 0;
    if (auto req = schema->find("required"); req != schema->end() && req->is_array())
        for (const auto& name : *req)
            if (name.is_string()) qel::fuzz::require(arguments->contains(name.get<std::string>()));
    return 0;
}

QEL_FUZZ_SEEDS(mcp_arguments) {
    auto seed = [](std::string_view schema, std::string_view arguments) {
        return qel::fuzz::SeedWriter(0)
            .piece16({reinterpret_cast<const uint8_t*>(schema.data()), schema.size()})
            .text(arguments)
            .take();
    };
    // SeedWriter starts with a mode byte the reader takes as the first length byte: drop it.
    auto drop_mode = [](std::vector<uint8_t> v) { return std::vector<uint8_t>(v.begin() + 1, v.end()); };
    return {
        drop_mode(seed(R"({"type":"object","required":["text"],"properties":{"text":{"type":"string"}}})",
                       R"({"text":"hi"})")),
        drop_mode(
            seed(R"({"properties":{"n":{"type":"integer"},"o":{"type":["string","null"]}}})", R"({"n":1.5,"o":7})")),
        drop_mode(seed(R"({"type":["object"],"required":[1,"a"]})", R"({})")),
        drop_mode(seed(R"({"type":"string"})", R"([])")),
        drop_mode(seed(R"({"required":"a","properties":[]})", R"(null)")),
    };
}
