#include "zere/authority/record_json.hpp"

#include <fmt/format.h>

#include <charconv>

namespace qel::zere::authority {

using json::Next;
using json::ScanCode;

RecordJson::RecordJson(std::string_view text) : text_(text), s_(text, json::Utf8Check::None) {}

TextError RecordJson::error_at(std::string_view message, size_t consumed) const {
    if (consumed > text_.size()) consumed = text_.size();
    size_t line = 1, col = 0;
    for (size_t i = 0; i < consumed; ++i) {
        if (text_[i] == '\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
    }
    return TextError{fmt::format("{} at line {} column {}", message, line, col)};
}

TextError RecordJson::error_here(std::string_view message) const { return error_at(message, s_.pos()); }

// Where a string fault is reported: past the byte at fault, or for a \u escape without four digits of
// room just past its 'u'; a surrogate fault past the escape's digits.
size_t RecordJson::string_fault_at(const json::ScanFault& f) const {
    switch (f.code) {
        case ScanCode::HexEof:
        case ScanCode::HexDigit: return f.hex_start() + 4 > text_.size() ? f.hex_start() : f.at + 1;
        case ScanCode::LoneTrailingSurrogate:
        case ScanCode::LoneLeadingSurrogate:
        case ScanCode::LowSurrogateOutOfRange: return f.at;
        default: return f.at + 1;
    }
}

// The scanner's refusal inside a string, in this reader's words.
TextError RecordJson::string_fault() const {
    const json::ScanFault& f = s_.fault();
    const size_t at = string_fault_at(f);
    switch (f.code) {
        case ScanCode::EofString: return error_at("EOF while parsing a string", at);
        case ScanCode::ControlCharacter:
            return error_at("control character (\\u0000-\\u001F) found while parsing a string", at);
        case ScanCode::InvalidEscape: return error_at("invalid escape", at);
        case ScanCode::HexEof:
        case ScanCode::HexDigit: return error_at(f.low ? "invalid unicode code point" : "invalid escape", at);
        case ScanCode::LoneLeadingSurrogate: return error_at("lone leading surrogate in hex escape", at);
        default: return error_at("invalid unicode code point", at);
    }
}

// The scanner's refusal between tokens, in this reader's words (`list_end`: where a record's array
// form must close).
TextError RecordJson::structure_fault(bool list_end) const {
    const json::ScanFault& f = s_.fault();
    switch (f.code) {
        case ScanCode::EofObjectFirst:
        case ScanCode::EofObjectNext:
        case ScanCode::EofColon: return error_at("EOF while parsing an object", f.at);
        case ScanCode::EofObjectAfterComma: return error_at("EOF while parsing a value", f.at);
        case ScanCode::ExpectedColon: return error_at("expected `:`", f.at + 1);
        case ScanCode::ExpectedCommaOrBrace: return error_at("expected `,` or `}`", f.at + 1);
        case ScanCode::KeyMustBeString: return error_at("key must be a string", f.at + 1);
        case ScanCode::TrailingComma: return error_at("trailing comma", f.at + 1);
        case ScanCode::EofArrayFirst:
        case ScanCode::EofArrayNext: return error_at("EOF while parsing a list", f.at);
        case ScanCode::EofArrayAfterComma:
            return list_end ? error_at("trailing characters", f.at + 1) : error_at("EOF while parsing a value", f.at);
        case ScanCode::ExpectedCommaOrBracket:
            return list_end ? error_at("trailing characters", f.at + 1) : error_at("expected `,` or `]`", f.at + 1);
        case ScanCode::TrailingCharacters: return error_at("trailing characters", f.at + 1);
        default: return string_fault();
    }
}

Result<void, TextError> RecordJson::value_prefix() {
    if (colon_pending_) {
        colon_pending_ = false;
        if (!s_.colon()) return std::unexpected(structure_fault(false));
    } else {
        s_.skip_space();
    }
    if (s_.at_end()) return std::unexpected(error_here("EOF while parsing a value"));
    return {};
}

Result<std::string, TextError> RecordJson::string_value() {
    std::string_view s;
    if (!s_.string(s)) return std::unexpected(string_fault());
    return std::string(s);
}

// A number refused for its type, as written: the run of number characters from its start (taken
// whole even where it breaks JSON's grammar), with a fraction or exponent read as the double its
// longest valid prefix gives.
std::string RecordJson::describe_number() {
    const std::string_view num = s_.number_run();
    if (num.empty()) return {};
    if (num.find_first_of(".eE") != std::string_view::npos) {
        double d = 0;
        std::from_chars(num.data(), num.data() + num.size(), d);
        return fmt::format("floating point `{}`", d);
    }
    return fmt::format("integer `{}`", num);
}

std::string RecordJson::describe_unexpected(size_t& end) {
    end = s_.pos();
    switch (s_.start()) {
        case json::Start::Object: return "map";
        case json::Start::Array: return "sequence";
        case json::Start::String: {
            std::string_view s;
            // A string that does not read is named without its text, where reading it stopped.
            const bool ok = s_.string(s);
            end = ok ? s_.pos() : string_fault_at(s_.fault());
            return ok ? fmt::format("string \"{}\"", s) : std::string("string");
        }
        default: break;
    }
    std::string what;
    if (s_.take("null")) {
        what = "null";
    } else if (s_.take("true")) {
        what = "boolean `true`";
    } else if (s_.take("false")) {
        what = "boolean `false`";
    } else {
        what = describe_number();
    }
    end = s_.pos();
    return what;
}

TextError RecordJson::wrong_type(std::string_view expected) {
    const size_t at = s_.pos();
    size_t end = at;
    const std::string what = describe_unexpected(end);
    if (what.empty()) return error_at("expected value", at + 1);
    return error_at(fmt::format("invalid type: {}, expected {}", what, expected), end);
}

Result<char, TextError> RecordJson::begin_record(std::string_view expecting) {
    if (auto p = value_prefix(); !p) return std::unexpected(p.error());
    const char c = s_.peek();
    if (c == '{' || c == '[') {
        if (!s_.open()) return std::unexpected(error_here("nesting too deep"));
        return c;
    }
    return std::unexpected(wrong_type(expecting));
}

Result<void, TextError> RecordJson::begin_list() {
    auto c = begin_record("a sequence");
    if (!c) return std::unexpected(c.error());
    if (*c != '[') return std::unexpected(error_here("invalid type: map, expected a sequence"));
    return {};
}

Result<std::optional<std::string>, TextError> RecordJson::next_key() {
    std::string_view name;
    size_t name_at = 0;
    switch (s_.next_key(name, name_at)) {
        case Next::End: return std::optional<std::string>();
        case Next::Fault: return std::unexpected(structure_fault(false));
        case Next::Item: break;
    }
    colon_pending_ = true;
    return std::optional<std::string>(std::string(name));
}

Result<bool, TextError> RecordJson::next_element() {
    switch (s_.next_element()) {
        case Next::End: return false;
        case Next::Fault: return std::unexpected(structure_fault(false));
        case Next::Item: break;
    }
    return true;
}

Result<void, TextError> RecordJson::end_array() {
    switch (s_.next_element()) {
        case Next::End: return {};
        case Next::Fault: return std::unexpected(structure_fault(true));
        case Next::Item: break;
    }
    return std::unexpected(error_at("trailing characters", s_.pos() + 1));
}

Result<uint64_t, TextError> RecordJson::read_unsigned(std::string_view type, uint64_t max) {
    if (auto p = value_prefix(); !p) return std::unexpected(p.error());
    if (s_.start() != json::Start::Number) return std::unexpected(wrong_type(type));
    const json::Scanner::Mark start = s_.mark();
    json::Number n;
    if (!s_.number(n)) {
        // A sign without a digit is no number; a fraction or exponent left unfinished is a float.
        if (s_.fault().at == start.pos + 1 && s_.text()[start.pos] == '-')
            return std::unexpected(error_at("invalid number", s_.fault().at + 1));
        s_.reset(start);
        return std::unexpected(error_here(fmt::format("invalid type: {}, expected {}", describe_number(), type)));
    }
    // A leading zero followed by more digits.
    const char next = s_.peek();
    if ((n.text == "0" || n.text == "-0") && next >= '0' && next <= '9')
        return std::unexpected(error_at("invalid number", s_.pos() + 1));
    if (!n.integer) {
        s_.reset(start);
        return std::unexpected(error_here(fmt::format("invalid type: {}, expected {}", describe_number(), type)));
    }
    if (n.negative)
        return std::unexpected(error_here(fmt::format("invalid value: integer `{}`, expected {}", n.text, type)));
    if (n.kind != json::Number::Kind::U64) {
        double d = 0;
        std::from_chars(n.text.data(), n.text.data() + n.text.size(), d);
        return std::unexpected(error_here(fmt::format("invalid type: floating point `{}`, expected {}", d, type)));
    }
    if (n.u64 > max)
        return std::unexpected(error_here(fmt::format("invalid value: integer `{}`, expected {}", n.u64, type)));
    return n.u64;
}

Result<std::string, TextError> RecordJson::read_string() {
    if (auto p = value_prefix(); !p) return std::unexpected(p.error());
    if (s_.start() == json::Start::String) return string_value();
    return std::unexpected(wrong_type("a string"));
}

Result<void, TextError> RecordJson::read_record(const RecordFields& record,
                                                const std::function<Result<void, TextError>(size_t)>& field) {
    auto open = begin_record(record.type);
    if (!open) return std::unexpected(open.error());
    const size_t count = record.names.size();
    if (*open == '[') {
        for (size_t i = 0; i < count; ++i) {
            auto more = next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more) {
                if (i >= record.required) return {};  // the ']' is read
                return std::unexpected(
                    error_here(fmt::format("invalid length {}, expected {} with {} elements", i, record.type, count)));
            }
            if (auto r = field(i); !r) return std::unexpected(r.error());
        }
        return end_array();
    }
    std::vector<bool> seen(count, false);
    for (;;) {
        auto key = next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        size_t i = 0;
        while (i < count && record.names[i] != **key) ++i;
        if (i == count) {
            std::string expected;
            for (size_t k = 0; k < count; ++k)
                expected += fmt::format("{}`{}`", k == 0 ? "" : count == 2 ? " or " : ", ", record.names[k]);
            return std::unexpected(error_here(
                fmt::format("unknown field `{}`, expected {}{}", **key, count > 2 ? "one of " : "", expected)));
        }
        if (seen[i]) return std::unexpected(error_here(fmt::format("duplicate field `{}`", record.names[i])));
        seen[i] = true;
        if (auto r = field(i); !r) return std::unexpected(r.error());
    }
    for (size_t k = 0; k < record.required; ++k)
        if (!seen[k]) return std::unexpected(error_here(fmt::format("missing field `{}`", record.names[k])));
    return {};
}

Result<void, TextError> RecordJson::finish() {
    if (!s_.finish()) return std::unexpected(structure_fault(false));
    return {};
}

}  // namespace qel::zere::authority
