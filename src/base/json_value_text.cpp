#include "base/json_value_text.hpp"

#include <nlohmann/json.hpp>

namespace qel::json_record {

namespace {

// The value at the reader's position built in the same pass that checks it: containers and strings
// through the reader (its nesting limit, its texts and positions), a number from its text as the
// strict reader keeps it (integers stay integers, 1.0 stays a double). A key twice keeps the last
// value, as a parser of the whole text would.
Result<void, TextError> build_value(TextReader& rd, nlohmann::json& out) {
    auto start = rd.peek_start();
    if (!start) return std::unexpected(start.error());
    switch (*start) {
        case json::Start::Object: {
            if (auto form = rd.begin_record("a map"); !form) return std::unexpected(form.error());
            out = nlohmann::json::object();
            for (;;) {
                auto key = rd.next_key();
                if (!key) return std::unexpected(key.error());
                if (!*key) return {};
                if (auto r = build_value(rd, out[std::move(**key)]); !r) return r;
            }
        }
        case json::Start::Array: {
            if (auto b = rd.begin_list(); !b) return std::unexpected(b.error());
            out = nlohmann::json::array();
            for (;;) {
                auto more = rd.next_element();
                if (!more) return std::unexpected(more.error());
                if (!*more) return {};
                out.push_back(nullptr);
                if (auto r = build_value(rd, out.back()); !r) return r;
            }
        }
        case json::Start::String: {
            auto s = rd.read_string();
            if (!s) return std::unexpected(s.error());
            out = std::move(*s);
            return {};
        }
        case json::Start::True:
        case json::Start::False: {
            auto b = rd.read_bool();
            if (!b) return std::unexpected(b.error());
            out = *b;
            return {};
        }
        case json::Start::Null: {
            if (auto n = rd.take_null(); !n) return std::unexpected(n.error());
            out = nullptr;
            return {};
        }
        default: {
            // A number (or what the reader refuses as one). The reader has checked its grammar; what is
            // left for the parser to refuse is a number beyond the double range (1e400), which has no
            // value to keep.
            auto raw = rd.raw_value();
            if (!raw) return std::unexpected(raw.error());
            try {
                out = nlohmann::json::parse(raw->begin(), raw->end());
            } catch (const nlohmann::json::out_of_range&) {
                // 1e999999: a number no double holds, said in this reader's words.
                return std::unexpected(rd.error_here("number out of range"));
            } catch (const nlohmann::json::exception&) {
                return std::unexpected(rd.error_here("invalid JSON value"));
            }
            return {};
        }
    }
}

}  // namespace

Result<nlohmann::json, TextError> read_json_value(TextReader& rd) {
    nlohmann::json out;
    if (auto r = build_value(rd, out); !r) return std::unexpected(r.error());
    return out;
}

Result<nlohmann::json, TextError> parse_json_value(std::string_view text) {
    // Ill-formed UTF-8 is refused where it stands: a value holding it could not be written back as read.
    TextReader rd(text, kRecordMaxDepth, json::Utf8Check::AtByte);
    auto v = read_json_value(rd);
    if (!v) return v;
    if (auto f = rd.finish(); !f) return std::unexpected(f.error());
    return v;
}

}  // namespace qel::json_record
