#include "zere/authority/org_cert.hpp"

#include "base/le_bytes.hpp"
#include "zere/identity/entity_keypair.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>

namespace qel::zere::authority {

std::string org_cert_error_message(uint8_t code) {
    switch (code) {
        case 0: return "invalid wire format";
        case 1: return "invalid org public key";
        case 2: return "invalid signature";
        case 3: return "certificate TTL is zero";
        case 4: return "certificate validity window exceeds MAX_ORG_CERT_TTL_SECS";
        case 5: return "certificate validity window is zero or reversed (not_after <= not_before)";
        case 6: return "clock-skew tolerance exceeds MAX_TOKEN_CLOCK_SKEW_SECS";
        case 7: return "certificate not yet valid";
        case 8: return "certificate expired";
        case 9: return "revocation bundle exceeds MAX_REVOCATION_FLOORS_PER_BUNDLE";
        case 10: return "revocation bundle floors are not in canonical order";
        case 11: return "grant_id zero is reserved (owner-audience sentinel)";
        case 12: return "grant violates rights \u2287 DISCOVER \u21d4 discovery binding present";
        case 13: return "grant rights carry unknown bits";
        case 14: return "grant rights are empty";
        case 15: return "grant AnyNodeOwnedBy target org is not the issuer org (permanently unusable)";
        default: return fmt::format("unknown organisation certificate error {}", code);
    }
}

namespace {

uint64_t le64(const uint8_t* p) { return le::get64(p); }
uint32_t le32(const uint8_t* p) { return le::get32(p); }
void put64(uint8_t* p, uint64_t v) { le::put64(p, v); }
void put32(uint8_t* p, uint32_t v) { le::put32(p, v); }

}  // namespace

Result<OwnerCert, OrgCertError> OwnerCert::from_bytes(std::span<const uint8_t> b) {
    if (b.size() != kOwnerCertLen) return std::unexpected(OrgCertError::InvalidWireFormat);
    OwnerCert c;
    std::memcpy(c.org.data(), b.data(), 32);
    std::memcpy(c.member.data(), b.data() + 32, 32);
    c.not_before = le64(b.data() + 64);
    c.not_after = le64(b.data() + 72);
    c.generation = le32(b.data() + 80);
    c.extra = le64(b.data() + 84);
    std::memcpy(c.signature.data(), b.data() + 92, 64);
    return c;
}

std::array<uint8_t, kOwnerCertLen> OwnerCert::to_bytes() const {
    std::array<uint8_t, kOwnerCertLen> out{};
    std::memcpy(out.data(), org.data(), 32);
    std::memcpy(out.data() + 32, member.data(), 32);
    put64(out.data() + 64, not_before);
    put64(out.data() + 72, not_after);
    put32(out.data() + 80, generation);
    put64(out.data() + 84, extra);
    std::memcpy(out.data() + 92, signature.data(), 64);
    return out;
}

std::array<uint8_t, kOwnerCertDomain.size() + kOwnerCertSignedLen> OwnerCert::signed_bytes() const {
    std::array<uint8_t, kOwnerCertDomain.size() + kOwnerCertSignedLen> out{};
    std::memcpy(out.data(), kOwnerCertDomain.data(), kOwnerCertDomain.size());
    const auto wire = to_bytes();
    std::memcpy(out.data() + kOwnerCertDomain.size(), wire.data(), kOwnerCertSignedLen);
    return out;
}

uint8_t OwnerCert::check_at(uint64_t now, uint64_t skew) const {
    if (not_before >= not_after) return uint8_t(OrgCertError::WindowReversed);
    if (not_after - not_before > MAX_ORG_CERT_TTL_SECS) return uint8_t(OrgCertError::WindowTooLong);
    return check_at(now, skew, is_valid_ed25519_point(std::span<const uint8_t, 32>(org)));
}

uint8_t OwnerCert::check_at(uint64_t now, uint64_t skew, bool org_key_valid) const {
    if (not_before >= not_after) return uint8_t(OrgCertError::WindowReversed);
    if (not_after - not_before > MAX_ORG_CERT_TTL_SECS) return uint8_t(OrgCertError::WindowTooLong);
    if (!org_key_valid) return uint8_t(OrgCertError::InvalidOrgKey);
    const auto msg = signed_bytes();
    if (!verify_ed25519(std::span<const uint8_t, 32>(org), msg, signature))
        return uint8_t(OrgCertError::InvalidSignature);
    if (skew > MAX_TOKEN_CLOCK_SKEW_SECS) return uint8_t(OrgCertError::SkewTooLarge);
    const uint64_t earliest = not_before > skew ? not_before - skew : 0;
    const uint64_t latest = not_after > std::numeric_limits<uint64_t>::max() - skew
                                ? std::numeric_limits<uint64_t>::max()
                                : not_after + skew;
    if (now < earliest) return uint8_t(OrgCertError::NotYetValid);
    if (now >= latest) return uint8_t(OrgCertError::Expired);
    return kOrgCertValid;
}

}  // namespace qel::zere::authority
