#include "bus/adapter/redis_stored_format.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/record_codec.hpp"
#include "base/text.hpp"

namespace qel::bus {

void StoredFormat::encode_into(std::string& out, std::span<const uint8_t> raw, uint64_t insertion_ts,
                               uint16_t shard_id) {
    const std::string_view bytes(reinterpret_cast<const char*>(raw.data()), raw.size());
    const bool quote = !is_json_value(bytes) && utf8_valid(bytes);
    out.append("{\"r\":");
    if (quote)
        json_append_quoted(out, bytes);
    else
        out.append(bytes);
    out.append(",\"t\":");
    fmt::format_to(std::back_inserter(out), "{}", insertion_ts);
    out.append(",\"s\":");
    fmt::format_to(std::back_inserter(out), "{}", shard_id);
    if (quote) out.append(",\"q\":1");
    out.push_back('}');
}

std::string StoredFormat::encode(std::span<const uint8_t> raw, uint64_t insertion_ts, uint16_t shard_id) {
    std::string out;
    out.reserve(raw.size() + 32);
    encode_into(out, raw, insertion_ts, shard_id);
    return out;
}

std::string dedup_id_prefix(uint64_t producer_nonce, uint16_t shard_id, uint64_t sequence_start) {
    return fmt::format("{:x}:{}:{}", producer_nonce, shard_id, sequence_start);
}

size_t utf8_sequence_length(std::string_view s, size_t i) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    if (i >= n) return 0;
    const unsigned c = p[i];
    if (c < 0x80) return 1;
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > n) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    const bool overlong = (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

namespace {

// A validating JSON scanner that reports where values begin and end, so that a value's exact text can
// be kept without re-serialising it.
class Scanner {
public:
    explicit Scanner(std::string_view in) : in_(in) {}

    size_t pos() const { return pos_; }
    bool at_end() const { return pos_ >= in_.size(); }
    char peek() const { return at_end() ? '\0' : in_[pos_]; }
    bool eat(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }
    void ws() {
        while (!at_end()) {
            char c = in_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    // One value of any kind.
    bool value() {
        ws();
        switch (peek()) {
            case '{': return object();
            case '[': return array();
            case '"': return string(nullptr);
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number(nullptr);
        }
    }

    // A string; when `decoded` is given it receives the unescaped text.
    bool string(std::string* decoded) {
        if (!eat('"')) return false;
        while (!at_end()) {
            unsigned char c = static_cast<unsigned char>(in_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                ++pos_;
                if (at_end()) return false;
                char e = in_[pos_++];
                switch (e) {
                    case '"': put(decoded, '"'); break;
                    case '\\': put(decoded, '\\'); break;
                    case '/': put(decoded, '/'); break;
                    case 'b': put(decoded, '\b'); break;
                    case 'f': put(decoded, '\f'); break;
                    case 'n': put(decoded, '\n'); break;
                    case 'r': put(decoded, '\r'); break;
                    case 't': put(decoded, '\t'); break;
                    case 'u': {
                        uint32_t cp;
                        if (!hex4(cp)) return false;
                        if (cp >= 0xD800 && cp <= 0xDBFF && in_.substr(pos_, 2) == "\\u") {
                            size_t save = pos_;
                            pos_ += 2;
                            uint32_t lo;
                            if (!hex4(lo)) return false;
                            if (lo >= 0xDC00 && lo <= 0xDFFF)
                                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                            else
                                pos_ = save;
                        }
                        if (decoded) append_utf8(*decoded, cp);
                        break;
                    }
                    default: return false;
                }
                continue;
            }
            size_t len = utf8_len(pos_);
            if (len == 0) return false;
            if (decoded) decoded->append(in_.substr(pos_, len));
            pos_ += len;
        }
        return false;
    }

    // A number in the JSON grammar. When `as_u64` is given and the number is a plain non-negative
    // integer that fits, it receives the value; otherwise it is left empty.
    bool number(std::optional<uint64_t>* as_u64) {
        size_t start = pos_;
        bool negative = eat('-');
        if (eat('0')) {
        } else if (peek() >= '1' && peek() <= '9') {
            while (peek() >= '0' && peek() <= '9') ++pos_;
        } else {
            return false;
        }
        bool integral = true;
        if (eat('.')) {
            integral = false;
            if (!digits()) return false;
        }
        if (peek() == 'e' || peek() == 'E') {
            integral = false;
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            if (!digits()) return false;
        }
        if (as_u64) {
            as_u64->reset();
            if (integral && !negative) {
                *as_u64 = parse_decimal_u64(in_.substr(start, pos_ - start));
            }
        }
        return true;
    }

    // A value that must be an unsigned integer of at most `max`.
    bool unsigned_value(uint64_t max, uint64_t& out) {
        ws();
        char c = peek();
        if (c != '-' && !(c >= '0' && c <= '9')) return false;
        std::optional<uint64_t> v;
        if (!number(&v) || !v || *v > max) return false;
        out = *v;
        return true;
    }

private:
    static void put(std::string* s, char c) {
        if (s) s->push_back(c);
    }
    static void append_utf8(std::string& s, uint32_t cp) {
        if (cp < 0x80) {
            s.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    bool hex4(uint32_t& out) {
        if (pos_ + 4 > in_.size()) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            char c = in_[pos_++];
            int v = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (v < 0) return false;
            out = out * 16 + static_cast<uint32_t>(v);
        }
        return true;
    }
    bool digits() {
        size_t start = pos_;
        while (peek() >= '0' && peek() <= '9') ++pos_;
        return pos_ > start;
    }
    size_t utf8_len(size_t i) const { return utf8_sequence_length(in_, i); }
    bool literal(std::string_view word) {
        if (in_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }
    bool enter() { return ++depth_ <= kMaxDepth; }
    void leave() { --depth_; }

    bool object() {
        if (!enter()) return false;
        eat('{');
        ws();
        if (eat('}')) return leave(), true;
        for (;;) {
            ws();
            if (!string(nullptr)) return false;
            ws();
            if (!eat(':')) return false;
            if (!value()) return false;
            ws();
            if (eat(',')) continue;
            if (eat('}')) return leave(), true;
            return false;
        }
    }
    bool array() {
        if (!enter()) return false;
        eat('[');
        ws();
        if (eat(']')) return leave(), true;
        for (;;) {
            if (!value()) return false;
            ws();
            if (eat(',')) continue;
            if (eat(']')) return leave(), true;
            return false;
        }
    }

    static constexpr int kMaxDepth = 128;
    std::string_view in_;
    size_t pos_ = 0;
    int depth_ = 0;
};

}  // namespace

std::optional<StoredFormat> StoredFormat::decode(std::string_view text) {
    Scanner sc(text);
    StoredFormat out;
    bool have_r = false, have_t = false, have_s = false, have_q = false;

    auto read_r = [&]() {
        sc.ws();
        size_t start = sc.pos();
        if (!sc.value()) return false;
        out.raw = text.substr(start, sc.pos() - start);
        have_r = true;
        return true;
    };
    auto read_t = [&]() {
        uint64_t v;
        if (!sc.unsigned_value(UINT64_MAX, v)) return false;
        out.insertion_ts = v;
        have_t = true;
        return true;
    };
    auto read_q = [&]() {
        uint64_t v;
        if (!sc.unsigned_value(1, v)) return false;
        out.quoted = v == 1;
        have_q = true;
        return true;
    };
    auto read_s = [&]() {
        uint64_t v;
        if (!sc.unsigned_value(65535, v)) return false;
        out.shard_id = static_cast<uint16_t>(v);
        have_s = true;
        return true;
    };

    sc.ws();
    if (sc.eat('{')) {
        sc.ws();
        if (!sc.eat('}')) {
            for (;;) {
                sc.ws();
                std::string key;
                if (!sc.string(&key)) return std::nullopt;
                sc.ws();
                if (!sc.eat(':')) return std::nullopt;
                bool ok;
                if (key == "r")
                    ok = !have_r && read_r();
                else if (key == "t")
                    ok = !have_t && read_t();
                else if (key == "s")
                    ok = !have_s && read_s();
                else if (key == "q")
                    ok = !have_q && read_q();
                else
                    ok = sc.value();
                if (!ok) return std::nullopt;
                sc.ws();
                if (sc.eat(',')) continue;
                if (sc.eat('}')) break;
                return std::nullopt;
            }
        }
    } else if (sc.eat('[')) {
        sc.ws();
        if (!sc.eat(']')) {
            // r, then t and s in that order, both optional at the end; nothing after them.
            int index = 0;
            for (;;) {
                bool ok = index == 0 ? read_r() : index == 1 ? read_t() : index == 2 ? read_s() : false;
                if (!ok) return std::nullopt;
                ++index;
                sc.ws();
                if (sc.eat(',')) continue;
                if (sc.eat(']')) break;
                return std::nullopt;
            }
        }
    } else {
        return std::nullopt;
    }
    sc.ws();
    if (!sc.at_end() || !have_r) return std::nullopt;
    if (out.quoted) {
        // The text of an event that is not JSON: `r` must be a string.
        Scanner str(out.raw);
        if (!str.string(&out.text) || !str.at_end()) return std::nullopt;
    }
    return out;
}

bool StoredFormat::is_json_value(std::string_view bytes) {
    Scanner sc(bytes);
    if (!sc.value()) return false;
    sc.ws();
    return sc.at_end();
}

}  // namespace qel::bus
