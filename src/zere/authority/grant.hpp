#pragma once
// Organisation grants: the provider grant with which an issuing organisation lets a grantee
// organisation use one capability of its providers, and the dispatcher grant with which an
// organisation lets one of its members dispatch calls. Both are fixed-layout records signed by the
// organisation key over a domain text followed by the record up to the signature.
//
// ProviderGrant, 318 bytes (integers little-endian):
//   0   32  grant_id         all zero is reserved for the owner audience and refused
//   32  32  issuer_org       signs the grant
//   64  32  grantee_org
//   96  32  capability_id    org_capability_id of the granted tag's text
//   128 4   rights           bit 0 DISCOVER, bit 1 INVOKE; only 1..3
//   132 1   target kind      1 one provider node, 2 every node owned by an organisation
//   133 32  target           the node's entity id, or the owning organisation
//   165 1   binding present  0 or 1
//   166 32  binding audience id   (zero when absent)
//   198 32  binding commitment    audience_commitment of the secret (zero when absent)
//   230 8   not_before
//   238 8   not_after
//   246 8   grant_data       signed and carried unchanged
//   254 64  signature        over "qel-org-capability-grant-v1" || bytes 0..253 (281 bytes)
//
// DispatcherGrant, 185 bytes:
//   0   32  org              signs the grant
//   32  32  member           the entity allowed to dispatch
//   64  1   scope            1 one capability, 2 any capability
//   65  32  capability_id    zero for scope 2
//   97  8   not_before
//   105 8   not_after
//   113 8   aux              signed and carried unchanged
//   121 64  signature        over "qel-org-dispatcher-grant-v1" || bytes 0..120 (148 bytes)

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "zere/authority/org_cert.hpp"

namespace qel::zere::org {

using authority::Id32;
using authority::OrgCertError;
using Sig64 = std::array<uint8_t, 64>;

inline constexpr uint64_t kMaxGrantWindowSecs = 2'592'000;  // 30 days

// The 32-byte capability id of a tag text (BLAKE3 key derivation under "qel-org-capability-v1").
Id32 org_capability_id(std::string_view tag_text) noexcept;
// The capability id of a served service: that of its tag "qrpc:<name>".
Id32 service_capability_id(std::string_view service_name);
// The commitment a grant's discovery binding carries for an audience secret (BLAKE3 key derivation
// under "qel-org-audience-commit-v1").
Id32 audience_commitment(std::span<const uint8_t, 32> secret) noexcept;

inline constexpr std::string_view kProviderGrantDomain = "qel-org-capability-grant-v1";
inline constexpr size_t kProviderGrantLen = 318;
inline constexpr size_t kProviderGrantSignedLen = 254;
inline constexpr uint32_t kRightDiscover = 1;
inline constexpr uint32_t kRightInvoke = 2;

enum class GrantTargetKind : uint8_t { Node = 1, AnyNodeOwnedBy = 2 };

struct DiscoveryBinding {
    Id32 audience_id{};
    Id32 commitment{};
    friend bool operator==(const DiscoveryBinding&, const DiscoveryBinding&) = default;
};

struct ProviderGrant {
    Id32 grant_id{};
    Id32 issuer_org{};
    Id32 grantee_org{};
    Id32 capability_id{};
    uint32_t rights = 0;
    GrantTargetKind target_kind = GrantTargetKind::Node;
    Id32 target{};
    std::optional<DiscoveryBinding> binding;
    uint64_t not_before = 0;
    uint64_t not_after = 0;
    uint64_t grant_data = 0;
    Sig64 signature{};

    // Structural decoding, first failure wins: length, zero grant id, empty rights, unknown rights,
    // target kind, binding flag and zero absent binding, DISCOVER <=> binding, AnyNodeOwnedBy target
    // is the issuer. No signature or time is checked.
    static Result<ProviderGrant, OrgCertError> from_bytes(std::span<const uint8_t> bytes);
    std::array<uint8_t, kProviderGrantLen> to_bytes() const;
    // The 281 bytes the issuer signs.
    std::array<uint8_t, kProviderGrantDomain.size() + kProviderGrantSignedLen> signing_bytes() const;

    // Window, structure, issuer key and signature; 255 when valid, else an OrgCertError code.
    uint8_t check() const;
    // Skew above 300 (6), check(), now before not_before - skew (7), now at or after
    // not_after + skew (8); 255 when valid. Bounds saturate.
    uint8_t check_at(uint64_t now_secs, uint64_t skew_secs) const;

    bool has_right(uint32_t right) const noexcept { return (rights & right) != 0; }

    friend bool operator==(const ProviderGrant&, const ProviderGrant&) = default;
};

inline constexpr std::string_view kDispatcherGrantDomain = "qel-org-dispatcher-grant-v1";
inline constexpr size_t kDispatcherGrantLen = 185;
inline constexpr size_t kDispatcherGrantSignedLen = 121;

enum class DispatcherScope : uint8_t { Capability = 1, Any = 2 };

struct DispatcherGrant {
    Id32 org{};
    Id32 member{};
    DispatcherScope scope = DispatcherScope::Any;
    Id32 capability_id{};  // zero for Any
    uint64_t not_before = 0;
    uint64_t not_after = 0;
    uint64_t aux = 0;
    Sig64 signature{};

    // Exactly 185 bytes, scope 1 or 2, a zero capability field for scope 2; else InvalidWireFormat.
    static Result<DispatcherGrant, OrgCertError> from_bytes(std::span<const uint8_t> bytes);
    std::array<uint8_t, kDispatcherGrantLen> to_bytes() const;
    // The 148 bytes the organisation signs.
    std::array<uint8_t, kDispatcherGrantDomain.size() + kDispatcherGrantSignedLen> signing_bytes() const;

    // Window reversed (5), window above 30 days (4), org key (1), signature (2); 255 when valid.
    uint8_t verify() const;
    uint8_t check() const { return verify(); }
    // Skew above 300 (6), verify(), not yet valid (7), expired (8); 255 when valid.
    uint8_t check_at(uint64_t now_secs, uint64_t skew_secs) const;

    friend bool operator==(const DispatcherGrant&, const DispatcherGrant&) = default;
};

// The time rule shared by the organisation records: 7 when now < not_before - skew (floored at 0),
// 8 when now >= not_after + skew (saturating), else 255.
uint8_t org_time_check(uint64_t not_before, uint64_t not_after, uint64_t now_secs, uint64_t skew_secs) noexcept;

}  // namespace qel::zere::org
