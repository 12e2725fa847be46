#include "mcp/results.hpp"

#include <array>

#include "base/json.hpp"
#include "base/json_record_text.hpp"
#include "mcp/json_value.hpp"
#include "sdk/delegation/invocation_verifier.hpp"

namespace qel::mcp {

Result<std::string, std::string> encode_call_tool_result(const CallToolResult& r) {
    std::string out;
    out.reserve(128);
    try {
        out += "{\"content\":[";
        for (std::size_t i = 0; i < r.content.size(); ++i) {
            if (i) out += ',';
            out += json_write_compact(r.content[i]);
        }
        out += "],\"isError\":";
        out += r.is_error ? "true" : "false";
        if (r.structured_content) {
            out += ",\"structuredContent\":";
            out += json_write_compact(*r.structured_content);
        }
        out += '}';
    } catch (const std::exception& e) {
        return std::unexpected(std::string("encode tool result: ") + e.what());
    }
    return out;
}

namespace results_detail {

constexpr std::array<json_record::TextField, 3> kResultFields{{
    {"content", false},
    {"isError", false},
    {"structuredContent", false},
}};
constexpr json_record::TextRecord kResultShape{"struct CallToolResult", "struct CallToolResult with 3 elements",
                                               kResultFields};

}  // namespace results_detail

Result<CallToolResult, TextError> read_call_tool_result(std::string_view json) {
    using namespace results_detail;
    // Ill-formed UTF-8 is refused where it stands: a value holding it could not be written back as read.
    json_record::TextReader rd(json, json_record::kRecordMaxDepth, json::Utf8Check::AtByte);
    CallToolResult out;
    auto r = json_record::read_record(rd, kResultShape, [&](std::size_t i) -> Result<void, TextError> {
        if (i == 0) {
            if (auto b = rd.begin_list(); !b) return std::unexpected(b.error());
            for (;;) {
                auto more = rd.next_element();
                if (!more) return std::unexpected(more.error());
                if (!*more) return {};
                auto v = read_json_value(rd);
                if (!v) return std::unexpected(v.error());
                out.content.push_back(std::move(*v));
            }
        }
        if (i == 1) {
            auto b = rd.read_bool();
            if (!b) return std::unexpected(b.error());
            out.is_error = *b;
            return {};
        }
        auto v = read_json_value(rd);
        if (!v) return std::unexpected(v.error());
        if (!v->is_null()) out.structured_content = std::move(*v);
        return {};
    });
    if (!r) return std::unexpected(r.error());
    if (auto f = rd.finish(); !f) return std::unexpected(f.error());
    return out;
}

CallToolResult text_result(std::string text, bool is_error) {
    CallToolResult r;
    r.content.push_back(nlohmann::json{{"type", "text"}, {"text", std::move(text)}});
    r.is_error = is_error;
    return r;
}

std::string tool_result_text(std::span<const nlohmann::json> content) {
    std::string out;
    for (const auto& item : content) {
        if (!item.is_object()) continue;
        auto type = item.find("type");
        if (type == item.end() || !type->is_string() || type->get_ref<const std::string&>() != "text") continue;
        auto text = item.find("text");
        if (text == item.end() || !text->is_string()) continue;
        out += text->get_ref<const std::string&>();
    }
    return out;
}

std::vector<uint8_t> invocation_signing_bytes(std::string_view tool_id, std::span<const uint8_t> payload,
                                              uint64_t time_secs, uint64_t counter) {
    return sdk::delegation::invoke_signing_bytes(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(tool_id.data()), tool_id.size()), payload, time_secs,
        counter);
}

}  // namespace qel::mcp
