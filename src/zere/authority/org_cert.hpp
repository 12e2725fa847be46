#pragma once
// Organisation certificate checks: the one-byte result codes shared by owner certificates, provider
// grants and revocation bundles, and the 156-byte owner certificate an organisation issues to the
// node it adopts.
//
// OwnerCert layout (integers little-endian):
//   0   32  org          the issuing organisation's ed25519 public key
//   32  32  member       the entity id of the node the certificate names
//   64  8   not_before   seconds since the Unix epoch
//   72  8   not_after    seconds since the Unix epoch
//   80  4   generation   compared with the revocation floor of (org, member)
//   84  8   extra        covered by the signature, carried and re-emitted unchanged
//   92  64  signature    ed25519 by org over "qel-org-cert-v1" || bytes 0..91

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qel::zere::authority {

using Id32 = std::array<uint8_t, 32>;

// The largest clock-skew tolerance any check accepts, and the longest certificate validity window.
inline constexpr uint64_t MAX_TOKEN_CLOCK_SKEW_SECS = 300;
inline constexpr uint64_t MAX_ORG_CERT_TTL_SECS = 63'072'000;

// Result codes of the organisation checks; the checking routines return kOrgCertValid (255) for a
// valid record, never as an error.
enum class OrgCertError : uint8_t {
    InvalidWireFormat = 0,
    InvalidOrgKey = 1,
    InvalidSignature = 2,
    TtlZero = 3,
    WindowTooLong = 4,
    WindowReversed = 5,
    SkewTooLarge = 6,
    NotYetValid = 7,
    Expired = 8,
    BundleTooLarge = 9,
    BundleNotCanonical = 10,
    GrantIdZero = 11,
    GrantBindingMismatch = 12,
    GrantUnknownRights = 13,
    GrantRightsEmpty = 14,
    GrantTargetNotIssuer = 15,
};
inline constexpr uint8_t kOrgCertValid = 255;

// The message of a code (no placeholders); an unknown code renders as "unknown organisation
// certificate error {code}".
std::string org_cert_error_message(uint8_t code);
inline std::string to_string(OrgCertError e) { return org_cert_error_message(static_cast<uint8_t>(e)); }

inline constexpr std::string_view kOwnerCertDomain = "qel-org-cert-v1";
inline constexpr size_t kOwnerCertLen = 156;
inline constexpr size_t kOwnerCertSignedLen = 92;

struct OwnerCert {
    Id32 org{};
    Id32 member{};
    uint64_t not_before = 0;
    uint64_t not_after = 0;
    uint32_t generation = 0;
    uint64_t extra = 0;
    std::array<uint8_t, 64> signature{};

    // Exactly 156 bytes, else InvalidWireFormat.
    static Result<OwnerCert, OrgCertError> from_bytes(std::span<const uint8_t> bytes);
    std::array<uint8_t, kOwnerCertLen> to_bytes() const;
    // "qel-org-cert-v1" followed by bytes 0..91: the 107 bytes the org key signs.
    std::array<uint8_t, kOwnerCertDomain.size() + kOwnerCertSignedLen> signed_bytes() const;

    // The certificate's checks at `now_secs` with `skew_secs` tolerance, in this order: window
    // reversed (5), window longer than two years (4), org key (1), signature (2), skew above 300
    // (6), not yet valid (7), expired (8); 255 when valid.
    uint8_t check_at(uint64_t now_secs, uint64_t skew_secs) const;
    // The same checks in the same order, with the org key's point check answered by `org_key_valid`:
    // for a caller that checks many certificates of few organisations and keeps the (pure) result of
    // is_valid_ed25519_point for their keys rather than computing it again for each.
    uint8_t check_at(uint64_t now_secs, uint64_t skew_secs, bool org_key_valid) const;

    friend bool operator==(const OwnerCert&, const OwnerCert&) = default;
};

// The owner an announcement's certificate proved: the member, its organisation and the certificate's
// generation.
struct VerifiedOwner {
    Id32 member{};
    Id32 org{};
    uint32_t generation = 0;
    friend bool operator==(const VerifiedOwner&, const VerifiedOwner&) = default;
};

}  // namespace qel::zere::authority
