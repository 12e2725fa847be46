#include "base/json_record_text.hpp"

#include <charconv>

#include <fmt/format.h>

#include "base/json.hpp"

namespace qel::json_record {

using json::Next;
using json::ScanCode;

TextReader::TextReader(std::string_view text) : text_(text), s_(text, json::Utf8Check::None, kRecordMaxDepth) {}

TextReader::TextReader(std::string_view text, std::size_t max_depth, json::Utf8Check utf8)
    : text_(text), s_(text, utf8, max_depth < kRecordMaxDepth ? max_depth : kRecordMaxDepth) {}

TextError TextReader::error_at(std::string_view message, std::size_t consumed) const {
    if (consumed > text_.size()) consumed = text_.size();
    std::size_t line = 1, col = 0;
    for (std::size_t i = 0; i < consumed; ++i) {
        if (text_[i] == '\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
    }
    return TextError{fmt::format("{} at line {} column {}", message, line, col), message.size()};
}

TextError TextReader::error_here(std::string_view message) const { return error_at(message, s_.pos()); }

TextError TextReader::duplicate_error(std::string_view field) const {
    return error_here(fmt::format("duplicate field `{}`", field));
}

TextError TextReader::missing_error(std::string_view field) const {
    return error_here(fmt::format("missing field `{}`", field));
}

TextError TextReader::invalid_length_error(std::size_t count, const TextRecord& shape) const {
    return error_here(fmt::format("invalid length {}, expected {}", count, shape.array_expecting));
}

TextError TextReader::unknown_field_error(std::string_view key, std::span<const TextField> fields) const {
    const std::size_t count = fields.size();
    std::string expected;
    for (std::size_t k = 0; k < count; ++k)
        expected += fmt::format("{}`{}`", k == 0 ? "" : count == 2 ? " or " : ", ", fields[k].name);
    return error_here(fmt::format("unknown field `{}`, expected {}{}", key, count > 2 ? "one of " : "", expected));
}

// Where a string fault is reported: past the byte at fault, or for a \u escape without four digits of
// room just past its 'u'; a surrogate fault past the escape's digits.
std::size_t TextReader::string_fault_at(const json::ScanFault& f) const {
    switch (f.code) {
        case ScanCode::HexEof:
        case ScanCode::HexDigit: return f.hex_start() + 4 > text_.size() ? f.hex_start() : f.at + 1;
        case ScanCode::LoneTrailingSurrogate:
        case ScanCode::LoneLeadingSurrogate:
        case ScanCode::LowSurrogateOutOfRange: return f.at;
        default: return f.at + 1;
    }
}

TextError TextReader::string_fault() const {
    const json::ScanFault& f = s_.fault();
    const std::size_t at = string_fault_at(f);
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

// The scanner's refusal between tokens (and inside skipped values), in this reader's words
// (`list_end`: where a record's array form must close).
TextError TextReader::structure_fault(bool list_end) const {
    const json::ScanFault& f = s_.fault();
    switch (f.code) {
        case ScanCode::TooDeep: return error_at("recursion limit exceeded", f.at + 1);
        case ScanCode::EofValue: return error_at("EOF while parsing a value", f.at);
        case ScanCode::ExpectedValue: return error_at("expected value", f.at + 1);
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
        case ScanCode::EofNumber: return error_at("EOF while parsing a value", f.at);
        case ScanCode::InvalidNumber: return error_at("invalid number", f.at + 1);
        case ScanCode::EofLiteral: return error_at("EOF while parsing a value", f.at);
        case ScanCode::InvalidLiteral: return error_at("expected ident", f.at + 1);
        default: return string_fault();
    }
}

Result<void, TextError> TextReader::value_prefix() {
    if (colon_pending_) {
        colon_pending_ = false;
        if (!s_.colon()) return std::unexpected(structure_fault(false));
    } else {
        s_.skip_space();
    }
    if (s_.at_end()) return std::unexpected(error_here("EOF while parsing a value"));
    return {};
}

// A number refused for its type, as written: the run of number characters from its start, with a
// fraction or exponent read as the double its longest valid prefix gives.
std::string TextReader::describe_number() {
    const std::string_view num = s_.number_run();
    if (num.empty()) return {};
    if (num.find_first_of(".eE") != std::string_view::npos) {
        double d = 0;
        std::from_chars(num.data(), num.data() + num.size(), d);
        return fmt::format("floating point `{}`", d);
    }
    return fmt::format("integer `{}`", num);
}

std::string TextReader::describe_unexpected(std::size_t& end) {
    end = s_.pos();
    switch (s_.start()) {
        case json::Start::Object: return "map";
        case json::Start::Array: return "sequence";
        case json::Start::String: {
            std::string_view s;
            const bool ok = s_.string(s);
            end = ok ? s_.pos() : string_fault_at(s_.fault());
            return ok ? fmt::format("string {}", json_quote(s)) : std::string("string");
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

TextError TextReader::wrong_type(std::string_view expected) {
    const std::size_t at = s_.pos();
    std::size_t end = at;
    const std::string what = describe_unexpected(end);
    if (what.empty()) return error_at("expected value", at + 1);
    return error_at(fmt::format("invalid type: {}, expected {}", what, expected), end);
}

Result<TextReader::Form, TextError> TextReader::begin_record(std::string_view expecting) {
    if (auto p = value_prefix(); !p) return std::unexpected(p.error());
    const char c = s_.peek();
    if (c == '{' || c == '[') {
        if (!s_.open()) return std::unexpected(structure_fault(false));
        return c == '{' ? Form::Object : Form::Array;
    }
    return std::unexpected(wrong_type(expecting));
}

Result<void, TextError> TextReader::begin_list() {
    if (auto p = value_prefix(); !p) return std::unexpected(p.error());
    if (s_.peek() == '[') {
        if (!s_.open()) return std::unexpected(structure_fault(false));
        return {};
    }
    return std::unexpected(wrong_type("a sequence"));
}

Result<std::optional<std::string>, TextError> TextReader::next_key() {
    std::string_view name;
    std::size_t name_at = 0;
    switch (s_.next_key(name, name_at)) {
        case Next::End: return std::optional<std::string>();
        case Next::Fault: return std::unexpected(structure_fault(false));
        case Next::Item: break;
    }
    colon_pending_ = true;
    return std::optional<std::string>(std::string(name));
}

Result<bool, TextError> TextReader::next_element() {
    switch (s_.next_element()) {
        case Next::End: return false;
        case Next::Fault: return std::unexpected(structure_fault(false));
        case Next::Item: break;
    }
    return true;
}

Result<void, TextError> TextReader::end_array() {
    switch (s_.next_element()) {
        case Next::End: return {};
        case Next::Fault: return std::unexpected(structure_fault(true));
        case Next::Item: break;
    }
    return std::unexpected(error_at("trailing characters", s_.pos() + 1));
}

Result<uint64_t, TextError> TextReader::read_unsigned(std::string_view type, uint64_t max) {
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

Result<std::string, TextError> TextReader::read_string() {
    if (auto p = value_prefix(); !p) return std::unexpected(p.error());
    if (s_.start() != json::Start::String) return std::unexpected(wrong_type("a string"));
    std::string_view s;
    if (!s_.string(s)) return std::unexpected(string_fault());
    return std::string(s);
}

Result<bool, TextError> TextReader::read_bool() {
    if (auto p = value_prefix(); !p) return std::unexpected(p.error());
    if (s_.take("true")) return true;
    if (s_.take("false")) return false;
    return std::unexpected(wrong_type("a boolean"));
}

Result<std::vector<std::string>, TextError> TextReader::read_strings() {
    if (auto r = begin_list(); !r) return std::unexpected(r.error());
    std::vector<std::string> out;
    for (;;) {
        auto more = next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return out;
        auto s = read_string();
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
}

Result<bool, TextError> TextReader::take_null() {
    if (auto p = value_prefix(); !p) return std::unexpected(p.error());
    if (s_.start() != json::Start::Null) return false;
    if (!s_.literal("null")) return std::unexpected(structure_fault(false));
    return true;
}

Result<json::Start, TextError> TextReader::peek_start() {
    if (auto p = value_prefix(); !p) return std::unexpected(p.error());
    return s_.start();
}

Result<void, TextError> TextReader::skip() {
    if (auto p = value_prefix(); !p) return std::unexpected(p.error());
    if (!s_.skip_value()) return std::unexpected(structure_fault(false));
    return {};
}

Result<std::string_view, TextError> TextReader::raw_value() {
    if (auto p = value_prefix(); !p) return std::unexpected(p.error());
    const std::size_t start = s_.pos();
    if (!s_.skip_value()) return std::unexpected(structure_fault(false));
    return text_.substr(start, s_.pos() - start);
}

Result<void, TextError> TextReader::finish() {
    if (!s_.finish()) return std::unexpected(structure_fault(false));
    return {};
}

// ---- the pretty writer

void PrettyWriter::newline() {
    out_.push_back('\n');
    out_.append(depth_ * 2, ' ');
}

void PrettyWriter::value_prefix() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (depth_ == 0) return;
    if (!empty_) out_.push_back(',');
    empty_ = false;
    newline();
}

void PrettyWriter::open(char c) {
    value_prefix();
    out_.push_back(c);
    ++depth_;
    empty_ = true;
}

void PrettyWriter::close(char c) {
    --depth_;
    if (!empty_) newline();
    empty_ = false;
    out_.push_back(c);
}

void PrettyWriter::key(std::string_view k) {
    if (!empty_) out_.push_back(',');
    empty_ = false;
    newline();
    json_append_string(out_, k);
    out_.append(": ");
    after_key_ = true;
}

void PrettyWriter::null() {
    value_prefix();
    out_.append("null");
}

void PrettyWriter::boolean(bool b) {
    value_prefix();
    out_.append(b ? "true" : "false");
}

void PrettyWriter::u64(uint64_t v) {
    value_prefix();
    out_.append(fmt::format("{}", v));
}

void PrettyWriter::string(std::string_view s) {
    value_prefix();
    json_append_string(out_, s);
}

Result<nlohmann::json, TextError> read_json_value(std::string_view text) {
    auto parsed = json_parse_strict(text);
    if (parsed) return parsed;
    // Only a depth refusal is reworded: the scan refuses the same first level beyond the limit, and its
    // fault's code (not its text) says that it did.
    const std::size_t max_depth = kJsonMaxDepth < kRecordMaxDepth ? kJsonMaxDepth : kRecordMaxDepth;
    json::Scanner scan(text, json::Utf8Check::None, max_depth);
    scan.skip_space();
    if (!scan.at_end() && !scan.skip_value() && scan.fault().code == ScanCode::TooDeep)
        return std::unexpected(TextReader(text).error_at("recursion limit exceeded", scan.fault().at + 1));
    return parsed;
}

}  // namespace qel::json_record
