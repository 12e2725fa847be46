#include "base/json_scan.hpp"

#include "base/json_plain.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cstdlib>

namespace qel::json {

namespace {

bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

double Number::to_double() const noexcept {
    // strtod reads up to the first byte that is not part of the number, so a text that is only the
    // number needs a terminator: copy it (numbers are short; a long one is copied to the heap).
    char small[64];
    std::string large;
    const char* p = small;
    if (text.size() < sizeof small) {
        std::copy(text.begin(), text.end(), small);
        small[text.size()] = '\0';
    } else {
        try {
            large.assign(text);
        } catch (...) {
            return 0;
        }
        p = large.c_str();
    }
    return std::strtod(p, nullptr);
}

Scanner::Scanner(std::string_view text, Utf8Check utf8, std::size_t max_depth) noexcept
    : text_(text), max_depth_(std::min(max_depth, kScanDepthCapacity)), utf8_(utf8) {}

bool Scanner::fail(ScanCode code, std::size_t at) noexcept {
    if (fault_.code == ScanCode::None) {
        fault_.code = code;
        fault_.at = at;
    }
    return false;
}

bool Scanner::fail_escape(ScanCode code, std::size_t at, std::size_t escape, bool low) noexcept {
    if (fault_.code == ScanCode::None) {
        fault_.escape = escape;
        fault_.low = low;
    }
    return fail(code, at);
}

void Scanner::skip_space() noexcept {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
}

Start Scanner::start() const noexcept {
    if (at_end()) return Start::Eof;
    switch (text_[pos_]) {
        case '{': return Start::Object;
        case '[': return Start::Array;
        case '"': return Start::String;
        case 't': return Start::True;
        case 'f': return Start::False;
        case 'n': return Start::Null;
        default: return text_[pos_] == '-' || is_digit(text_[pos_]) ? Start::Number : Start::Other;
    }
}

void Scanner::reset(Mark m) noexcept {
    pos_ = m.pos;
    depth_ = m.depth;
}

// The length of the well-formed UTF-8 sequence at i (lead byte 0x80 or above), or 0.
std::size_t Scanner::utf8_sequence(std::size_t i) const noexcept {
    const Utf8Run run = utf8_run_at(text_, i);
    return run.len != 0 && run.valid == run.len ? run.len : 0;
}

bool Scanner::string(std::string_view& out) { return string_body(scratch_, out); }

bool Scanner::string_body(std::string& buffer, std::string_view& out) {
    const std::size_t quote = pos_;
    ++pos_;
    const std::size_t body = pos_;
    bool bad_utf8 = false;
    bool escaped = false;
    const std::size_t n = text_.size();
    while (pos_ < n) {
        // The plain bytes up to the next one that needs a look, in one step.
        if (const std::size_t run = plain_string_run(text_.data() + pos_, n - pos_); run != 0) {
            if (escaped) buffer.append(text_.data() + pos_, run);
            pos_ += run;
            if (pos_ >= n) break;
        }
        const auto c = static_cast<uint8_t>(text_[pos_]);
        if (c == '"') {
            if (escaped) {
                out = buffer;
            } else {
                out = text_.substr(body, pos_ - body);
            }
            ++pos_;
            if (bad_utf8) return fail(ScanCode::InvalidUtf8, quote);
            return true;
        }
        if (c < 0x20) return fail(ScanCode::ControlCharacter, pos_);
        if (c >= 0x80) {
            std::size_t len = 1;
            if (utf8_ != Utf8Check::None) {
                len = utf8_sequence(pos_);
                if (len == 0) {
                    if (utf8_ == Utf8Check::AtByte) return fail(ScanCode::InvalidUtf8, pos_);
                    bad_utf8 = true;
                    len = 1;
                }
            }
            if (escaped) buffer.append(text_.substr(pos_, len));
            pos_ += len;
            continue;
        }
        if (c != '\\') {
            if (escaped) buffer.push_back(static_cast<char>(c));
            ++pos_;
            continue;
        }
        if (!escaped) {
            buffer.assign(text_.substr(body, pos_ - body));
            escaped = true;
        }
        const std::size_t escape = pos_;
        ++pos_;
        if (pos_ >= n) break;
        const char e = text_[pos_++];
        switch (e) {
            case '"': buffer.push_back('"'); break;
            case '\\': buffer.push_back('\\'); break;
            case '/': buffer.push_back('/'); break;
            case 'b': buffer.push_back('\b'); break;
            case 'f': buffer.push_back('\f'); break;
            case 'n': buffer.push_back('\n'); break;
            case 'r': buffer.push_back('\r'); break;
            case 't': buffer.push_back('\t'); break;
            case 'u': {
                unsigned cp = 0;
                if (!hex4(escape, false, cp)) return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    return fail_escape(ScanCode::LoneTrailingSurrogate, pos_, escape, false);
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 2 > n || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                        return fail_escape(ScanCode::LoneLeadingSurrogate, pos_, escape, false);
                    }
                    pos_ += 2;
                    unsigned low = 0;
                    if (!hex4(escape, true, low)) return false;
                    if (low < 0xDC00 || low > 0xDFFF) {
                        return fail_escape(ScanCode::LowSurrogateOutOfRange, pos_, escape, true);
                    }
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(buffer, cp);
                break;
            }
            default: return fail(ScanCode::InvalidEscape, pos_ - 1);
        }
    }
    return fail(ScanCode::EofString, n);
}

bool Scanner::hex4(std::size_t escape, bool low, unsigned& out) {
    out = 0;
    for (int k = 0; k < 4; ++k) {
        if (pos_ >= text_.size()) return fail_escape(ScanCode::HexEof, text_.size(), escape, low);
        const int d = hex_value(text_[pos_]);
        if (d < 0) return fail_escape(ScanCode::HexDigit, pos_, escape, low);
        out = out * 16 + static_cast<unsigned>(d);
        ++pos_;
    }
    return true;
}

bool Scanner::number(Number& out) {
    const std::size_t start = pos_;
    const std::size_t n = text_.size();
    const auto digit = [&] { return pos_ < n && is_digit(text_[pos_]); };
    const auto need_digit = [&] { return fail(pos_ >= n ? ScanCode::EofNumber : ScanCode::InvalidNumber, pos_); };
    out.negative = peek() == '-';
    if (out.negative) ++pos_;
    const std::size_t int_start = pos_;
    if (peek() == '0') {
        ++pos_;
    } else if (digit()) {
        while (digit()) ++pos_;
    } else {
        return need_digit();
    }
    const std::size_t int_end = pos_;
    out.integer = true;
    if (peek() == '.') {
        ++pos_;
        if (!digit()) return need_digit();
        while (digit()) ++pos_;
        out.integer = false;
    }
    if (peek() == 'e' || peek() == 'E') {
        ++pos_;
        if (peek() == '+' || peek() == '-') ++pos_;
        if (!digit()) return need_digit();
        while (digit()) ++pos_;
        out.integer = false;
    }
    out.text = text_.substr(start, pos_ - start);
    out.at = start;
    out.kind = Number::Kind::Double;
    out.u64 = 0;
    out.i64 = 0;
    if (!out.integer) return true;
    uint64_t v = 0;
    for (std::size_t i = int_start; i < int_end; ++i) {
        const auto d = static_cast<uint64_t>(text_[i] - '0');
        if (v > (UINT64_MAX - d) / 10) return true;  // beyond 64 bits: a double
        v = v * 10 + d;
    }
    if (!out.negative) {
        out.kind = Number::Kind::U64;
        out.u64 = v;
    } else if (v <= uint64_t{1} << 63) {
        out.kind = Number::Kind::I64;
        out.i64 = v == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(v);
    }
    return true;
}

bool Scanner::literal(std::string_view word) {
    for (const char w : word) {
        if (pos_ >= text_.size()) return fail(ScanCode::EofLiteral, text_.size());
        if (text_[pos_] != w) return fail(ScanCode::InvalidLiteral, pos_);
        ++pos_;
    }
    return true;
}

bool Scanner::take(std::string_view word) noexcept {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
}

std::string_view Scanner::number_run() noexcept {
    const std::size_t start = pos_;
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (!is_digit(c) && c != '-' && c != '+' && c != '.' && c != 'e' && c != 'E') break;
        ++pos_;
    }
    return text_.substr(start, pos_ - start);
}

bool Scanner::skip_value() {
    switch (start()) {
        case Start::Object: {
            if (!open()) return false;
            for (;;) {
                std::string_view name;
                std::size_t name_at = 0;
                const Next next = next_key(name, name_at);
                if (next == Next::End) return true;
                if (next == Next::Fault || !colon() || !skip_value()) return false;
            }
        }
        case Start::Array: {
            if (!open()) return false;
            for (;;) {
                const Next next = next_element();
                if (next == Next::End) return true;
                if (next == Next::Fault || !skip_value()) return false;
            }
        }
        case Start::String: {
            std::string_view s;
            return string(s);
        }
        case Start::Number: {
            Number num;
            return number(num);
        }
        case Start::True: return literal("true");
        case Start::False: return literal("false");
        case Start::Null: return literal("null");
        case Start::Eof: return fail(ScanCode::EofValue, text_.size());
        case Start::Other: break;
    }
    return fail(ScanCode::ExpectedValue, pos_);
}

bool Scanner::open() {
    if (depth_ >= max_depth_) return fail(ScanCode::TooDeep, pos_);
    ++depth_;
    first_[depth_] = true;
    ++pos_;
    return true;
}

Next Scanner::next_key(std::string_view& name, std::size_t& name_at) {
    skip_space();
    const bool first = first_[depth_];
    if (at_end()) {
        fail(first ? ScanCode::EofObjectFirst : ScanCode::EofObjectNext, text_.size());
        return Next::Fault;
    }
    if (text_[pos_] == '}') {
        ++pos_;
        --depth_;
        return Next::End;
    }
    if (!first) {
        if (text_[pos_] != ',') {
            fail(ScanCode::ExpectedCommaOrBrace, pos_);
            return Next::Fault;
        }
        ++pos_;
        skip_space();
        if (at_end()) {
            fail(ScanCode::EofObjectAfterComma, text_.size());
            return Next::Fault;
        }
        if (text_[pos_] == '}') {
            fail(ScanCode::TrailingComma, pos_);
            return Next::Fault;
        }
    }
    first_[depth_] = false;
    if (text_[pos_] != '"') {
        fail(ScanCode::KeyMustBeString, pos_);
        return Next::Fault;
    }
    name_at = pos_;
    return string_body(key_scratch_, name) ? Next::Item : Next::Fault;
}

bool Scanner::colon() {
    skip_space();
    if (at_end()) return fail(ScanCode::EofColon, text_.size());
    if (text_[pos_] != ':') return fail(ScanCode::ExpectedColon, pos_);
    ++pos_;
    skip_space();
    return true;
}

Next Scanner::next_element() {
    skip_space();
    const bool first = first_[depth_];
    if (at_end()) {
        fail(first ? ScanCode::EofArrayFirst : ScanCode::EofArrayNext, text_.size());
        return Next::Fault;
    }
    if (text_[pos_] == ']') {
        ++pos_;
        --depth_;
        return Next::End;
    }
    if (!first) {
        if (text_[pos_] != ',') {
            fail(ScanCode::ExpectedCommaOrBracket, pos_);
            return Next::Fault;
        }
        ++pos_;
        skip_space();
        if (at_end()) {
            fail(ScanCode::EofArrayAfterComma, text_.size());
            return Next::Fault;
        }
        if (text_[pos_] == ']') {
            fail(ScanCode::TrailingComma, pos_);
            return Next::Fault;
        }
    }
    first_[depth_] = false;
    return Next::Item;
}

bool Scanner::finish() {
    skip_space();
    if (!at_end()) return fail(ScanCode::TrailingCharacters, pos_);
    return true;
}

}  // namespace qel::json
