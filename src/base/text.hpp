#pragma once
// Small text helpers shared across the tree: UTF-8 repair of outside text shown in messages, and the
// strict reader of a decimal unsigned number.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel {

// `s` decoded as UTF-8 with each maximal ill-formed subsequence replaced by one U+FFFD (the
// replacement the Unicode standard recommends: a truncated sequence is one replacement, a byte that
// can start nothing is one each).
std::string lossy_utf8(std::string_view s);

// The forms of a decimal unsigned number: ASCII digits only, or digits after at most one leading '+'
// (as the integer fields of stored texts and identifiers are read).
enum class DecimalForm : uint8_t { Digits, PlusAllowed };

// A decimal number of `form` in [0, max]: one or more ASCII digits (leading zeros allowed); nothing
// for an empty text, any other byte (white space and '-' included) or a value above `max`.
std::optional<uint64_t> parse_decimal_u64(std::string_view text, DecimalForm form = DecimalForm::Digits,
                                          uint64_t max = UINT64_MAX) noexcept;

}  // namespace qel
