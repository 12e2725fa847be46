#include "zere/folds/capability_ingest.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "zere/capability/views.hpp"

namespace qel::zere::capability {

namespace {

constexpr std::string_view kRegionPrefix = "scope:region:";

std::optional<folds::HardwareSummary> hardware_summary(const CapabilitySet& set) {
    TagView view(set);
    const HardwareCapabilities& hw = view.hardware();
    if (hw.memory_gb == 0 && !hw.gpu) return std::nullopt;
    folds::HardwareSummary s;
    if (hw.memory_gb != 0) s.memory_gb = hw.memory_gb;
    uint32_t count = static_cast<uint32_t>(hw.additional_gpus.size() % 256) + (hw.gpu ? 1 : 0);
    s.gpu_count = static_cast<uint8_t>(std::min<uint32_t>(count, 255));
    uint64_t vram = hw.gpu ? hw.gpu->vram_gb : 0;
    for (const GpuInfo& g : hw.additional_gpus) vram += g.vram_gb;
    if (hw.gpu) {
        s.gpu_vendor = std::string(gpu_vendor_name(hw.gpu->vendor));
        s.vram_gb = static_cast<uint32_t>(std::min<uint64_t>(vram, std::numeric_limits<uint32_t>::max()));
    }
    return s;
}

folds::RecordSocketAddr record_addr(const platform::SocketAddr& a) {
    folds::RecordSocketAddr r;
    r.v6 = a.is_v6();
    if (r.v6) {
        r.ip = a.ip6();
    } else {
        const auto ip4 = a.ip4();
        std::copy(ip4.begin(), ip4.end(), r.ip.begin());
    }
    r.port = a.port();
    return r;
}

}  // namespace

folds::CapabilityIndexEntry entry_from_announcement(const CapabilityAnnouncement& a, std::optional<uint64_t> owner) {
    folds::CapabilityIndexEntry e;
    e.envelope.kind = folds::kCapabilityRecordKind;
    e.envelope.node_id = a.node_id;
    e.envelope.seq = a.version == 0 ? 1 : a.version;
    e.envelope.timestamp_us = a.timestamp_ns / 1000;
    e.envelope.ttl_secs = a.ttl_secs;

    folds::CapabilityRecord& r = e.payload;
    r.key = 0;
    r.capability_class = 0;
    // Byte order of the texts, so the region and the stored order never depend on hashing.
    r.tags.reserve(a.capabilities.tags.size());
    for (const Tag& t : a.capabilities.tags) r.tags.push_back(t.to_string());
    std::sort(r.tags.begin(), r.tags.end());
    for (const std::string& text : r.tags) {
        if (text.starts_with(kRegionPrefix)) {
            r.region = text.substr(kRegionPrefix.size());
            break;
        }
    }
    r.hardware = hardware_summary(a.capabilities);
    r.owner_cert_summary = owner;
    if (a.reflex_addr) r.reflex_addr = record_addr(*a.reflex_addr);
    r.allowed_nodes = a.allowed_nodes;
    r.allowed_subnets = a.allowed_subnets;
    r.allowed_groups = a.allowed_groups;
    r.metadata = a.capabilities.metadata;
    e.signature.assign(64, 0);
    return e;
}

Result<folds::FoldApplyOutcome, folds::FoldError> ingest_announcement(const folds::CapabilityFold& fold,
                                                                      const CapabilityAnnouncement& announcement,
                                                                      std::optional<uint64_t> owner) {
    return folds::CapabilityIndex::upsert(fold, entry_from_announcement(announcement, owner));
}

std::array<uint8_t, ExpiryKey::kSize> ExpiryKey::bytes() const {
    std::array<uint8_t, kSize> out{};
    out[0] = kind;
    std::memcpy(out.data() + 1, first.data(), 32);
    std::memcpy(out.data() + 33, second.data(), 32);
    std::memcpy(out.data() + 65, last.data(), 32);
    return out;
}

bool ExpiryKeyLess::operator()(const ExpiryKey& a, const ExpiryKey& b) const noexcept {
    if (a.kind != b.kind) return a.kind < b.kind;
    if (a.kind != 0) {
        if (int c = std::memcmp(a.first.data(), b.first.data(), 32); c != 0) return c < 0;
        if (int c = std::memcmp(a.second.data(), b.second.data(), 32); c != 0) return c < 0;
    }
    return std::memcmp(a.last.data(), b.last.data(), 32) < 0;
}

}  // namespace qel::zere::capability
