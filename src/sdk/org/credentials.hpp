#pragma once
// Organisation credentials of a member node: its membership certificate, the dispatcher grant that
// lets it dispatch calls, the capability grants other organisations issued to its organisation and
// the audience secrets of those grants. A set is validated once, offline (OrgCredentials::create,
// from_wire), and consumed by one OrgClient::bind (client.hpp); every call re-checks the membership
// and the dispatcher grant against the clock (check_current).
//
// Errors are values with fixed texts (OrgCredentialsError, OrgCallError): they reach Python callers,
// which classify them by the "org:<domain>:<kind>" prefix the bindings put before the text.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "zere/authority/grant.hpp"
#include "zere/authority/org_cert.hpp"
#include "zere/org/audience.hpp"
#include "zere/rpc/serve_loop/org_admission.hpp"
#include "zere/rpc_wire/error.hpp"

namespace qel::sdk::org {

using zere::authority::Id32;
using zere::authority::OwnerCert;
using zere::org::AudienceSecret;
using zere::org::DispatcherGrant;
using zere::org::ProviderGrant;

// The longest clock-skew tolerance a call accepts.
inline constexpr uint64_t kMaxSkewSecs = 300;

// "OrgId(0123456789abcdef...)", "EntityId(0123456789abcdef...)": the first 8 bytes in hex.
std::string short_org(const Id32& id);
std::string short_entity(const Id32& id);
// The first 8 bytes as 16 lower-case hex digits followed by "...".
std::string short_hex(const Id32& id);

struct OrgCredentialsError {
    // Numbered as the bindings number them.
    enum class Kind : uint8_t {
        NoDurableIdentity = 0,
        NoNodeAuthority = 1,
        OwnerOrgMismatch = 2,
        IdentityMismatch = 3,
        SignatureInvalid = 4,
        DispatcherMemberMismatch = 5,
        OrgMismatch = 6,
        GrantNotForActingOrg = 7,
        DuplicateGrant = 8,
        UnmatchedAudienceSecret = 9,
        GrantNotInstallable = 10,
        AudienceSecretRefused = 11,
        NotCurrentlyValid = 12,
        DispatcherScope = 13,
        NoGrantForProvider = 14,
        AmbiguousGrants = 15,
    };
    Kind kind = Kind::SignatureInvalid;
    std::string what;          // SignatureInvalid, NotCurrentlyValid: the object named
    uint8_t reason = 0;        // an OrgCertError code, or an audience install refusal code
    Id32 subject_id{};         // the id the refusal is about (org, entity, grant or capability)
    Id32 other_id{};           // the id it disagrees with, where the text names two
    std::string path;          // AudienceSecretRefused
    std::string detail;        // AudienceSecretRefused: the reader's text
    std::vector<Id32> grants;  // AmbiguousGrants

    // The kind as the bindings name it ("signature_invalid", ...).
    std::string_view kind_name() const noexcept;
    std::string to_string() const;
    friend bool operator==(const OrgCredentialsError&, const OrgCredentialsError&) = default;

    static OrgCredentialsError signature_invalid(std::string what, uint8_t reason) {
        OrgCredentialsError e{Kind::SignatureInvalid};
        e.what = std::move(what);
        e.reason = reason;
        return e;
    }
    static OrgCredentialsError not_currently_valid(std::string what, uint8_t reason) {
        OrgCredentialsError e{Kind::NotCurrentlyValid};
        e.what = std::move(what);
        e.reason = reason;
        return e;
    }
    static OrgCredentialsError of(Kind kind, const Id32& a = {}, const Id32& b = {}) {
        OrgCredentialsError e{kind};
        e.subject_id = a;
        e.other_id = b;
        return e;
    }
};

// A validated credential set. Key material: the audience secrets are wiped when they go.
struct OrgCredentials {
    OwnerCert membership;
    DispatcherGrant dispatcher;
    std::vector<ProviderGrant> grants;
    std::vector<AudienceSecret> audience_secrets;

    // Checks, first failure wins: membership window and signature (what "membership"); dispatcher
    // grant; dispatcher member and org against the membership; each grant's check and grantee org;
    // duplicate grant ids; every audience secret matching a held grant. Reads no clock.
    static Result<OrgCredentials, OrgCredentialsError> create(OwnerCert membership, DispatcherGrant dispatcher,
                                                              std::vector<ProviderGrant> grants,
                                                              std::vector<AudienceSecret> audience_secrets);
    // From the external forms: the 156-byte membership, the 185-byte dispatcher grant, the 318-byte
    // grants and the paths of the 97-byte audience secret files (read in order; a refused file ends
    // it, and the secrets already read are wiped), then create().
    static Result<OrgCredentials, OrgCredentialsError> from_wire(std::span<const uint8_t> membership,
                                                                 std::span<const uint8_t> dispatcher,
                                                                 const std::vector<std::vector<uint8_t>>& grants,
                                                                 const std::vector<std::string>& audience_secret_paths);
};

// The membership's own window and signature, no clock: 5, 4, 1, 2, or 255 when valid.
uint8_t membership_structure_check(const OwnerCert& cert);

// The membership and the dispatcher grant against `now_secs` with `skew_secs` (above 300: 6 for
// the membership); NotCurrentlyValid naming the failing record.
Result<void, OrgCredentialsError> check_current(const OwnerCert& membership, const DispatcherGrant& dispatcher,
                                                uint64_t skew_secs, uint64_t now_secs);

// ---- the errors of a call -----------------------------------------------------------------------------

struct OrgDiscoveryError {
    enum class Kind : uint8_t { NoAuthorizedProvider = 0, NoDirectSession = 1 };
    Kind kind = Kind::NoAuthorizedProvider;
    Id32 id{};           // the capability id, or the entity of the first candidate
    uint64_t count = 0;  // discovered providers (NoAuthorizedProvider)

    std::string_view kind_name() const noexcept;  // "no_authorized_provider", "provider_not_direct"
    std::string to_string() const;
    friend bool operator==(const OrgDiscoveryError&, const OrgDiscoveryError&) = default;
};

using AdmissionBucket = zere::rpc::serve::AdmissionBucket;
// "Denied", "NotSupported", "Unavailable" and their snake-case kind names.
std::string_view bucket_name(AdmissionBucket bucket) noexcept;
std::string_view bucket_kind(AdmissionBucket bucket) noexcept;

struct OrgCallError {
    enum class Domain : uint8_t { Credentials, Discovery, AdmissionDenied, Rpc };
    Domain domain = Domain::Credentials;
    OrgCredentialsError credentials;
    OrgDiscoveryError discovery;
    AdmissionBucket bucket = AdmissionBucket::Denied;
    zere::rpc::RpcError rpc;

    static OrgCallError of(OrgCredentialsError e) {
        OrgCallError c;
        c.domain = Domain::Credentials;
        c.credentials = std::move(e);
        return c;
    }
    static OrgCallError of(OrgDiscoveryError e) {
        OrgCallError c;
        c.domain = Domain::Discovery;
        c.discovery = e;
        return c;
    }
    static OrgCallError denied(AdmissionBucket b) {
        OrgCallError c;
        c.domain = Domain::AdmissionDenied;
        c.bucket = b;
        return c;
    }
    static OrgCallError of(zere::rpc::RpcError e) {
        OrgCallError c;
        c.domain = Domain::Rpc;
        c.rpc = std::move(e);
        return c;
    }

    // "credentials", "discovery", "admission_denied", "rpc".
    std::string_view domain_name() const noexcept;
    // The kind within the domain ("no_route", "codec_decode", ...).
    std::string kind_name() const;
    // "org credentials: ...", "org discovery: ...", "org admission denied by provider: Denied", "rpc: ...".
    std::string to_string() const;
};

}  // namespace qel::sdk::org
