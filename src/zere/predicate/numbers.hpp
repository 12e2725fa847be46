#pragma once
// The number and version readers of the predicate leaves, and the number form of trace labels.
//
// A number is the whole text as a decimal literal: an optional sign ('+' or '-'), digits with an
// optional fraction or a fraction alone ("1", "1.", ".5"), an optional exponent ("e" or "E", optional
// sign, digits); or one of the words inf, infinity and nan in any letter case, after the optional
// sign. No white space, no digit separators, no hexadecimal, no "nan(...)". A literal beyond the
// double range reads as the infinity of its sign; one below it rounds as the C library does (to a
// subnormal or a zero of its sign).
//
// A version is read leniently, unlike the strict Semantic Versioning reader of the tag matchers: the
// text is cut at its first '-' or '+' (pre-release and build suffixes play no part, so "1.2.3-beta"
// equals "1.2.3"); the core is one to three components separated by '.', each trimmed of ASCII white
// space and then one or more decimal digits that fit in 64 bits (leading zeros allowed); a missing
// minor or patch is 0.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::zere::predicate {

std::optional<double> parse_number(std::string_view text) noexcept;

struct SemanticVersion {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;

    friend auto operator<=>(const SemanticVersion&, const SemanticVersion&) = default;
};

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) noexcept;

// The caret rule: with a major above 0 the same major and at least the wanted (minor, patch); with
// 0.x (x > 0) the same 0.x and at least the wanted patch; with 0.0.x exactly 0.0.x.
bool semver_compatible(const SemanticVersion& wanted, const SemanticVersion& have) noexcept;

// Shortest decimal text that reads back as the same double, never with an exponent or a trailing
// ".0": 8 -> "8", 0.5 -> "0.5", -0.0 -> "-0", infinities "inf" and "-inf", every NaN "NaN".
void append_fixed_number(std::string& out, double value);

// The strict reading of a decimal literal whose grammar the caller has already checked (JSON
// numbers, predicate numbers without a leading '+'): overflow gives the infinity of its sign and
// sets `overflow`, underflow rounds as the C library does.
double decimal_to_double(std::string_view literal, bool* overflow = nullptr) noexcept;

}  // namespace qel::zere::predicate
