#pragma once
// Atomic amounts: an unsigned 128-bit count of an asset's smallest unit, written as plain decimal
// digits (no sign, blank, fraction, exponent or leading zero; "0" is zero). Checked strictly and never
// normalised: a text that parses is the canonical text of its value.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qel::json_record {
class TextReader;
}

namespace qel::payments::x402 {

__extension__ typedef unsigned __int128 u128;

inline constexpr u128 kU128Max = ~static_cast<u128>(0);

struct AmountError {
    enum class Kind : uint8_t { Malformed, Overflow };
    Kind kind = Kind::Malformed;
    std::string input;        // Malformed: the text exactly as given
    std::string_view reason;  // Malformed: "empty", "non-digit character", "leading zero", "exceeds u128"

    static AmountError overflow() { return AmountError{Kind::Overflow, {}, {}}; }
    // "amount `{input}` is not an atomic-unit string: {reason}" / "amount arithmetic overflowed"
    std::string to_string() const;
    friend bool operator==(const AmountError&, const AmountError&) = default;
};

struct AtomicAmount {
    u128 value = 0;

    // Checks in order: empty, any non-digit byte (over the whole text), leading zero, above 2^128-1.
    static Result<AtomicAmount, AmountError> parse(std::string_view text);
    std::string to_string() const;

    Result<AtomicAmount, AmountError> checked_add(AtomicAmount other) const;
    Result<AtomicAmount, AmountError> checked_sub(AtomicAmount other) const;

    friend auto operator<=>(const AtomicAmount&, const AtomicAmount&) = default;
};

// The decimal text of `v` without leading zeros ("0" for zero, at most 39 digits).
std::string format_atomic_amount(u128 v);

// An amount member of a stored record: a JSON string that AtomicAmount::parse accepts; a refusal is the
// reader's error carrying the rendered AmountError.
Result<AtomicAmount, TextError> read_amount(json_record::TextReader& rd);

}  // namespace qel::payments::x402
