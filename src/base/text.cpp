#include "base/text.hpp"

namespace qel {

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const Utf8Run run = utf8_run_at(s, i);
        if (run.len != 0 && run.valid == run.len)
            out.append(s.substr(i, run.len));
        else
            out += "\xEF\xBF\xBD";
        i += run.valid;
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
