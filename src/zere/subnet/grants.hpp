#pragma once
// Subnet grants, issuer grants, gateway credential artifacts and named exports.
//
// Subnet grant, 198 bytes (a 134-byte body and a 64-byte ed25519 signature), integers little-endian:
//
//     0   1  version (1)
//     1  32  authority id
//    33   4  subnet (SubnetId)
//    37   4  topology epoch
//    41  32  issuer key (signed the grant)
//    73  32  subject key (the key the grant is for)
//   105   1  rights (bit set; 1 to 7 are meaningful)
//   106   4  generation u32 (below the floor of (authority, epoch, subnet): revoked)
//   110   8  not_before, seconds since the Unix epoch
//   118   8  not_after
//   126   8  grant data u64 (covered by the signature)
//   134  64  signature over "qel.subnet.grant.v1" + the body (153 bytes)
//
// Issuer grant, 158 bytes (94-byte body, signature by one root key of the authority), delegating grant
// signing to an issuer key within a scope:
//
//     0   1  version (1)
//     1  32  authority id
//    33   4  scope subnet (0: the whole authority)
//    37   4  topology epoch
//    41  32  delegated issuer key
//    73   1  rights (the grants it covers carry no right it lacks)
//    74   4  generation u32 (against the floor of (authority, epoch, scope subnet))
//    78   8  not_before
//    86   8  not_after
//    94  64  signature over "qel.subnet.issuer-grant.v1" + the body (120 bytes)
//
// Gateway credential artifact: tag 1 then a subnet grant signed by a root key (199 bytes), or tag 2
// then an issuer grant and a subnet grant signed by its delegated key (357 bytes). Its id is the keyed
// BLAKE2s-256 of the artifact bytes (tag included) under the key "qel.subnet.credset.v1".

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "zere/node/config.hpp"
#include "zere/subnet/control.hpp"
#include "zere/subnet/errors.hpp"
#include "zere/subnet/id.hpp"

namespace qel::zere::subnet {

inline constexpr size_t kSubnetGrantLen = 198;
inline constexpr size_t kSubnetGrantBodyLen = 134;
inline constexpr size_t kIssuerGrantLen = 158;
inline constexpr size_t kIssuerGrantBodyLen = 94;
inline constexpr size_t kDirectArtifactLen = 1 + kSubnetGrantLen;                       // 199
inline constexpr size_t kDelegatedArtifactLen = 1 + kIssuerGrantLen + kSubnetGrantLen;  // 357
// The widest window any subnet grant may have, whatever its authority allows: 30 days.
inline constexpr uint64_t kMaxSubnetGrantLifetimeSecs = 2'592'000;

struct SubnetGrant {
    uint8_t version = 1;
    AuthorityId authority{};
    SubnetId subnet;
    uint32_t topology_epoch = 0;
    PublicKey issuer{};
    PublicKey subject{};
    uint8_t rights = 0;
    uint32_t generation = 0;
    uint64_t not_before = 0;
    uint64_t not_after = 0;
    uint64_t grant_data = 0;
    FactSignature signature{};

    // Exactly 198 bytes, else invalid_format. Fields are taken as they stand; their meaning is judged
    // by `verify` and by the credential checks.
    static Result<SubnetGrant, SubnetError> from_bytes(std::span<const uint8_t> bytes);
    std::vector<uint8_t> to_bytes() const;
    // "qel.subnet.grant.v1" followed by the body: 153 bytes.
    std::vector<uint8_t> signed_bytes() const;

    // The grant's own consistency and signature, in this order: not_before < not_after
    // (invalid_validity_window), a window of at most 30 days (lifetime_too_wide), the issuer key's
    // signature over the signed bytes (invalid_signature). Authority, subject, scope, epoch, rights,
    // floors and the clock are the credential checks' business.
    Result<void, SubnetError> verify() const;

    friend bool operator==(const SubnetGrant&, const SubnetGrant&) = default;
};

struct IssuerGrant {
    uint8_t version = 1;
    AuthorityId authority{};
    SubnetId scope_subnet;
    uint32_t topology_epoch = 0;
    PublicKey delegated_issuer{};
    uint8_t rights = 0;
    uint32_t generation = 0;
    uint64_t not_before = 0;
    uint64_t not_after = 0;
    FactSignature signature{};

    // Exactly 158 bytes, else invalid_format.
    static Result<IssuerGrant, SubnetError> from_bytes(std::span<const uint8_t> bytes);
    std::vector<uint8_t> to_bytes() const;
    // "qel.subnet.issuer-grant.v1" followed by the body: 120 bytes.
    std::vector<uint8_t> signed_bytes() const;

    friend bool operator==(const IssuerGrant&, const IssuerGrant&) = default;
};

// One element of a gateway credential set: a grant signed by a root key, or one signed by the key an
// issuer grant delegated to.
struct CredentialArtifact {
    std::optional<IssuerGrant> issuer_grant;  // present for tag 2
    SubnetGrant grant;

    // Tag 1 and 199 bytes or tag 2 and 357 bytes; anything else invalid_format.
    static Result<CredentialArtifact, SubnetError> from_bytes(std::span<const uint8_t> bytes);
    std::vector<uint8_t> to_bytes() const;

    friend bool operator==(const CredentialArtifact&, const CredentialArtifact&) = default;
};

// The id of an installed credential set: keyed BLAKE2s-256 of the artifact's wire form.
struct SubnetCredentialSet {
    static std::array<uint8_t, 32> digest(const CredentialArtifact& artifact);
};

// The configuration form of a named export (JSON members and Python keys of the same names).
struct SubnetPathDto {
    std::vector<uint8_t> levels;
};
struct SubnetRefDto {
    std::string authority_hex;
    SubnetPathDto path;
};
struct SubnetExportBindingDto {
    SubnetRefDto subnet;
    uint32_t topology_epoch = 0;
};
struct SubnetNamedExportDto {
    std::string name;
    std::string access;
    SubnetExportBindingDto binding;
};

// A validated export: the node's export record.
using SubnetNamedExport = node::SubnetExport;
using SubnetExportAccess = node::SubnetExportAccess;

// Converts one configured export, first failing check first: access "same_org" or "sameOrg" (SameOrg)
// or "granted" (Granted), else invalid_access; the authority as exactly 64 hexadecimal digits of
// either case, else invalid_id_hex; at most four path levels, else path_too_deep. The name (judged
// by node construction) and the topology epoch are copied.
Result<SubnetNamedExport, SubnetError> subnet_named_export_try_from(const SubnetNamedExportDto& dto);

}  // namespace qel::zere::subnet
