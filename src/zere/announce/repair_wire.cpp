#include "zere/announce/repair_wire.hpp"

#include <algorithm>

#include "base/le_bytes.hpp"

namespace qel::zere::announce {

namespace {
constexpr size_t kHeader = 2;
constexpr size_t kEntry = 16;
}  // namespace

std::vector<uint8_t> encode_repair(RepairKind kind, std::span<const RepairEntry> entries) {
    const size_t n = std::min(entries.size(), kMaxRepairEntries);
    if (n == 0) return {};
    std::vector<uint8_t> out;
    out.reserve(kHeader + kEntry * n);
    out.push_back(static_cast<uint8_t>(kind));
    out.push_back(static_cast<uint8_t>(n));
    for (size_t i = 0; i < n; ++i) {
        le::put<uint64_t>(out, entries[i].origin);
        le::put<uint64_t>(out, entries[i].version);
    }
    return out;
}

std::optional<RepairMessage> decode_repair(std::span<const uint8_t> bytes) {
    if (bytes.size() < kHeader) return std::nullopt;
    const uint8_t kind = bytes[0];
    if (kind != static_cast<uint8_t>(RepairKind::Digest) && kind != static_cast<uint8_t>(RepairKind::Want))
        return std::nullopt;
    const size_t n = bytes[1];
    if (n == 0 || n > kMaxRepairEntries || bytes.size() != kHeader + kEntry * n) return std::nullopt;
    RepairMessage m;
    m.kind = static_cast<RepairKind>(kind);
    m.entries.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t at = kHeader + kEntry * i;
        m.entries.push_back(RepairEntry{le::get<uint64_t>(bytes, at), le::get<uint64_t>(bytes, at + 8)});
    }
    return m;
}

}  // namespace qel::zere::announce
