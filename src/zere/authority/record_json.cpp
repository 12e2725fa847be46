#include "zere/authority/record_json.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstring>

namespace qel::zere::authority {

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

TextError RecordJson::error_here(std::string_view message) const { return error_at(message, pos_); }

void RecordJson::skip_ws() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++pos_;
    }
}

Result<void, TextError> RecordJson::value_prefix() {
    skip_ws();
    if (colon_pending_) {
        colon_pending_ = false;
        if (at_end()) return std::unexpected(error_here("EOF while parsing an object"));
        if (text_[pos_] != ':') return std::unexpected(error_at("expected `:`", pos_ + 1));
        ++pos_;
        skip_ws();
    }
    if (at_end()) return std::unexpected(error_here("EOF while parsing a value"));
    return {};
}

std::string RecordJson::describe_unexpected() {
    const char c = text_[pos_];
    if (c == '{') return "map";
    if (c == '[') return "sequence";
    if (c == '"') {
        ++pos_;
        auto s = parse_string_body();
        if (!s) return "string";
        return fmt::format("string \"{}\"", *s);
    }
    auto literal = [&](std::string_view word) {
        if (text_.substr(pos_, word.size()) == word) {
            pos_ += word.size();
            return true;
        }
        return false;
    };
    if (literal("null")) return "null";
    if (literal("true")) return "boolean `true`";
    if (literal("false")) return "boolean `false`";
    // A number: take its text as written.
    const size_t start = pos_;
    while (pos_ < text_.size() &&
           (std::isdigit(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '-' || text_[pos_] == '+' ||
            text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E'))
        ++pos_;
    const std::string_view num = text_.substr(start, pos_ - start);
    if (num.empty()) return {};
    const bool is_float = num.find_first_of(".eE") != std::string_view::npos;
    if (is_float) {
        double d = 0;
        std::from_chars(num.data(), num.data() + num.size(), d);
        return fmt::format("floating point `{}`", d);
    }
    return fmt::format("integer `{}`", num);
}

Result<char, TextError> RecordJson::begin_record(std::string_view expecting) {
    if (auto p = value_prefix(); !p) return std::unexpected(p.error());
    const char c = text_[pos_];
    if (c == '{' || c == '[') {
        ++pos_;
        first_.push_back(true);
        return c;
    }
    const size_t at = pos_;
    const std::string what = describe_unexpected();
    if (what.empty()) return std::unexpected(error_at("expected value", at + 1));
    return std::unexpected(error_here(fmt::format("invalid type: {}, expected {}", what, expecting)));
}

Result<void, TextError> RecordJson::begin_list() {
    auto c = begin_record("a sequence");
    if (!c) return std::unexpected(c.error());
    if (*c != '[') {
        first_.pop_back();
        return std::unexpected(error_here("invalid type: map, expected a sequence"));
    }
    return {};
}

Result<std::optional<std::string>, TextError> RecordJson::next_key() {
    skip_ws();
    if (at_end()) return std::unexpected(error_here("EOF while parsing an object"));
    const bool first = first_.back();
    if (text_[pos_] == '}') {
        ++pos_;
        first_.pop_back();
        return std::optional<std::string>();
    }
    if (!first) {
        if (text_[pos_] != ',') return std::unexpected(error_at("expected `,` or `}`", pos_ + 1));
        ++pos_;
        skip_ws();
        if (at_end()) return std::unexpected(error_here("EOF while parsing a value"));
        if (text_[pos_] == '}') return std::unexpected(error_at("trailing comma", pos_ + 1));
    }
    first_.back() = false;
    if (text_[pos_] != '"') return std::unexpected(error_at("key must be a string", pos_ + 1));
    ++pos_;
    auto key = parse_string_body();
    if (!key) return std::unexpected(key.error());
    colon_pending_ = true;
    return std::optional<std::string>(std::move(*key));
}

Result<bool, TextError> RecordJson::next_element() {
    skip_ws();
    if (at_end()) return std::unexpected(error_here("EOF while parsing a list"));
    const bool first = first_.back();
    if (text_[pos_] == ']') {
        ++pos_;
        first_.pop_back();
        return false;
    }
    if (!first) {
        if (text_[pos_] != ',') return std::unexpected(error_at("expected `,` or `]`", pos_ + 1));
        ++pos_;
        skip_ws();
        if (at_end()) return std::unexpected(error_here("EOF while parsing a value"));
        if (text_[pos_] == ']') return std::unexpected(error_at("trailing comma", pos_ + 1));
    }
    first_.back() = false;
    return true;
}

Result<void, TextError> RecordJson::end_array() {
    skip_ws();
    if (at_end()) return std::unexpected(error_here("EOF while parsing a list"));
    if (text_[pos_] == ']') {
        ++pos_;
        first_.pop_back();
        return {};
    }
    if (text_[pos_] == ',') {
        ++pos_;
        skip_ws();
        if (!at_end() && text_[pos_] == ']') return std::unexpected(error_at("trailing comma", pos_ + 1));
    }
    return std::unexpected(error_at("trailing characters", pos_ + 1));
}

Result<uint64_t, TextError> RecordJson::read_unsigned(std::string_view type, uint64_t max) {
    if (auto p = value_prefix(); !p) return std::unexpected(p.error());
    const char c = text_[pos_];
    if (c == '-' || (c >= '0' && c <= '9')) {
        const size_t start = pos_;
        const bool negative = c == '-';
        if (negative) ++pos_;
        if (at_end() || !std::isdigit(static_cast<unsigned char>(text_[pos_])))
            return std::unexpected(error_at("invalid number", pos_ + 1));
        if (text_[pos_] == '0' && pos_ + 1 < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_ + 1])))
            return std::unexpected(error_at("invalid number", pos_ + 2));
        while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) {
            pos_ = start;
            const std::string what = describe_unexpected();
            return std::unexpected(error_here(fmt::format("invalid type: {}, expected {}", what, type)));
        }
        const std::string_view digits = text_.substr(start, pos_ - start);
        if (negative)
            return std::unexpected(error_here(fmt::format("invalid value: integer `{}`, expected {}", digits, type)));
        uint64_t v = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (ec != std::errc() || ptr != digits.data() + digits.size()) {
            double d = 0;
            std::from_chars(digits.data(), digits.data() + digits.size(), d);
            return std::unexpected(error_here(fmt::format("invalid type: floating point `{}`, expected {}", d, type)));
        }
        if (v > max)
            return std::unexpected(error_here(fmt::format("invalid value: integer `{}`, expected {}", v, type)));
        return v;
    }
    const size_t at = pos_;
    const std::string what = describe_unexpected();
    if (what.empty()) return std::unexpected(error_at("expected value", at + 1));
    return std::unexpected(error_here(fmt::format("invalid type: {}, expected {}", what, type)));
}

Result<std::string, TextError> RecordJson::read_string() {
    if (auto p = value_prefix(); !p) return std::unexpected(p.error());
    if (text_[pos_] == '"') {
        ++pos_;
        return parse_string_body();
    }
    const size_t at = pos_;
    const std::string what = describe_unexpected();
    if (what.empty()) return std::unexpected(error_at("expected value", at + 1));
    return std::unexpected(error_here(fmt::format("invalid type: {}, expected a string", what)));
}

Result<std::string, TextError> RecordJson::parse_string_body() {
    std::string out;
    auto hex4 = [&](uint32_t& cp) -> bool {
        if (pos_ + 4 > text_.size()) return false;
        cp = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = text_[pos_++];
            cp <<= 4;
            if (h >= '0' && h <= '9')
                cp |= uint32_t(h - '0');
            else if (h >= 'a' && h <= 'f')
                cp |= uint32_t(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F')
                cp |= uint32_t(h - 'A' + 10);
            else
                return false;
        }
        return true;
    };
    auto put_utf8 = [&](uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xC0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xE0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
        }
    };
    for (;;) {
        if (at_end()) return std::unexpected(error_here("EOF while parsing a string"));
        const char c = text_[pos_++];
        if (c == '"') return out;
        if (static_cast<unsigned char>(c) < 0x20)
            return std::unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (at_end()) return std::unexpected(error_here("EOF while parsing a string"));
        const char e = text_[pos_++];
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                uint32_t cp = 0;
                if (!hex4(cp)) return std::unexpected(error_here("invalid escape"));
                if (cp >= 0xD800 && cp < 0xDC00) {
                    uint32_t lo = 0;
                    if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                        return std::unexpected(error_here("lone leading surrogate in hex escape"));
                    pos_ += 2;
                    if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF)
                        return std::unexpected(error_here("invalid unicode code point"));
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                } else if (cp >= 0xDC00 && cp < 0xE000) {
                    return std::unexpected(error_here("invalid unicode code point"));
                }
                put_utf8(cp);
                break;
            }
            default: return std::unexpected(error_here("invalid escape"));
        }
    }
}

Result<void, TextError> RecordJson::finish() {
    skip_ws();
    if (!at_end()) return std::unexpected(error_at("trailing characters", pos_ + 1));
    return {};
}

}  // namespace qel::zere::authority
