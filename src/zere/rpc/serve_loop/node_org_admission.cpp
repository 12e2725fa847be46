#include "zere/rpc/serve_loop/node_org_admission.hpp"

#include <algorithm>
#include <shared_mutex>
#include <string>

#include "base/le_bytes.hpp"
#include "base/saturating.hpp"
#include "crypto/blake3.hpp"
#include "zere/folds/folds.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/node/node.hpp"
#include "zere/org/component.hpp"
#include "zere/rpc/metrics.hpp"
#include "zere/rpc_wire/headers.hpp"

namespace qel::zere::org {

namespace {

using rpc::serve::AccessMode;
using rpc::serve::AdmissionBucket;
using rpc::serve::AdmittedCaller;
using R = OrgAdmissionDenyReason;

constexpr uint8_t kAdmissionKindRequest = 0x10;
constexpr size_t kAdmissionEnvelopeAt = 32;
constexpr uint64_t kNsPerSec = 1'000'000'000ULL;

constexpr std::array<AdmissionBucket, kOrgAdmissionReasonCount> kBucketByReason = [] {
    std::array<AdmissionBucket, kOrgAdmissionReasonCount> t{};
    t.fill(AdmissionBucket::Denied);
    t[4] = AdmissionBucket::NotSupported;
    for (size_t i : {21, 22, 25, 26, 27, 28}) t[i] = AdmissionBucket::Unavailable;
    return t;
}();

constexpr std::array<std::string_view, kOrgAdmissionReasonCount> kReasonNames = {
    "NotOrgProtected",
    "MissingHeader",
    "MultipleHeaders",
    "MalformedProof",
    "StreamingUnsupported",
    "MemberBindingMismatch",
    "ActingOrgMismatch",
    "UnexpectedCapabilityGrant",
    "MissingCapabilityGrant",
    "ForeignIssuer",
    "GranteeMismatch",
    "InsufficientRights",
    "CapabilityMismatch",
    "TargetNotCovered",
    "DispatcherGrantScope",
    "DispatcherGrantInvalid",
    "MembershipInvalid",
    "MembershipRevoked",
    "CapabilityGrantInvalid",
    "ProofExpired",
    "BindingInvalid",
    "ProviderAuthorityUnavailable",
    "AuthorityChanged",
    "Replay",
    "CallIdCollision",
    "ReplayCapacity",
    "PerCallerReplayCapacity",
    "PerOrganizationReplayCapacity",
    "ExternalPoolReplayCapacity",
    "ProviderPolicyRejected",
};

constexpr uint8_t kCheckValid = 255;

// The grant rules of the access mode (check 7).
std::optional<R> grant_rules(const OrgAdmissionContext& c, const OrgAdmissionProof& p, const Id32& acting_org) {
    if (c.access_mode == AccessMode::SameOrg) {
        if (c.provider_org != acting_org) return R::GranteeMismatch;
        if (p.provider_grant) return R::UnexpectedCapabilityGrant;
        return std::nullopt;
    }
    if (!p.provider_grant) return R::MissingCapabilityGrant;
    const ProviderGrant& g = *p.provider_grant;
    if (g.issuer_org != c.provider_org) return R::ForeignIssuer;
    if (g.grantee_org != acting_org) return R::GranteeMismatch;
    if (!g.has_right(kRightInvoke)) return R::InsufficientRights;
    if (g.capability_id != c.capability) return R::CapabilityMismatch;
    const Id32& covered = g.target_kind == GrantTargetKind::Node ? c.provider_entity : c.provider_org;
    if (g.target != covered) return R::TargetNotCovered;
    return std::nullopt;
}

}  // namespace

AdmissionBucket admission_bucket(OrgAdmissionDenyReason reason) noexcept {
    const auto i = static_cast<size_t>(reason);
    return i < kBucketByReason.size() ? kBucketByReason[i] : AdmissionBucket::Denied;
}

std::string_view admission_reason_name(OrgAdmissionDenyReason reason) noexcept {
    const auto i = static_cast<size_t>(reason);
    return i < kReasonNames.size() ? kReasonNames[i] : std::string_view("Unknown");
}

bool VerifiedRecordCache::contains(const Id32& record_hash) {
    std::lock_guard lock(mutex_);
    return records_.get(record_hash) != nullptr;
}

void VerifiedRecordCache::insert(const Id32& record_hash) {
    std::lock_guard lock(mutex_);
    (void)records_.put(record_hash, true);
}

size_t VerifiedRecordCache::size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

AdmissionOutcome evaluate_org_admission(const OrgAdmissionContext& c,
                                        std::span<const std::span<const uint8_t>> header_values,
                                        authority::OrgAdmissionReplay& replay, const authority::AdmissionClock& clock,
                                        const std::function<bool()>& unchanged,
                                        const rpc::serve::AdmissionPolicy* policy, VerifiedRecordCache* verified) {
    // 1-4: the request's shape.
    if (c.access_mode == AccessMode::PublicAuthenticated) return R::NotOrgProtected;
    if (header_values.empty()) return R::MissingHeader;
    if (header_values.size() > 1) return R::MultipleHeaders;
    if (header_values[0].size() > kOrgProofMaxLen) return R::MalformedProof;
    std::optional<OrgAdmissionProof> decoded = OrgAdmissionProof::decode(header_values[0]);
    if (!decoded) return R::MalformedProof;
    const OrgAdmissionProof& p = *decoded;
    if (!c.not_streaming) return R::StreamingUnsupported;

    // 5-8: byte comparisons.
    if (p.membership.member != c.caller_entity) return R::MemberBindingMismatch;
    if (p.membership.org != p.dispatcher_grant.org) return R::ActingOrgMismatch;
    const Id32& acting_org = p.membership.org;
    if (auto refused = grant_rules(c, p, acting_org)) return *refused;
    if (p.dispatcher_grant.member != c.caller_entity ||
        (p.dispatcher_grant.scope == DispatcherScope::Capability && p.dispatcher_grant.capability_id != c.capability))
        return R::DispatcherGrantScope;

    // 9-13: records and times. A record verified before has only its window checked again.
    const uint64_t now_secs = clock.now_secs();
    const Id32 membership_hash = crypto::blake3_hash(p.membership_bytes);
    const Id32 dispatcher_hash = crypto::blake3_hash(p.dispatcher_bytes);
    Id32 provider_grant_hash{};
    if (p.provider_grant_bytes) provider_grant_hash = crypto::blake3_hash(*p.provider_grant_bytes);
    auto record_valid = [&](const Id32& hash, uint64_t not_before, uint64_t not_after, auto&& full_check) {
        if (verified && verified->contains(hash))
            return c.skew_secs <= kMaxAdmissionSkewSecs &&
                   org_time_check(not_before, not_after, now_secs, c.skew_secs) == kCheckValid;
        if (full_check() != kCheckValid) return false;
        if (verified) verified->insert(hash);
        return true;
    };
    if (!record_valid(membership_hash, p.membership.not_before, p.membership.not_after,
                      [&] { return p.membership.check_at(now_secs, c.skew_secs); }))
        return R::MembershipInvalid;
    if (c.floors) {
        auto floor = c.floors->find(authority::FloorKey{acting_org, p.membership.member});
        if (floor != c.floors->end() && p.membership.generation < floor->second) return R::MembershipRevoked;
    }
    if (!record_valid(dispatcher_hash, p.dispatcher_grant.not_before, p.dispatcher_grant.not_after,
                      [&] { return p.dispatcher_grant.check_at(now_secs, c.skew_secs); }))
        return R::DispatcherGrantInvalid;
    if (p.provider_grant &&
        !record_valid(provider_grant_hash, p.provider_grant->not_before, p.provider_grant->not_after,
                      [&] { return p.provider_grant->check_at(now_secs, c.skew_secs); }))
        return R::CapabilityGrantInvalid;
    {
        if (c.skew_secs > kMaxAdmissionSkewSecs) return R::ProofExpired;
        const uint64_t skew_ns = c.skew_secs * kNsPerSec;
        if (clock.wall_ns >= saturating_add(p.expires_at, skew_ns)) return R::ProofExpired;
        if (p.expires_at > saturating_add(saturating_add(clock.wall_ns, kMaxProofTtlSecs * kNsPerSec), skew_ns))
            return R::ProofExpired;
    }

    // 14: the signature over the claims rebuilt from what this node knows.
    OrgCallClaims claims;
    claims.acting_org = acting_org;
    claims.member = p.membership.member;
    claims.provider_org = c.provider_org;
    claims.provider_entity = c.provider_entity;
    claims.call_id = c.call_id;
    claims.capability = c.capability;
    claims.expires_at = p.expires_at;
    claims.membership_hash = membership_hash;
    claims.dispatcher_hash = dispatcher_hash;
    claims.provider_grant_hash = provider_grant_hash;
    claims.request_digest = c.request_digest;
    if (!verify_org_call(claims.to_bytes(), p.signature)) return R::BindingInvalid;

    // 15-17.
    if (unchanged && !unchanged()) return R::AuthorityChanged;
    const Id32 replay_key = crypto::blake3_hash(p.signature);
    const uint64_t forget_at = clock.instant_for(saturating_add(p.expires_at, kReplayRetentionSecs * kNsPerSec));
    const auto verdict = replay.check_and_record(p.membership.member, acting_org, c.provider_org, c.call_id, replay_key,
                                                 forget_at, clock.monotonic_ns);
    if (verdict != authority::ReplayVerdict::Recorded) return static_cast<R>(static_cast<uint8_t>(verdict) + 22);

    AdmittedCaller caller;
    caller.entity = p.membership.member;
    caller.acting_org = acting_org;
    caller.provider_org = c.provider_org;
    caller.provider = c.provider_entity;
    caller.capability = c.capability;
    if (policy && !policy->admit(caller)) return R::ProviderPolicyRejected;
    return caller;
}

// ---- the node authority ------------------------------------------------------------------------------

namespace {

bool authority_usable(const AuthoritySource& s) {
    return !s.state || s.state->state.load(std::memory_order_acquire) == 0;
}

}  // namespace

std::optional<ProviderAuthoritySnapshot> take_provider_authority_snapshot(const AuthoritySource& source,
                                                                          const Id32& own_entity, uint64_t now_secs) {
    if (!source.installed) return std::nullopt;
    std::shared_ptr<authority::NodeAuthority> handle = source.installed->load(std::memory_order_acquire);
    if (!handle || handle->closed() || !authority_usable(source)) return std::nullopt;
    const authority::NodeAuthorityConfig& m = handle->membership();
    if (m.owner_cert.member != own_entity || m.owner_cert.org != m.owner_org ||
        m.owner_cert.check_at(now_secs, m.verification_skew_secs) != kCheckValid)
        return std::nullopt;
    // Closed while the certificate was checked: not usable either.
    if (handle->closed()) return std::nullopt;
    ProviderAuthoritySnapshot s;
    s.provider_org = m.owner_org;
    s.own_entity = own_entity;
    s.skew_secs = m.verification_skew_secs;
    s.floors = handle->floors();
    s.version = handle->version();
    s.handle = std::move(handle);
    return s;
}

bool authority_unchanged(const AuthoritySource& source, const ProviderAuthoritySnapshot& snapshot) {
    if (!source.installed) return false;
    auto now = source.installed->load(std::memory_order_acquire);
    if (now != snapshot.handle || !now) return false;
    std::shared_lock read(now->rw);
    return !now->closed_unlocked() && now->version_unlocked() == snapshot.version && authority_usable(source);
}

// ---- subnet exports ----------------------------------------------------------------------------------

Result<std::shared_ptr<const GatewayAdmissionState>, OrgAdmissionDenyReason> check_org_admission_credentials(
    const GatewayAdmissionCell& cell, const rpc::serve::ExportBinding& binding, uint64_t now_ns) {
    const auto refused = std::unexpected(R::ProviderAuthorityUnavailable);
    std::shared_ptr<const GatewayAdmissionState> s = cell.load(std::memory_order_acquire);
    if (!s) return refused;
    if (binding.authority_key != s->authority_key || binding.authority_key != s->credential_key) return refused;
    if (binding.topology_epoch != s->current_topology_epoch || binding.topology_epoch != s->authority_topology_epoch ||
        binding.topology_epoch != s->credential_topology_epoch)
        return refused;
    if (s->authority_generation != s->current_generation) return refused;
    if (now_ns / kNsPerSec >= s->expires_at_secs) return refused;
    if (!std::binary_search(s->credential_subnets.begin(), s->credential_subnets.end(), binding.subnet)) return refused;
    auto e = std::lower_bound(s->exports.begin(), s->exports.end(), binding.subnet,
                              [](const std::pair<uint32_t, uint8_t>& x, uint32_t v) { return x.first < v; });
    if (e == s->exports.end() || e->first != binding.subnet || (e->second & kExportFlag) == 0) return refused;
    return s;
}

// ---- the node's admission ------------------------------------------------------------------------------

bool own_index_lists_tag(const folds::CapabilityFold& index, uint64_t own_node_id, std::string_view tag) {
    const auto& state = index.state();
    std::shared_lock lock(state.mu);
    auto group = state.groups.find(own_node_id);
    if (group == state.groups.end()) return false;
    for (const folds::FoldKey& k : group->second) {
        auto it = state.entries.find(k);
        if (it == state.entries.end()) continue;
        const auto& tags = it->second.content.tags;
        if (std::find(tags.begin(), tags.end(), tag) != tags.end()) return true;
    }
    return false;
}

NodeOrgAdmission::NodeOrgAdmission(NodeAdmissionParts parts) : parts_(std::move(parts)) {}

AdmissionBucket NodeOrgAdmission::refuse(OrgAdmissionDenyReason reason) noexcept {
    refusals_[static_cast<size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
    return admission_bucket(reason);
}

rpc::serve::AdmissionDecision NodeOrgAdmission::admit(const rpc::serve::AdmissionRequest& request) {
    const rpc::InboundFrame& frame = request.frame;
    const auto bytes = frame.payload.span();
    // The serve loop hands over REQUESTs that passed the frame-header check and are 32 bytes or more.
    if (bytes.size() < kAdmissionEnvelopeAt || bytes[0] != kAdmissionKindRequest || frame.sender_node_id == 0)
        return AdmissionBucket::Denied;
    const uint64_t header_origin = le::get64(bytes.data() + 4);
    const uint64_t call_id = le::get64(bytes.data() + 12);

    // The caller's entity: pinned for the sending node, and the frame's origin derived from it.
    std::optional<EntityId> caller;
    if (parts_.peer_entity_ids) caller = parts_.peer_entity_ids->get(frame.sender_node_id);
    if (!caller || derive_origin_hash(*caller) != header_origin) return AdmissionBucket::Denied;
    const std::string tag = "qrpc:" + request.service;
    if (!parts_.capabilities || !own_index_lists_tag(*parts_.capabilities, parts_.own_node_id, tag))
        return AdmissionBucket::Denied;
    auto decoded = rpc::RpcRequest::decode(frame.payload.slice(kAdmissionEnvelopeAt));
    if (!decoded) return AdmissionBucket::Denied;
    auto digest = org_rpc_request_digest(*decoded);
    if (!digest) return AdmissionBucket::Denied;
    std::vector<std::span<const uint8_t>> headers;
    for (const auto& h : decoded->headers)
        if (h.name == rpc::kHeaderOrgAdmission) headers.emplace_back(h.value);
    const auto clock = authority::AdmissionClock::capture(*parts_.clock);

    if (const auto& binding = request.access.export_binding) {
        if (!parts_.gateway) return refuse(R::ProviderAuthorityUnavailable);
        if (!check_org_admission_credentials(*parts_.gateway, *binding, clock.wall_ns))
            return refuse(R::ProviderAuthorityUnavailable);
    }
    if (!parts_.replay) return refuse(R::ProviderAuthorityUnavailable);
    auto snapshot = take_provider_authority_snapshot(parts_.authority, parts_.own_entity, clock.now_secs());
    if (!snapshot) return refuse(R::ProviderAuthorityUnavailable);

    OrgAdmissionContext context;
    context.provider_org = snapshot->provider_org;
    context.capability = org_capability_id(tag);
    context.request_digest = *digest;
    context.call_id = call_id;
    context.skew_secs = snapshot->skew_secs;
    context.caller_entity = *caller;
    context.provider_entity = snapshot->own_entity;
    context.floors = snapshot->floors.get();
    context.access_mode = request.access.access_mode;
    context.not_streaming =
        (decoded->flags & (rpc::FLAG_RPC_STREAMING_RESPONSE | rpc::FLAG_RPC_CLIENT_STREAMING_REQUEST)) == 0;

    if (parts_.limiter && !parts_.limiter->check(frame.sender_node_id, clock.monotonic_ns)) {
        if (request.metrics) request.metrics->capability_denied_total.fetch_add(1, std::memory_order_relaxed);
        return AdmissionBucket::Unavailable;
    }
    const std::function<bool()> unchanged = [this, &snapshot] {
        return authority_unchanged(parts_.authority, *snapshot);
    };
    AdmissionOutcome outcome = evaluate_org_admission(context, headers, *parts_.replay, clock, unchanged,
                                                      request.access.policy.get(), parts_.verified.get());
    if (auto* reason = std::get_if<R>(&outcome)) {
        // A changed authority is this node's doing, not the caller's: its bucket is left alone.
        if (*reason != R::AuthorityChanged && parts_.limiter)
            parts_.limiter->charge_failure(frame.sender_node_id, clock.monotonic_ns);
        return refuse(*reason);
    }
    return std::get<AdmittedCaller>(std::move(outcome));
}

std::shared_ptr<NodeOrgAdmission> make_node_org_admission(const node::ZereNode& node) {
    NodeAdmissionParts p;
    p.own_node_id = node.node_id();
    p.own_entity = node.identity().entity_id();
    if (node.peers()) p.peer_entity_ids = node.peers()->peer_entity_ids;
    if (node.folds()) p.capabilities = node.folds()->capability_index;
    if (const auto& org = node.org()) {
        if (org->authority) {
            p.authority.installed = org->state().installed_authority;
            p.authority.state = org->state().authority_state;
        }
        p.limiter = org->admission_rate_limiter;
        p.replay = org->admission_replay_set;
    }
    p.gateway = std::make_shared<GatewayAdmissionCell>();
    p.verified = std::make_shared<VerifiedRecordCache>();
    p.clock = node.clock();
    return std::make_shared<NodeOrgAdmission>(std::move(p));
}

}  // namespace qel::zere::org
