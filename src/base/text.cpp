#include "base/text.hpp"

namespace qel {

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // The length of the sequence `c` starts and the range its second byte must fall in (which
        // refuses overlong forms, surrogates and values above U+10FFFF); later bytes are 80..BF.
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xbf;
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        }
        std::size_t k = 1;
        if (len != 0) {
            while (k < len && i + k < s.size()) {
                const auto d = static_cast<unsigned char>(s[i + k]);
                if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xbf)) break;
                ++k;
            }
        }
        if (len != 0 && k == len)
            out.append(s.substr(i, len));
        else
            out += "\xEF\xBF\xBD";
        i += k;
    }
    return out;
}

std::optional<uint64_t> parse_decimal_u64(std::string_view text, DecimalForm form, uint64_t max) noexcept {
    if (form == DecimalForm::PlusAllowed && !text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<uint64_t>(c - '0');
        if (n > (max - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

}  // namespace qel
