#include "bus/consumer/position.hpp"

#include <algorithm>
#include <cstring>

namespace qel::bus {

namespace {
template <class U>
std::optional<U> parse_unsigned(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    U value = 0;
    constexpr U kMax = ~U(0);
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const U d = static_cast<U>(c - '0');
        if (value > (kMax - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}
}  // namespace

std::optional<uint64_t> parse_unsigned_u64(std::string_view text) noexcept { return parse_unsigned<uint64_t>(text); }
std::optional<unsigned __int128> parse_unsigned_u128(std::string_view text) noexcept {
    return parse_unsigned<unsigned __int128>(text);
}

std::optional<std::pair<uint64_t, uint64_t>> parse_stream_id(std::string_view text) noexcept {
    const size_t dash = text.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto ms = parse_unsigned_u64(text.substr(0, dash));
    auto seq = parse_unsigned_u64(text.substr(dash + 1));
    if (!ms || !seq) return std::nullopt;
    return std::pair{*ms, *seq};
}

ClassifiedPosition classify_position(std::string_view text) noexcept {
    ClassifiedPosition c;
    if (auto sid = parse_stream_id(text)) {
        c.kind = PositionKind::StreamId;
        c.stream_id = *sid;
    } else if (auto n = parse_unsigned_u128(text)) {
        c.kind = PositionKind::Numeric;
        c.number = *n;
    }
    return c;
}

std::strong_ordering compare_positions(std::string_view a, std::string_view b) noexcept {
    auto sa = parse_stream_id(a);
    auto sb = parse_stream_id(b);
    if (sa && sb) return *sa <=> *sb;
    auto na = parse_unsigned_u128(a);
    auto nb = parse_unsigned_u128(b);
    if (na && nb)
        return *na == *nb  ? std::strong_ordering::equal
               : *na < *nb ? std::strong_ordering::less
                           : std::strong_ordering::greater;
    const size_t n = std::min(a.size(), b.size());
    const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.size() <=> b.size();
}

bool advance_position(PositionsMap& map, uint16_t shard_id, std::string_view text) {
    auto it = map.find(shard_id);
    if (it == map.end()) {
        map.emplace(shard_id, std::string(text));
        return true;
    }
    if (classify_position(it->second).kind != classify_position(text).kind) return false;
    it->second.assign(text);
    return true;
}

}  // namespace qel::bus
