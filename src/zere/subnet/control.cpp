#include "zere/subnet/control.hpp"

#include <algorithm>
#include <string>

#include "base/le_bytes.hpp"
#include "base/saturating.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::zere::subnet {

namespace {

using Kind = SubnetError::Kind;

constexpr std::string_view kDescriptorTag = "qel.subnet.descriptor.v1";
constexpr std::string_view kGatewayTag = "qel.subnet.gateway-ad.v1";
constexpr std::string_view kExportPolicyTag = "qel.subnet.export-policy.v1";
constexpr std::string_view kFloorTag = "qel.subnet.floor.v1";

std::string_view domain_tag(ControlFactKind kind) noexcept {
    switch (kind) {
        case ControlFactKind::Descriptor: return kDescriptorTag;
        case ControlFactKind::GatewayAdvertisement: return kGatewayTag;
        case ControlFactKind::ExportPolicy: return kExportPolicyTag;
        case ControlFactKind::RevocationFloor: return kFloorTag;
    }
    return {};
}

FactHeader read_header(std::span<const uint8_t> b) noexcept {
    FactHeader h;
    h.authority = le::take<32>(b, 2);
    h.subnet = SubnetId(le::get<uint32_t>(b, 34));
    h.topology_epoch = le::get<uint32_t>(b, 38);
    h.issuer = le::take<32>(b, 42);
    return h;
}

void write_header(std::vector<uint8_t>& out, ControlFactKind kind, const FactHeader& h) {
    out.push_back(static_cast<uint8_t>(kind));
    out.push_back(1);
    le::put(out, h.authority);
    le::put(out, h.subnet.value());
    le::put(out, h.topology_epoch);
    le::put(out, h.issuer);
}

// The wire form without the signature.
std::vector<uint8_t> encode_body(const ControlFact& fact) {
    std::vector<uint8_t> out;
    out.reserve(kExportPolicyBaseLen + 8 * kMaxExportPolicyEntries);
    write_header(out, kind_of(fact), header_of(fact));
    std::visit(
        [&](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, SubnetDescriptor>) {
            le::put(out, f.sequence);
            le::put(out, f.data);
        } else if constexpr (std::is_same_v<T, GatewayAdvertisement>) {
            le::put(out, f.data);
            le::put(out, f.sequence);
            le::put(out, f.not_before);
            le::put(out, f.not_after);
        } else if constexpr (std::is_same_v<T, ExportPolicy>) {
            const size_t n = std::min(f.entries.size(), kMaxExportPolicyEntries);
            out.push_back(static_cast<uint8_t>(n));
            for (size_t i = 0; i < n; ++i) le::put(out, f.entries[i]);
            le::put(out, f.sequence);
            le::put(out, f.not_before);
            le::put(out, f.not_after);
        } else {
            le::put(out, f.floor);
            le::put(out, f.sequence);
            le::put(out, f.signer_data);
        }
        },
        fact);
    return out;
}

const FactSignature& signature_of(const ControlFact& fact) noexcept {
    return std::visit([](const auto& f) -> const FactSignature& { return f.signature; }, fact);
}

// Stores `value` under `key` when the key is new (room permitting) or when `replaces(stored)` holds.
// One shard write lock, nothing else taken under it but the table's room counters.
template <class V, class Replaces>
bool store(FactTable<V>& table, size_t authority_index, const SubnetScopeKey& key, V value, Replaces&& replaces) {
    return table.map().with_entry_locked(key, [&](V* found, auto insert) {
        if (!found) {
            if (!table.reserve(authority_index)) return false;
            insert(std::move(value));
            return true;
        }
        if (!replaces(*found)) return false;
        *found = std::move(value);
        return true;
    });
}

bool window_open(uint64_t now, uint64_t not_before, uint64_t not_after, Kind& why) noexcept {
    const uint64_t opens = not_before < kFactSkewSecs ? 0 : not_before - kFactSkewSecs;
    if (now < opens) {
        why = Kind::NotYetValid;
        return false;
    }
    if (now >= saturating_add(not_after, kFactSkewSecs)) {
        why = Kind::Expired;
        return false;
    }
    return true;
}

}  // namespace

std::string_view control_fact_kind_name(ControlFactKind kind) noexcept {
    switch (kind) {
        case ControlFactKind::Descriptor: return "descriptor";
        case ControlFactKind::GatewayAdvertisement: return "gateway_advertisement";
        case ControlFactKind::ExportPolicy: return "export_policy";
        case ControlFactKind::RevocationFloor: return "revocation_floor";
    }
    return "descriptor";
}

ControlFactKind kind_of(const ControlFact& fact) noexcept { return static_cast<ControlFactKind>(fact.index() + 1); }

const FactHeader& header_of(const ControlFact& fact) noexcept {
    return std::visit([](const auto& f) -> const FactHeader& { return f.header; }, fact);
}

Result<ControlFact, SubnetError> decode_control_fact(std::span<const uint8_t> b) {
    if (b.size() < 2 || b[0] < 1 || b[0] > 4 || b[1] != 1) return subnet_error(Kind::InvalidFormat);
    switch (static_cast<ControlFactKind>(b[0])) {
        case ControlFactKind::Descriptor: {
            if (b.size() != kDescriptorLen) return subnet_error(Kind::InvalidFormat);
            SubnetDescriptor f;
            f.header = read_header(b);
            f.sequence = le::get<uint64_t>(b, 74);
            f.data = le::take<8>(b, 82);
            f.signature = le::take<64>(b, 90);
            return f;
        }
        case ControlFactKind::GatewayAdvertisement: {
            if (b.size() != kGatewayAdvertisementLen) return subnet_error(Kind::InvalidFormat);
            GatewayAdvertisement f;
            f.header = read_header(b);
            f.data = le::take<40>(b, 74);
            f.sequence = le::get<uint64_t>(b, 114);
            f.not_before = le::get<uint64_t>(b, 122);
            f.not_after = le::get<uint64_t>(b, 130);
            f.signature = le::take<64>(b, 138);
            if (f.not_before >= f.not_after) return subnet_error(Kind::InvalidValidityWindow);
            return f;
        }
        case ControlFactKind::ExportPolicy: {
            if (b.size() < kFactHeaderLen + 1) return subnet_error(Kind::InvalidFormat);
            const size_t n = b[74];
            if (n > kMaxExportPolicyEntries || b.size() != kExportPolicyBaseLen + 8 * n)
                return subnet_error(Kind::InvalidFormat);
            ExportPolicy f;
            f.header = read_header(b);
            f.entries.reserve(n);
            for (size_t i = 0; i < n; ++i) f.entries.push_back(le::get<uint64_t>(b, 75 + 8 * i));
            const size_t at = 75 + 8 * n;
            f.sequence = le::get<uint64_t>(b, at);
            f.not_before = le::get<uint64_t>(b, at + 8);
            f.not_after = le::get<uint64_t>(b, at + 16);
            f.signature = le::take<64>(b, at + 24);
            if (f.not_before >= f.not_after) return subnet_error(Kind::InvalidValidityWindow);
            return f;
        }
        case ControlFactKind::RevocationFloor: {
            if (b.size() != kRevocationFloorLen) return subnet_error(Kind::InvalidFormat);
            RevocationFloor f;
            f.header = read_header(b);
            f.floor = le::get<uint32_t>(b, 74);
            f.sequence = le::get<uint64_t>(b, 78);
            f.signer_data = le::take<8>(b, 86);
            f.signature = le::take<64>(b, 94);
            return f;
        }
    }
    return subnet_error(Kind::InvalidFormat);
}

std::vector<uint8_t> encode_control_fact(const ControlFact& fact) {
    auto out = encode_body(fact);
    le::put(out, signature_of(fact));
    return out;
}

std::vector<uint8_t> control_fact_signed_bytes(const ControlFact& fact) {
    const auto body = encode_body(fact);
    const std::string_view tag = domain_tag(kind_of(fact));
    std::vector<uint8_t> out;
    out.reserve(tag.size() + body.size() - 1);
    out.insert(out.end(), tag.begin(), tag.end());
    out.insert(out.end(), body.begin() + 1, body.end());
    return out;
}

template <class V>
size_t FactTable<V>::KeyHash::operator()(const SubnetScopeKey& k) const noexcept {
    std::array<uint8_t, 40> packed{};
    std::copy(k.authority.begin(), k.authority.end(), packed.begin());
    le::put32(packed.data() + 32, k.topology_epoch);
    le::put32(packed.data() + 36, k.subnet.value());
    return inner(packed);
}

template <class V>
FactTable<V>::FactTable(FactTableLimits limits, size_t authority_count)
    : limits_(limits),
      per_authority_(new std::atomic<size_t>[authority_count == 0 ? 1 : authority_count]),
      authority_count_(authority_count) {
    for (size_t i = 0; i < (authority_count == 0 ? 1 : authority_count); ++i) per_authority_[i].store(0);
}

template <class V>
bool FactTable<V>::reserve(size_t authority_index) noexcept {
    if (count_.fetch_add(1, std::memory_order_acq_rel) >= limits_.max_entries) {
        count_.fetch_sub(1, std::memory_order_acq_rel);
        refused_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (authority_index < authority_count_) {
        auto& mine = per_authority_[authority_index];
        if (mine.fetch_add(1, std::memory_order_acq_rel) >= limits_.max_entries_per_authority) {
            mine.fetch_sub(1, std::memory_order_acq_rel);
            count_.fetch_sub(1, std::memory_order_acq_rel);
            refused_.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
    }
    return true;
}

template class FactTable<SubnetDescriptor>;
template class FactTable<GatewayAdvertisement>;
template class FactTable<ExportPolicy>;
template class FactTable<FloorEntry>;

Result<ControlFactOutcome, SubnetError> SubnetAuth::apply_control_fact(std::span<const uint8_t> bytes,
                                                                       std::span<const SubnetAuthority> authorities,
                                                                       SubnetAuth& auth, SubnetFloors& floors,
                                                                       PeerAttachmentTable& attachments,
                                                                       uint64_t now_secs) {
    // 1. Format and window order.
    auto decoded = decode_control_fact(bytes);
    if (!decoded) return std::unexpected(decoded.error());
    ControlFact& fact = *decoded;
    const ControlFactKind kind = kind_of(fact);
    const FactHeader& h = header_of(fact);

    // 2, 3. The authority, and the issuer among its roots.
    size_t index = authorities.size();
    for (size_t i = 0; i < authorities.size(); ++i)
        if (authorities[i].authority == h.authority) {
            index = i;
            break;
        }
    if (index == authorities.size() || authorities[index].roots.empty()) return subnet_error(Kind::UnknownAuthority);
    const auto& roots = authorities[index].roots;
    if (std::find(roots.begin(), roots.end(), h.issuer) == roots.end()) return subnet_error(Kind::IssuerNotAuthorized);

    // 4. The signature (a key that is not a valid point fails here too).
    if (!verify_ed25519(h.issuer, control_fact_signed_bytes(fact), signature_of(fact)))
        return subnet_error(Kind::InvalidSignature);

    // 5. The window, with tolerance, for the kinds that carry one.
    Kind why = Kind::Expired;
    if (const auto* g = std::get_if<GatewayAdvertisement>(&fact)) {
        if (!window_open(now_secs, g->not_before, g->not_after, why)) return subnet_error(why);
    } else if (const auto* p = std::get_if<ExportPolicy>(&fact)) {
        if (!window_open(now_secs, p->not_before, p->not_after, why)) return subnet_error(why);
    }

    // 6. Apply.
    const SubnetScopeKey key = h.key();
    bool applied = false;
    switch (kind) {
        case ControlFactKind::Descriptor: {
            auto& f = std::get<SubnetDescriptor>(fact);
            const uint64_t seq = f.sequence;
            applied = store(auth.descriptors_, index, key, std::move(f),
                            [&](const SubnetDescriptor& stored) { return stored.sequence < seq; });
            break;
        }
        case ControlFactKind::GatewayAdvertisement: {
            auto& f = std::get<GatewayAdvertisement>(fact);
            const uint64_t seq = f.sequence;
            applied = store(auth.gateways_, index, key, std::move(f),
                            [&](const GatewayAdvertisement& stored) { return stored.sequence < seq; });
            break;
        }
        case ControlFactKind::ExportPolicy: {
            auto& f = std::get<ExportPolicy>(fact);
            const uint64_t seq = f.sequence;
            applied = store(auth.export_policies_, index, key, std::move(f),
                            [&](const ExportPolicy& stored) { return stored.sequence < seq; });
            break;
        }
        case ControlFactKind::RevocationFloor: {
            const auto& f = std::get<RevocationFloor>(fact);
            const FloorEntry next{f.sequence, f.floor};
            applied = floors.floors_.map().with_entry_locked(key, [&](FloorEntry* found, auto insert) {
                if (!found) {
                    if (!floors.floors_.reserve(index)) return false;
                    insert(next);
                    // A first floor of 0 revokes nothing: it is kept, so that the sequence counts from
                    // here, but it evicts no one.
                    return next.floor != 0;
                }
                if (found->sequence < next.sequence && found->floor < next.floor) {
                    *found = next;
                    return true;
                }
                return false;
            });
            if (!applied) break;
            // The epoch rises first, then the attachments made under an older one go. One shard lock at
            // a time: epoch shard, each attachment shard in turn for the scan, one per removal.
            floors.epochs_.update_or_insert(
                h.authority, [] { return uint64_t{0}; }, [](uint64_t& epoch) { epoch = saturating_add(epoch, 1); });
            const uint64_t epoch = floors.revocation_epoch(h.authority);
            const auto stale = [&](const PeerAttachment& a) {
                return a.authority == h.authority && a.revocation_epoch < epoch;
            };
            std::vector<uint64_t> evict;
            attachments.for_each([&](uint64_t node, const PeerAttachment& a) {
                if (stale(a)) evict.push_back(node);
            });
            // Judged again at removal: a peer attached anew since the scan keeps its fresh attachment.
            for (uint64_t node : evict) (void)attachments.erase_if_match(node, stale);
            break;
        }
    }
    return ControlFactOutcome{kind, applied};
}

Result<void, SubnetError> validate_authorities(std::span<const SubnetAuthority> authorities) {
    for (size_t i = 0; i < authorities.size(); ++i) {
        const auto& a = authorities[i];
        for (size_t j = 0; j < i; ++j)
            if (authorities[j].authority == a.authority) return subnet_error(Kind::DuplicateAuthority);
        if (a.roots.empty()) return subnet_error(Kind::EmptyAuthorityRoots);
        for (size_t j = 0; j < a.roots.size(); ++j)
            for (size_t k = 0; k < j; ++k)
                if (a.roots[j] == a.roots[k]) return subnet_error(Kind::DuplicateAuthorityRoot);
        if (a.maximum_grant_lifetime_secs == 0) return subnet_error(Kind::ZeroGrantLifetime);
    }
    return {};
}

}  // namespace qel::zere::subnet
