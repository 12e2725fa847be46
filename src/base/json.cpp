#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_plain.hpp"
#include "base/record_codec.hpp"

namespace qel {

namespace {

// Builds the value from the reader's events, refusing to open a level beyond kJsonMaxDepth. The
// reader's own DOM builder has no depth limit; this one stops at the first level too many.
template <class J>
class StrictDomBuilder {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    StrictDomBuilder(J& root, bool keep_repeated = false) : root_(root), keep_repeated_(keep_repeated) {}

    bool null() { return put(J(nullptr)) != nullptr; }
    bool boolean(bool v) { return put(J(v)) != nullptr; }
    bool number_integer(number_integer_t v) { return put(J(v)) != nullptr; }
    bool number_unsigned(number_unsigned_t v) { return put(J(v)) != nullptr; }
    bool number_float(number_float_t v, const string_t&) { return put(J(v)) != nullptr; }
    bool string(string_t& v) { return put(J(std::move(v))) != nullptr; }
    bool binary(binary_t& v) { return put(J::binary(std::move(v))) != nullptr; }

    bool start_object(std::size_t) { return open(J::object()); }
    bool key(string_t& k) {
        if constexpr (std::is_same_v<J, nlohmann::ordered_json>) {
            if (keep_repeated_) {
                // Appended to the member list as it stands, even when the name is there already.
                auto* members = stack_.back()->template get_ptr<typename J::object_t*>();
                auto& list = static_cast<typename J::object_t::Container&>(*members);
                list.emplace_back(std::move(k), J());
                member_ = &list.back().second;
                return true;
            }
        }
        member_ = &(*stack_.back())[k];  // an existing member is overwritten: the later one wins
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(J::array()); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        message_ = ex.what();
        position_ = position;
        return false;
    }

    bool too_deep() const noexcept { return too_deep_; }
    const std::string& message() const noexcept { return message_; }
    std::size_t position() const noexcept { return position_; }

private:
    bool open(J&& container) {
        if (stack_.size() >= kJsonMaxDepth) {
            too_deep_ = true;
            return false;
        }
        stack_.push_back(put(std::move(container)));
        return true;
    }

    J* put(J&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        J& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        *member_ = std::move(v);
        return member_;
    }

    J& root_;
    bool keep_repeated_ = false;
    std::vector<J*> stack_;
    J* member_ = nullptr;
    bool too_deep_ = false;
    std::string message_;
    std::size_t position_ = 0;
};

// Length of the well-formed UTF-8 sequence at s[i], or 0 when none starts there.
size_t utf8_sequence_at(std::string_view s, size_t i) noexcept {
    const auto c = static_cast<uint8_t>(s[i]);
    const size_t len = c < 0x80 ? 1 : c < 0xc0 ? 0 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : c < 0xf8 ? 4 : 0;
    if (len == 0 || i + len > s.size() || !utf8_valid(s.substr(i, len))) return 0;
    return len;
}

// Messages carry bytes of the input; keep them valid UTF-8 so that every caller can show them.
std::string printable_message(std::string_view s) {
    if (utf8_valid(s)) return std::string(s);
    std::string out;
    for (size_t i = 0; i < s.size();) {
        const size_t len = utf8_sequence_at(s, i);
        if (len != 0) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += fmt::format("\\x{:02x}", static_cast<uint8_t>(s[i]));
            ++i;
        }
    }
    return out;
}

// 1-based line and column of the byte at `index` (columns count bytes, as the reader's own do).
std::pair<size_t, size_t> line_column(std::string_view text, size_t index) {
    index = std::min(index, text.size());
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < index; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return {line, index - line_start + 1};
}

// The reader's messages look like "[json.exception.parse_error.101] parse error at line 1, column
// 5: <what went wrong>". Ours put the fault first and the place after it. The place comes from the
// reader's position (the count of bytes read; the last of them is where reading stopped), because
// the reader's own column reads 0 when it stopped on a line feed and some faults carry no place.
std::string reader_message(const std::string& what, std::string_view text, size_t position) {
    std::string fault = what;
    if (fault.starts_with("[json.exception.")) fault.erase(0, fault.find("] ") + 2);
    if (fault.starts_with("parse error")) {
        const size_t colon = fault.find(": ");
        if (colon != std::string::npos) fault.erase(0, colon + 2);
    }
    const auto [line, column] = line_column(text, position == 0 ? 0 : position - 1);
    return printable_message(fmt::format("{} at line {} column {}", fault, line, column));
}

// Where the first level beyond the limit opens. The text up to there has been read as JSON already,
// so a plain scan that skips string contents finds it.
std::string depth_message(std::string_view text) {
    size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kJsonMaxDepth) {
                const auto [line, column] = line_column(text, i);
                return fmt::format("nesting deeper than {} levels at line {} column {}", kJsonMaxDepth, line, column);
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return fmt::format("nesting deeper than {} levels", kJsonMaxDepth);
}

template <class J>
Result<J, TextError> parse_strict(std::string_view text, bool keep_repeated = false) {
    try {
        // The reader would skip a leading byte-order mark; it is not part of any JSON value.
        if (text.starts_with("\xef\xbb\xbf")) {
            return text_error("syntax error while parsing value - unexpected byte-order mark at line 1 column 1");
        }
        J root;
        StrictDomBuilder<J> builder(root, keep_repeated);
        // Strict mode: after the value only whitespace (space, tab, line feed, carriage return) may
        // follow, and end of input must come next.
        const bool ok = J::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
        if (ok) {
            // The reader takes a NUL byte for the end of the text; none can stand inside a valid value,
            // so one here is trailing content it did not look at.
            const size_t nul = text.find('\0');
            if (nul != std::string_view::npos) {
                const auto [line, column] = line_column(text, nul);
                return text_error(
                    fmt::format("syntax error while parsing value - unexpected NUL byte; expected end of input at line "
                                "{} column {}",
                                line, column));
            }
            return root;  // moved: a local returned by name
        }
        if (builder.too_deep()) return text_error(depth_message(text));
        if (!builder.message().empty()) {
            return text_error(reader_message(builder.message(), text, builder.position()));
        }
        return text_error("invalid JSON");
    } catch (const std::bad_alloc&) {
        return text_error("out of memory while reading JSON");
    } catch (const std::exception& e) {
        return text_error(reader_message(e.what(), text, 0));
    }
}

void append_escaped_byte(std::string& out, uint8_t c) {
    static constexpr char kHex[] = "0123456789abcdef";
    switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\t': out.append("\\t"); break;
        case '\n': out.append("\\n"); break;
        case '\f': out.append("\\f"); break;
        case '\r': out.append("\\r"); break;
        default:
            if (c < 0x20) {
                out.append("\\u00");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0x0f]);
            } else {
                out.push_back(static_cast<char>(c));
            }
    }
}

// A string value as the writers put it: escaped, and every byte outside a well-formed UTF-8
// sequence written as U+FFFD, so the output is always valid UTF-8 and writing never fails.
void append_string_value(std::string& out, std::string_view s) {
    if (utf8_valid(s)) {
        json_append_quoted(out, s);
        return;
    }
    out.push_back('"');
    for (size_t i = 0; i < s.size();) {
        const size_t len = utf8_sequence_at(s, i);
        if (len == 0) {
            out.append("\xEF\xBF\xBD");
            ++i;
        } else if (len == 1) {
            append_escaped_byte(out, static_cast<uint8_t>(s[i++]));
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    out.push_back('"');
}

template <class T>
void append_number(std::string& out, T v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Shortest text that reads back as the same double; integral values keep ".0" so that a reader
// still sees a floating-point number. JSON has no NaN or infinity: those become null.
void append_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out.append("null");
        return;
    }
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, d);
    const std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
    out.append(text);
    if (text.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

template <class J>
void write_value(std::string& out, const J& v) {
    using value_t = nlohmann::detail::value_t;
    switch (v.type()) {
        case value_t::null:
        case value_t::discarded: out.append("null"); return;
        case value_t::boolean:
            out.append(*v.template get_ptr<const typename J::boolean_t*>() ? "true" : "false");
            return;
        case value_t::number_integer:
            append_number(out, *v.template get_ptr<const typename J::number_integer_t*>());
            return;
        case value_t::number_unsigned:
            append_number(out, *v.template get_ptr<const typename J::number_unsigned_t*>());
            return;
        case value_t::number_float:
            append_double(out, *v.template get_ptr<const typename J::number_float_t*>());
            return;
        case value_t::string: append_string_value(out, *v.template get_ptr<const typename J::string_t*>()); return;
        case value_t::binary: {
            // Never produced by the reader; written as a plain array of byte values.
            out.push_back('[');
            bool first = true;
            for (const uint8_t b : *v.template get_ptr<const typename J::binary_t*>()) {
                if (!first) out.push_back(',');
                first = false;
                append_number(out, b);
            }
            out.push_back(']');
            return;
        }
        case value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.push_back(',');
                first = false;
                write_value(out, e);
            }
            out.push_back(']');
            return;
        }
        case value_t::object: {
            out.push_back('{');
            bool first = true;
            for (auto it = v.cbegin(); it != v.cend(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                append_string_value(out, it.key());
                out.push_back(':');
                write_value(out, it.value());
            }
            out.push_back('}');
            return;
        }
    }
    out.append("null");
}

}  // namespace

Result<nlohmann::json, TextError> json_parse_strict(std::string_view text) {
    return parse_strict<nlohmann::json>(text);
}

Result<nlohmann::ordered_json, TextError> json_parse_strict_ordered(std::string_view text) {
    return parse_strict<nlohmann::ordered_json>(text);
}

Result<nlohmann::ordered_json, TextError> json_parse_strict_members(std::string_view text) {
    return parse_strict<nlohmann::ordered_json>(text, true);
}

std::string json_write_compact(const nlohmann::json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

std::string json_write_record(const nlohmann::ordered_json& value) {
    std::string out;
    write_value(out, value);
    return out;
}

void json_append_quoted(std::string& out, std::string_view s) {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        // Plain bytes go out as one piece; only the byte after them is looked at alone.
        const std::size_t run = json::plain_string_run(s.data() + i, s.size() - i);
        out.append(s.data() + i, run);
        i += run;
        if (i < s.size()) append_escaped_byte(out, static_cast<uint8_t>(s[i++]));
    }
    out.push_back('"');
}

void json_append_string(std::string& out, std::string_view s) { append_string_value(out, s); }

std::string json_quote(std::string_view s) {
    std::string out;
    json_append_quoted(out, s);
    return out;
}

}  // namespace qel
