#include "zere/predicate/numbers.hpp"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace qel::zere::predicate {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) noexcept {
    if (text.size() != lower_word.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (ascii_lower(text[i]) != lower_word[i]) return false;
    }
    return true;
}

// The "C" locale for strtod_l: a host program (the Python interpreter among them) may have set a
// locale whose decimal point is not '.'.
locale_t c_locale() noexcept {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

bool is_ascii_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

double decimal_to_double(std::string_view literal, bool* overflow) noexcept {
    if (overflow != nullptr) *overflow = false;
    double value = 0;
    const auto r = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (r.ec == std::errc() && r.ptr == literal.data() + literal.size()) return value;
    // Out of range: the C library tells overflow (an infinity) from underflow (a correctly rounded
    // subnormal or zero). Rare enough that the copy for its terminating NUL does not matter.
    std::string copy;
    try {
        copy.assign(literal);
    } catch (...) {
        return literal.starts_with('-') ? -0.0 : 0.0;
    }
    value = strtod_l(copy.c_str(), nullptr, c_locale());
    if (std::isinf(value) && overflow != nullptr) *overflow = true;
    return value;
}

std::optional<double> parse_number(std::string_view text) noexcept {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::string_view body = text.substr(i);
    if (body.empty()) return std::nullopt;
    if (!is_digit(body[0]) && body[0] != '.') {
        if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) {
            return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        }
        if (equals_ignoring_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
        return std::nullopt;
    }
    size_t j = 0;
    size_t digits = 0;
    while (j < body.size() && is_digit(body[j])) ++j, ++digits;
    if (j < body.size() && body[j] == '.') {
        ++j;
        while (j < body.size() && is_digit(body[j])) ++j, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
        ++j;
        if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
        size_t exp_digits = 0;
        while (j < body.size() && is_digit(body[j])) ++j, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (j != body.size()) return std::nullopt;
    // The reader takes '-' but not '+'; the sign is applied here so that both read alike.
    const double magnitude = decimal_to_double(body);
    return negative ? -magnitude : magnitude;
}

// One pass over the text: each component is white space, digits, white space, then '.', or '-', '+'
// or the end, which close the core (whatever follows a '-' or '+' is not looked at).
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) noexcept {
    uint64_t parts[3] = {0, 0, 0};
    size_t count = 0;
    size_t i = 0;
    const size_t n = text.size();
    while (true) {
        if (count == 3) return std::nullopt;  // a fourth component
        while (i < n && is_ascii_space(text[i])) ++i;
        const size_t first = i;
        while (i < n && is_digit(text[i])) ++i;
        if (i == first) return std::nullopt;  // an empty component too: "1..3", "1.2." and "" are no versions
        const auto r = std::from_chars(text.data() + first, text.data() + i, parts[count++]);
        if (r.ec != std::errc()) return std::nullopt;  // beyond 64 bits
        while (i < n && is_ascii_space(text[i])) ++i;
        if (i == n || text[i] == '-' || text[i] == '+') break;
        if (text[i] != '.') return std::nullopt;
        ++i;
    }
    return SemanticVersion{parts[0], parts[1], parts[2]};
}

bool semver_compatible(const SemanticVersion& p, const SemanticVersion& v) noexcept {
    if (p.major > 0) return v.major == p.major && std::pair(v.minor, v.patch) >= std::pair(p.minor, p.patch);
    if (p.minor > 0) return v.major == 0 && v.minor == p.minor && v.patch >= p.patch;
    return v.major == 0 && v.minor == 0 && v.patch == p.patch;
}

void append_fixed_number(std::string& out, double value) {
    if (std::isnan(value)) {
        out.append("NaN");
        return;
    }
    if (std::isinf(value)) {
        out.append(value < 0 ? "-inf" : "inf");
        return;
    }
    // The longest fixed form of a finite double (the smallest subnormal) is under 350 characters.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    out.append(buf, r.ptr);
}

}  // namespace qel::zere::predicate
