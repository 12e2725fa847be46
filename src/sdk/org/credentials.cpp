#include "sdk/org/credentials.hpp"

#include <fmt/format.h>

#include "base/hex.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/org/audience_file.hpp"

namespace qel::sdk::org {

namespace {

constexpr uint8_t kValid = zere::authority::kOrgCertValid;
constexpr uint64_t kMaxMembershipWindow = zere::authority::MAX_ORG_CERT_TTL_SECS;

std::string cert_text(uint8_t code) { return zere::authority::org_cert_error_message(code); }

std::string grant_list(const std::vector<Id32>& ids) {
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + hex_encode(ids[i]) + "\"";
    }
    return out + "]";
}

}  // namespace

std::string short_hex(const Id32& id) { return hex_encode(std::span<const uint8_t>(id.data(), 8)) + "..."; }
std::string short_org(const Id32& id) { return "OrgId(" + short_hex(id) + ")"; }
std::string short_entity(const Id32& id) { return "EntityId(" + short_hex(id) + ")"; }

std::string_view OrgCredentialsError::kind_name() const noexcept {
    switch (kind) {
        case Kind::NoDurableIdentity: return "persistent_identity_required";
        case Kind::NoNodeAuthority: return "node_authority_required";
        case Kind::OwnerOrgMismatch: return "node_authority_org_mismatch";
        case Kind::IdentityMismatch: return "member_binding_mismatch";
        case Kind::SignatureInvalid: return "signature_invalid";
        case Kind::DispatcherMemberMismatch: return "dispatcher_binding_mismatch";
        case Kind::OrgMismatch: return "acting_org_mismatch";
        case Kind::GrantNotForActingOrg: return "grant_not_for_acting_org";
        case Kind::DuplicateGrant: return "duplicate_grant";
        case Kind::UnmatchedAudienceSecret: return "audience_secret_mismatch";
        case Kind::GrantNotInstallable: return "audience_install_refused";
        case Kind::AudienceSecretRefused: return "audience_secret_file";
        case Kind::NotCurrentlyValid: return "not_currently_valid";
        case Kind::DispatcherScope: return "dispatcher_scope_excludes_capability";
        case Kind::NoGrantForProvider: return "missing_capability_grant";
        case Kind::AmbiguousGrants: return "ambiguous_capability_grant";
    }
    return "signature_invalid";
}

std::string OrgCredentialsError::to_string() const {
    switch (kind) {
        case Kind::NoDurableIdentity:
            return "the mesh has no configured durable identity — build it with ZereBuilder::identity(..) before "
                   "binding org credentials";
        case Kind::NoNodeAuthority:
            return "no node authority is installed — adopt this node before binding org credentials";
        case Kind::OwnerOrgMismatch:
            return fmt::format("node authority owner org {} does not match the membership org {}",
                               short_org(subject_id), short_org(other_id));
        case Kind::IdentityMismatch:
            return fmt::format("membership names {} but this mesh's identity is {}", short_entity(subject_id),
                               short_entity(other_id));
        case Kind::SignatureInvalid: return fmt::format("{} signature is invalid: {}", what, cert_text(reason));
        case Kind::DispatcherMemberMismatch:
            return fmt::format("dispatcher grant empowers {} but the membership names {}", short_entity(subject_id),
                               short_entity(other_id));
        case Kind::OrgMismatch:
            return fmt::format("membership org {} and dispatcher grant org {} disagree", short_org(subject_id),
                               short_org(other_id));
        case Kind::GrantNotForActingOrg:
            return fmt::format("capability grant {} is issued to {}, not the acting org", hex_encode(subject_id),
                               short_org(other_id));
        case Kind::DuplicateGrant: return "duplicate capability grant id " + hex_encode(subject_id);
        case Kind::UnmatchedAudienceSecret:
            return fmt::format("audience secret for grant {} matches no held grant", hex_encode(subject_id));
        case Kind::GrantNotInstallable:
            return fmt::format("capability grant {} is not installable: {}", hex_encode(subject_id),
                               zere::org::audience_install_message(reason));
        case Kind::AudienceSecretRefused: return fmt::format("audience secret file {} was refused: {}", path, detail);
        case Kind::NotCurrentlyValid: return fmt::format("{} is not currently valid: {}", what, cert_text(reason));
        case Kind::DispatcherScope: return "the dispatcher grant does not cover capability " + hex_encode(subject_id);
        case Kind::NoGrantForProvider:
            return fmt::format("no capability grant authorizes capability {} on the selected provider",
                               hex_encode(subject_id));
        case Kind::AmbiguousGrants:
            return fmt::format(
                "capability {} is authorized by {} overlapping grants ({}) — remove the ambiguity or use the "
                "low-level OrgProofIntent seam",
                hex_encode(subject_id), grants.size(), grant_list(grants));
    }
    return {};
}

uint8_t membership_structure_check(const OwnerCert& cert) {
    if (cert.not_before >= cert.not_after) return 5;
    if (cert.not_after - cert.not_before > kMaxMembershipWindow) return 4;
    if (!zere::is_valid_ed25519_point(cert.org)) return 1;
    const auto message = cert.signed_bytes();
    if (!zere::verify_ed25519(cert.org, message, cert.signature)) return 2;
    return kValid;
}

Result<OrgCredentials, OrgCredentialsError> OrgCredentials::create(OwnerCert membership, DispatcherGrant dispatcher,
                                                                   std::vector<ProviderGrant> grants,
                                                                   std::vector<AudienceSecret> audience_secrets) {
    using K = OrgCredentialsError::Kind;
    // The secrets are wiped when the vector goes, on every path below.
    if (uint8_t r = membership_structure_check(membership); r != kValid)
        return std::unexpected(OrgCredentialsError::signature_invalid("membership", r));
    if (uint8_t r = dispatcher.verify(); r != kValid)
        return std::unexpected(OrgCredentialsError::signature_invalid("dispatcher grant", r));
    if (dispatcher.member != membership.member)
        return std::unexpected(
            OrgCredentialsError::of(K::DispatcherMemberMismatch, dispatcher.member, membership.member));
    if (dispatcher.org != membership.org)
        return std::unexpected(OrgCredentialsError::of(K::OrgMismatch, membership.org, dispatcher.org));
    for (const ProviderGrant& g : grants) {
        if (uint8_t r = g.check(); r != kValid)
            return std::unexpected(
                OrgCredentialsError::signature_invalid("capability grant " + hex_encode(g.grant_id), r));
        if (g.grantee_org != membership.org)
            return std::unexpected(OrgCredentialsError::of(K::GrantNotForActingOrg, g.grant_id, g.grantee_org));
    }
    for (size_t i = 1; i < grants.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (grants[i].grant_id == grants[j].grant_id)
                return std::unexpected(OrgCredentialsError::of(K::DuplicateGrant, grants[i].grant_id));
    for (const AudienceSecret& s : audience_secrets) {
        bool matched = false;
        for (const ProviderGrant& g : grants)
            if (zere::org::audience_secret_matches_grant(s, g)) {
                matched = true;
                break;
            }
        if (!matched) return std::unexpected(OrgCredentialsError::of(K::UnmatchedAudienceSecret, s.grant_id));
    }
    OrgCredentials out;
    out.membership = membership;
    out.dispatcher = dispatcher;
    out.grants = std::move(grants);
    out.audience_secrets = std::move(audience_secrets);
    return out;
}

Result<OrgCredentials, OrgCredentialsError> OrgCredentials::from_wire(
    std::span<const uint8_t> membership, std::span<const uint8_t> dispatcher,
    const std::vector<std::vector<uint8_t>>& grants, const std::vector<std::string>& audience_secret_paths) {
    constexpr uint8_t kWireFormat = static_cast<uint8_t>(zere::authority::OrgCertError::InvalidWireFormat);
    auto cert = OwnerCert::from_bytes(membership);
    if (!cert) return std::unexpected(OrgCredentialsError::signature_invalid("membership", kWireFormat));
    auto grant = DispatcherGrant::from_bytes(dispatcher);
    if (!grant) return std::unexpected(OrgCredentialsError::signature_invalid("dispatcher grant", kWireFormat));
    std::vector<ProviderGrant> decoded;
    decoded.reserve(grants.size());
    for (size_t i = 0; i < grants.size(); ++i) {
        auto g = ProviderGrant::from_bytes(grants[i]);
        if (!g)
            return std::unexpected(OrgCredentialsError::signature_invalid("capability grant #" + std::to_string(i),
                                                                          static_cast<uint8_t>(g.error())));
        decoded.push_back(*g);
    }
    std::vector<AudienceSecret> secrets;
    secrets.reserve(audience_secret_paths.size());
    for (const std::string& path : audience_secret_paths) {
        auto s = zere::org::read_audience_secret(path);
        if (!s) {
            OrgCredentialsError e{OrgCredentialsError::Kind::AudienceSecretRefused};
            e.path = path;
            e.detail = s.error().to_string();
            return std::unexpected(std::move(e));
        }
        secrets.push_back(*s);
        s->wipe();
    }
    return create(*cert, *grant, std::move(decoded), std::move(secrets));
}

Result<void, OrgCredentialsError> check_current(const OwnerCert& membership, const DispatcherGrant& dispatcher,
                                                uint64_t skew_secs, uint64_t now_secs) {
    if (skew_secs > kMaxSkewSecs) return std::unexpected(OrgCredentialsError::not_currently_valid("membership", 6));
    if (uint8_t r = membership_structure_check(membership); r != kValid)
        return std::unexpected(OrgCredentialsError::not_currently_valid("membership", r));
    if (uint8_t r = zere::org::org_time_check(membership.not_before, membership.not_after, now_secs, skew_secs);
        r != kValid)
        return std::unexpected(OrgCredentialsError::not_currently_valid("membership", r));
    if (uint8_t r = dispatcher.verify(); r != kValid)
        return std::unexpected(OrgCredentialsError::not_currently_valid("dispatcher grant", r));
    if (uint8_t r = zere::org::org_time_check(dispatcher.not_before, dispatcher.not_after, now_secs, skew_secs);
        r != kValid)
        return std::unexpected(OrgCredentialsError::not_currently_valid("dispatcher grant", r));
    return {};
}

// ---- call errors -----------------------------------------------------------------------------------

std::string_view OrgDiscoveryError::kind_name() const noexcept {
    return kind == Kind::NoAuthorizedProvider ? "no_authorized_provider" : "provider_not_direct";
}

std::string OrgDiscoveryError::to_string() const {
    if (kind == Kind::NoAuthorizedProvider)
        return fmt::format("no authorized provider for capability {} ({} private candidate(s) considered)",
                           hex_encode(id), count);
    return fmt::format("provider {} has no direct session — protected calls are direct-only", short_hex(id));
}

std::string_view bucket_name(AdmissionBucket bucket) noexcept {
    switch (bucket) {
        case AdmissionBucket::Denied: return "Denied";
        case AdmissionBucket::NotSupported: return "NotSupported";
        case AdmissionBucket::Unavailable: return "Unavailable";
    }
    return "Denied";
}

std::string_view bucket_kind(AdmissionBucket bucket) noexcept {
    switch (bucket) {
        case AdmissionBucket::Denied: return "denied";
        case AdmissionBucket::NotSupported: return "not_supported";
        case AdmissionBucket::Unavailable: return "unavailable";
    }
    return "denied";
}

std::string_view OrgCallError::domain_name() const noexcept {
    switch (domain) {
        case Domain::Credentials: return "credentials";
        case Domain::Discovery: return "discovery";
        case Domain::AdmissionDenied: return "admission_denied";
        case Domain::Rpc: return "rpc";
    }
    return "rpc";
}

std::string OrgCallError::kind_name() const {
    using RK = zere::rpc::RpcError::Kind;
    switch (domain) {
        case Domain::Credentials: return std::string(credentials.kind_name());
        case Domain::Discovery: return std::string(discovery.kind_name());
        case Domain::AdmissionDenied: return std::string(bucket_kind(bucket));
        case Domain::Rpc: break;
    }
    switch (rpc.kind) {
        case RK::NoRoute: return "no_route";
        case RK::Timeout: return "timeout";
        case RK::ServerError: return "server_error";
        case RK::Transport: return "transport";
        case RK::Codec: return rpc.direction == zere::rpc::CodecDirection::Encode ? "codec_encode" : "codec_decode";
        case RK::CapabilityDenied: return "capability_denied";
        case RK::Cancelled: return "cancelled";
    }
    return "transport";
}

std::string OrgCallError::to_string() const {
    switch (domain) {
        case Domain::Credentials: return "org credentials: " + credentials.to_string();
        case Domain::Discovery: return "org discovery: " + discovery.to_string();
        case Domain::AdmissionDenied: return "org admission denied by provider: " + std::string(bucket_name(bucket));
        case Domain::Rpc: break;
    }
    return "rpc: " + rpc.to_string();
}

}  // namespace qel::sdk::org
