#include "payments/x402/amount.hpp"

#include <fmt/format.h>

#include "base/json_record_text.hpp"

namespace qel::payments::x402 {

std::string AmountError::to_string() const {
    if (kind == Kind::Overflow) return "amount arithmetic overflowed";
    return fmt::format("amount `{}` is not an atomic-unit string: {}", input, reason);
}

Result<AtomicAmount, AmountError> AtomicAmount::parse(std::string_view text) {
    auto malformed = [&](std::string_view reason) {
        return std::unexpected(AmountError{AmountError::Kind::Malformed, std::string(text), reason});
    };
    if (text.empty()) return malformed("empty");
    // The digit check covers the whole text before the leading-zero check, so "0x10" is a non-digit.
    for (char c : text) {
        if (c < '0' || c > '9') return malformed("non-digit character");
    }
    if (text.size() > 1 && text[0] == '0') return malformed("leading zero");
    u128 v = 0;
    constexpr u128 kMaxDiv10 = kU128Max / 10;
    for (char c : text) {
        const unsigned d = static_cast<unsigned>(c - '0');
        if (v > kMaxDiv10 || (v == kMaxDiv10 && d > static_cast<unsigned>(kU128Max % 10))) return malformed("exceeds u128");
        v = v * 10 + d;
    }
    return AtomicAmount{v};
}

std::string format_atomic_amount(u128 v) {
    if (v == 0) return "0";
    char buf[40];
    std::size_t n = 0;
    while (v != 0) {
        buf[n++] = static_cast<char>('0' + static_cast<unsigned>(v % 10));
        v /= 10;
    }
    std::string out(n, '0');
    for (std::size_t i = 0; i < n; ++i) out[i] = buf[n - 1 - i];
    return out;
}

std::string AtomicAmount::to_string() const { return format_atomic_amount(value); }

Result<AtomicAmount, AmountError> AtomicAmount::checked_add(AtomicAmount other) const {
    if (value > kU128Max - other.value) return std::unexpected(AmountError::overflow());
    return AtomicAmount{value + other.value};
}

Result<AtomicAmount, AmountError> AtomicAmount::checked_sub(AtomicAmount other) const {
    if (other.value > value) return std::unexpected(AmountError::overflow());
    return AtomicAmount{value - other.value};
}

Result<AtomicAmount, TextError> read_amount(json_record::TextReader& rd) {
    auto s = rd.read_string();
    if (!s) return std::unexpected(std::move(s.error()));
    auto a = AtomicAmount::parse(*s);
    if (!a) return std::unexpected(rd.error_here(a.error().to_string()));
    return *a;
}

}  // namespace qel::payments::x402
