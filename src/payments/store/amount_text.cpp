#include "payments/store/amount_text.hpp"

#include <fmt/format.h>

namespace qel::payments {

Result<u128, std::string> parse_amount_text(std::string_view text) {
    auto refuse = [&](std::string_view reason) {
        return std::unexpected(fmt::format("amount `{}` is not an atomic-unit string: {}", text, reason));
    };
    for (char c : text) {
        if (c < '0' || c > '9') return refuse("non-digit character");
    }
    if (text.empty()) return refuse("empty");
    if (text.size() > 1 && text[0] == '0') return refuse("leading zero");
    u128 v = 0;
    for (char c : text) {
        const unsigned d = static_cast<unsigned>(c - '0');
        if (v > (kU128Max - d) / 10) return refuse("exceeds u128");
        v = v * 10 + d;
    }
    return v;
}

std::string amount_text(u128 v) {
    if (v == 0) return "0";
    char buf[40];
    int i = 40;
    while (v != 0) {
        buf[--i] = static_cast<char>('0' + static_cast<unsigned>(v % 10));
        v /= 10;
    }
    return std::string(buf + i, buf + 40);
}

}  // namespace qel::payments
