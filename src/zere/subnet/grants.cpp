#include "zere/subnet/grants.hpp"

#include <string_view>

#include "base/le_bytes.hpp"
#include "crypto/blake2s.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::zere::subnet {

namespace {

using Kind = SubnetError::Kind;

constexpr std::string_view kGrantTag = "qel.subnet.grant.v1";
constexpr std::string_view kIssuerGrantTag = "qel.subnet.issuer-grant.v1";
constexpr std::string_view kCredentialSetKey = "qel.subnet.credset.v1";

constexpr uint8_t kDirectTag = 1;
constexpr uint8_t kDelegatedTag = 2;

std::vector<uint8_t> with_tag(std::string_view tag, std::vector<uint8_t> body_and_signature, size_t body_len) {
    std::vector<uint8_t> out;
    out.reserve(tag.size() + body_len);
    out.insert(out.end(), tag.begin(), tag.end());
    out.insert(out.end(), body_and_signature.begin(), body_and_signature.begin() + static_cast<ptrdiff_t>(body_len));
    return out;
}

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<AuthorityId> authority_of_hex(std::string_view hex) noexcept {
    if (hex.size() != 64) return std::nullopt;
    AuthorityId out{};
    for (size_t i = 0; i < 32; ++i) {
        const int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace

// ---- subnet grants ---------------------------------------------------------------------------------

Result<SubnetGrant, SubnetError> SubnetGrant::from_bytes(std::span<const uint8_t> b) {
    if (b.size() != kSubnetGrantLen) return subnet_error(Kind::InvalidFormat);
    SubnetGrant g;
    g.version = b[0];
    g.authority = le::take<32>(b, 1);
    g.subnet = SubnetId(le::get<uint32_t>(b, 33));
    g.topology_epoch = le::get<uint32_t>(b, 37);
    g.issuer = le::take<32>(b, 41);
    g.subject = le::take<32>(b, 73);
    g.rights = b[105];
    g.generation = le::get<uint32_t>(b, 106);
    g.not_before = le::get<uint64_t>(b, 110);
    g.not_after = le::get<uint64_t>(b, 118);
    g.grant_data = le::get<uint64_t>(b, 126);
    g.signature = le::take<64>(b, 134);
    return g;
}

std::vector<uint8_t> SubnetGrant::to_bytes() const {
    std::vector<uint8_t> out;
    out.reserve(kSubnetGrantLen);
    out.push_back(version);
    le::put(out, authority);
    le::put(out, subnet.value());
    le::put(out, topology_epoch);
    le::put(out, issuer);
    le::put(out, subject);
    out.push_back(rights);
    le::put(out, generation);
    le::put(out, not_before);
    le::put(out, not_after);
    le::put(out, grant_data);
    le::put(out, signature);
    return out;
}

std::vector<uint8_t> SubnetGrant::signed_bytes() const { return with_tag(kGrantTag, to_bytes(), kSubnetGrantBodyLen); }

Result<void, SubnetError> SubnetGrant::verify() const {
    if (not_before >= not_after) return subnet_error(Kind::InvalidValidityWindow);
    if (not_after - not_before > kMaxSubnetGrantLifetimeSecs) return subnet_error(Kind::LifetimeTooWide);
    if (!verify_ed25519(issuer, signed_bytes(), signature)) return subnet_error(Kind::InvalidSignature);
    return {};
}

// ---- issuer grants ---------------------------------------------------------------------------------

Result<IssuerGrant, SubnetError> IssuerGrant::from_bytes(std::span<const uint8_t> b) {
    if (b.size() != kIssuerGrantLen) return subnet_error(Kind::InvalidFormat);
    IssuerGrant g;
    g.version = b[0];
    g.authority = le::take<32>(b, 1);
    g.scope_subnet = SubnetId(le::get<uint32_t>(b, 33));
    g.topology_epoch = le::get<uint32_t>(b, 37);
    g.delegated_issuer = le::take<32>(b, 41);
    g.rights = b[73];
    g.generation = le::get<uint32_t>(b, 74);
    g.not_before = le::get<uint64_t>(b, 78);
    g.not_after = le::get<uint64_t>(b, 86);
    g.signature = le::take<64>(b, 94);
    return g;
}

std::vector<uint8_t> IssuerGrant::to_bytes() const {
    std::vector<uint8_t> out;
    out.reserve(kIssuerGrantLen);
    out.push_back(version);
    le::put(out, authority);
    le::put(out, scope_subnet.value());
    le::put(out, topology_epoch);
    le::put(out, delegated_issuer);
    out.push_back(rights);
    le::put(out, generation);
    le::put(out, not_before);
    le::put(out, not_after);
    le::put(out, signature);
    return out;
}

std::vector<uint8_t> IssuerGrant::signed_bytes() const {
    return with_tag(kIssuerGrantTag, to_bytes(), kIssuerGrantBodyLen);
}

// ---- artifacts -------------------------------------------------------------------------------------

Result<CredentialArtifact, SubnetError> CredentialArtifact::from_bytes(std::span<const uint8_t> b) {
    if (b.empty()) return subnet_error(Kind::InvalidFormat);
    CredentialArtifact a;
    if (b[0] == kDirectTag && b.size() == kDirectArtifactLen) {
        auto g = SubnetGrant::from_bytes(b.subspan(1));
        if (!g) return std::unexpected(g.error());
        a.grant = *g;
        return a;
    }
    if (b[0] == kDelegatedTag && b.size() == kDelegatedArtifactLen) {
        auto issuer = IssuerGrant::from_bytes(b.subspan(1, kIssuerGrantLen));
        if (!issuer) return std::unexpected(issuer.error());
        auto g = SubnetGrant::from_bytes(b.subspan(1 + kIssuerGrantLen));
        if (!g) return std::unexpected(g.error());
        a.issuer_grant = *issuer;
        a.grant = *g;
        return a;
    }
    return subnet_error(Kind::InvalidFormat);
}

std::vector<uint8_t> CredentialArtifact::to_bytes() const {
    std::vector<uint8_t> out;
    out.reserve(kDelegatedArtifactLen);
    out.push_back(issuer_grant ? kDelegatedTag : kDirectTag);
    if (issuer_grant) {
        const auto ig = issuer_grant->to_bytes();
        out.insert(out.end(), ig.begin(), ig.end());
    }
    const auto g = grant.to_bytes();
    out.insert(out.end(), g.begin(), g.end());
    return out;
}

std::array<uint8_t, 32> SubnetCredentialSet::digest(const CredentialArtifact& artifact) {
    return crypto::keyed_blake2s_256(kCredentialSetKey, artifact.to_bytes());
}

// ---- named exports ---------------------------------------------------------------------------------

Result<SubnetNamedExport, SubnetError> subnet_named_export_try_from(const SubnetNamedExportDto& dto) {
    SubnetNamedExport out;
    if (dto.access == "same_org" || dto.access == "sameOrg")
        out.access = SubnetExportAccess::SameOrg;
    else if (dto.access == "granted")
        out.access = SubnetExportAccess::Granted;
    else
        return subnet_error(Kind::InvalidAccess);
    out.name = dto.name;
    const auto authority = authority_of_hex(dto.binding.subnet.authority_hex);
    if (!authority) return subnet_error(Kind::InvalidIdHex);
    out.authority = *authority;
    auto subnet = SubnetId::from_path(dto.binding.subnet.path.levels);
    if (!subnet) return std::unexpected(subnet.error());
    out.subnet = subnet->value();
    out.topology_epoch = dto.binding.topology_epoch;
    return out;
}

}  // namespace qel::zere::subnet
