#include "ffi/poll_text.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/record_codec.hpp"
#include "bus/consumer/filter.hpp"
#include "ffi/frame.hpp"

namespace qel::ffi {

namespace {

using nlohmann::json;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_json_space(std::string_view s) {
    while (!s.empty() && is_json_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_json_space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

Result<bus::ConsumeRequest, int32_t> parse_poll_request(const char* text) {
    bus::ConsumeRequest req;
    req.limit = kDefaultPollLimit;
    req.ordering = bus::EventOrdering::None;
    if (text == nullptr) return req;

    const std::string_view view(text);
    if (!utf8_valid(view)) return std::unexpected(kInvalidUtf8);
    auto doc = json_parse_strict(view);
    if (!doc || !doc->is_object()) return std::unexpected(kMalformed);

    static constexpr std::array<std::string_view, 5> kKeys = {"limit", "cursor", "ordering", "filter", "shards"};
    for (const auto& [key, value] : doc->items()) {
        bool known = false;
        for (auto k : kKeys) known = known || key == k;
        if (!known) return std::unexpected(kMalformed);
    }
    auto present = [&](const char* key) -> const json* {
        auto it = doc->find(key);
        return it == doc->end() || it->is_null() ? nullptr : &*it;
    };

    if (const json* v = present("limit")) {
        if (!v->is_number_unsigned()) return std::unexpected(kMalformed);
        req.limit = v->get<uint64_t>();
    }
    if (const json* v = present("cursor")) {
        if (!v->is_string()) return std::unexpected(kMalformed);
        req.cursor = v->get<std::string>();
    }
    if (const json* v = present("ordering")) {
        if (!v->is_string()) return std::unexpected(kMalformed);
        const auto& o = v->get_ref<const std::string&>();
        if (o == "none")
            req.ordering = bus::EventOrdering::None;
        else if (o == "insertion_ts")
            req.ordering = bus::EventOrdering::InsertionTs;
        else
            return std::unexpected(kMalformed);
    }
    if (const json* v = present("filter")) {
        auto f = bus::Filter::from_json(*v);
        if (!f) return std::unexpected(kMalformed);
        req.filter = std::move(*f);
    }
    if (const json* v = present("shards")) {
        if (!v->is_array()) return std::unexpected(kMalformed);
        std::vector<uint16_t> shards;
        shards.reserve(v->size());
        for (const auto& s : *v) {
            if (!s.is_number_unsigned() || s.get<uint64_t>() > 65535) return std::unexpected(kMalformed);
            shards.push_back(static_cast<uint16_t>(s.get<uint64_t>()));
        }
        req.shards = std::move(shards);
    }
    return req;
}

std::string render_poll_response(const bus::ConsumeResponse& page) {
    std::string out = "{\"events\":[";
    uint64_t count = 0;
    // Entries the adapter could not read back as events are parse errors too, never passed over in
    // silence.
    uint64_t parse_errors = page.undecodable;
    for (const auto& e : page.events) {
        const std::string_view raw = e.raw.as_string_view();
        std::string_view element;
        std::string quoted;
        if (json_parse_strict(raw)) {
            element = trim_json_space(raw);
        } else if (utf8_valid(raw)) {
            ++parse_errors;
            quoted = json_quote(raw);
            element = quoted;
        } else {
            ++parse_errors;
            continue;
        }
        if (count != 0) out += ',';
        out += element;
        ++count;
    }
    out += "],\"next_id\":";
    if (page.next_id)
        json_append_quoted(out, *page.next_id);
    else
        out += "null";
    out += page.has_more ? ",\"has_more\":true" : ",\"has_more\":false";
    out += fmt::format(",\"count\":{},\"parse_errors\":{}}}", count, parse_errors);
    return out;
}

std::string render_poll_diagnostic(uint64_t events_in_page, const std::optional<std::string>& request_cursor) {
    json d = json::object();
    d["buffer_too_small"] = true;
    d["count"] = 0u;
    d["events"] = json::array();
    d["events_dropped"] = events_in_page;
    d["has_more"] = true;
    d["next_id"] = request_cursor ? json(*request_cursor) : json(nullptr);
    d["parse_errors"] = 0u;
    return json_write_compact(d);
}

}  // namespace qel::ffi
