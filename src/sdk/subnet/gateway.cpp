#include "sdk/subnet/gateway.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "base/hex.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/node.hpp"
#include "zere/org/component.hpp"
#include "zere/rpc/rpc_component.hpp"
#include "zere/rpc/serve_loop/node_org_admission.hpp"
#include "zere/subnet/component.hpp"
#include "zere/subnet/grants.hpp"
#include "zere/subnet/id.hpp"

namespace qel::sdk::subnet {

namespace {

namespace zsub = zere::subnet;
namespace zo = zere::org;
using Kind = SubnetError::Kind;
using zsub::SubnetId;

std::unexpected<SubnetError> fail(Kind k) { return zsub::subnet_error(k); }

constexpr uint8_t kRightExport = 4;
constexpr uint8_t kRightAttach = 1;

std::shared_ptr<zo::GatewayAdmissionCell> admission_cell(const zere::node::ZereNode& node) {
    if (!node.rpc() || !node.rpc()->org_admission) return nullptr;
    auto admission = std::dynamic_pointer_cast<zo::NodeOrgAdmission>(node.rpc()->org_admission->get());
    return admission ? admission->parts().gateway : nullptr;
}

// The admission's view of the declaration and the credentials; none without either, or without a
// credential context of the declared authority.
std::shared_ptr<const zo::GatewayAdmissionState> admission_state(const zo::BoundaryDeclaration* decl,
                                                                 const zo::InstalledGatewayCredentials* creds) {
    if (!decl || !creds) return nullptr;
    const zo::GatewayCredentialContext* ctx = nullptr;
    for (const auto& c : creds->contexts)
        if (c.authority == decl->authority && c.topology_epoch == decl->topology_epoch) ctx = &c;
    if (!ctx) return nullptr;
    auto s = std::make_shared<zo::GatewayAdmissionState>();
    s->authority_key = decl->authority;
    s->authority_topology_epoch = decl->topology_epoch;
    s->expires_at_secs = creds->expires_at_secs;
    for (uint32_t b : decl->boundaries) s->exports.emplace_back(b, zo::kExportFlag);
    s->credential_key = ctx->authority;
    s->credential_topology_epoch = ctx->topology_epoch;
    for (const auto& [subnet, rights] : ctx->subnet_rights)
        if (rights & kRightExport) s->credential_subnets.push_back(subnet);
    s->current_topology_epoch = decl->topology_epoch;
    return s;
}

// With the provisioning's publish lock held.
void republish(const zere::node::ZereNode& node, zo::GatewayProvisioning& p) {
    auto cell = admission_cell(node);
    if (!cell) return;
    auto decl = p.declaration.load(std::memory_order_acquire);
    auto creds = p.credentials.load(std::memory_order_acquire);
    cell->store(admission_state(decl.get(), creds.get()), std::memory_order_release);
}

zo::GatewayProvisioning* provisioning(const zere::node::ZereNode& node) {
    return node.org() ? node.org()->gateway_provisioning.get() : nullptr;
}

// The highest floor of (authority, epoch) on `subnet` or one of its ancestors.
uint32_t floor_of(const zsub::SubnetFloors* floors, const zsub::AuthorityId& authority, uint32_t epoch,
                  SubnetId subnet) {
    if (!floors) return 0;
    uint32_t best = 0;
    uint32_t v = subnet.value();
    for (;;) {
        if (auto f = floors->floor(zsub::SubnetScopeKey{authority, epoch, SubnetId(v)}))
            best = std::max(best, f->floor);
        if (v == 0) break;
        // Clear the lowest non-zero level.
        for (int shift = 0; shift < 32; shift += 8)
            if ((v >> shift) & 0xFFu) {
                v &= ~(0xFFu << shift);
                break;
            }
    }
    return best;
}

// not_yet_valid / expired with the gateway tolerance; bounds saturate.
std::optional<Kind> time_check(uint64_t not_before, uint64_t not_after, uint64_t now) {
    const uint64_t start = not_before > kGatewaySkewSecs ? not_before - kGatewaySkewSecs : 0;
    const uint64_t end = not_after > UINT64_MAX - kGatewaySkewSecs ? UINT64_MAX : not_after + kGatewaySkewSecs;
    if (now < start) return Kind::NotYetValid;
    if (now >= end) return Kind::Expired;
    return std::nullopt;
}

bool rights_ok(uint8_t r) { return r >= 1 && r <= 7; }

}  // namespace

Result<zere::subnet::CredentialArtifact, SubnetError> decode_gateway_artifact(std::span<const uint8_t> bytes) {
    auto a = zsub::CredentialArtifact::from_bytes(bytes);
    if (!a) return std::unexpected(a.error());
    if (a->grant.version != 1 || (a->issuer_grant && a->issuer_grant->version != 1)) return fail(Kind::InvalidFormat);
    if (a->issuer_grant && !rights_ok(a->issuer_grant->rights)) return fail(Kind::InvalidRights);
    if (!rights_ok(a->grant.rights)) return fail(Kind::InvalidRights);
    if (a->issuer_grant && a->issuer_grant->not_before >= a->issuer_grant->not_after)
        return fail(Kind::InvalidValidityWindow);
    if (a->grant.not_before >= a->grant.not_after) return fail(Kind::InvalidValidityWindow);
    return a;
}

namespace {

struct VerifyContext {
    zere::EntityId self{};
    std::span<const zsub::SubnetAuthority> authorities;
    const zo::BoundaryDeclaration* declaration = nullptr;
    const zsub::SubnetFloors* floors = nullptr;
    std::optional<uint32_t> attachment;
    uint64_t now = 0;
};

Result<void, SubnetError> verify_artifact(const VerifyContext& v, const zsub::CredentialArtifact& a) {
    const zsub::SubnetGrant& g = a.grant;
    if (g.subject != v.self) return fail(Kind::WrongSubject);
    const zsub::SubnetAuthority* auth = nullptr;
    for (const auto& x : v.authorities)
        if (x.authority == g.authority) auth = &x;
    if (!auth) return fail(Kind::UnknownAuthority);
    const bool declared = v.declaration && v.declaration->authority == g.authority;
    if (declared && g.topology_epoch != v.declaration->topology_epoch) return fail(Kind::WrongTopologyEpoch);
    const auto is_root = [&](const zsub::PublicKey& k) {
        return std::find(auth->roots.begin(), auth->roots.end(), k) != auth->roots.end();
    };
    if (!a.issuer_grant) {
        if (!is_root(g.issuer)) return fail(Kind::IssuerNotAuthorized);
        if (auto ok = g.verify(); !ok) return ok;
    } else {
        const zsub::IssuerGrant& ig = *a.issuer_grant;
        if (ig.authority != g.authority) return fail(Kind::WrongAuthority);
        if (ig.topology_epoch != g.topology_epoch || (declared && ig.topology_epoch != v.declaration->topology_epoch))
            return fail(Kind::WrongTopologyEpoch);
        bool signed_by_root = false;
        if (ig.not_after - ig.not_before <= zsub::kMaxSubnetGrantLifetimeSecs) {
            const auto message = ig.signed_bytes();
            for (const auto& root : auth->roots)
                if (zere::verify_ed25519(root, message, ig.signature)) {
                    signed_by_root = true;
                    break;
                }
        }
        if (!signed_by_root) return fail(Kind::IssuerNotAuthorized);
        if (ig.delegated_issuer != g.issuer) return fail(Kind::IssuerNotAuthorized);
        if (auto ok = g.verify(); !ok) return ok;
        if (!ig.scope_subnet.contains(g.subnet)) return fail(Kind::ScopeNotAncestor);
        if ((g.rights & ~ig.rights) != 0 || g.not_before < ig.not_before || g.not_after > ig.not_after)
            return fail(Kind::IssuerAttenuationBroadened);
        if (auto t = time_check(ig.not_before, ig.not_after, v.now)) return fail(*t);
        if (ig.generation < floor_of(v.floors, ig.authority, ig.topology_epoch, ig.scope_subnet))
            return fail(Kind::Revoked);
    }
    if (auto t = time_check(g.not_before, g.not_after, v.now)) return fail(*t);
    if (g.not_after - g.not_before > auth->maximum_grant_lifetime_secs) return fail(Kind::LifetimeTooWide);
    if (g.generation < floor_of(v.floors, g.authority, g.topology_epoch, g.subnet)) return fail(Kind::Revoked);
    if (!g.subnet.is_global()) {
        const std::optional<SubnetId> att =
            v.attachment ? std::optional<SubnetId>(SubnetId(*v.attachment)) : std::nullopt;
        bool fits;
        if (g.rights & kRightAttach)
            fits = att && g.subnet.contains(*att);
        else
            fits = !att || g.subnet.contains(*att) || att->contains(g.subnet);
        if (!fits) return fail(Kind::ScopeNotAncestor);
    }
    return {};
}

}  // namespace

Result<zsub::ControlFactOutcome, SubnetError> apply_control_fact(const zere::node::ZereNode& node,
                                                                 std::span<const uint8_t> fact) {
    const auto& s = node.subnet();
    if (!s || !s->subnet_fact_tables || !s->subnet_floors || !s->peer_attachments) return fail(Kind::UnknownAuthority);
    std::span<const zsub::SubnetAuthority> authorities;
    if (s->subnet_authorities) authorities = *s->subnet_authorities;
    return zsub::SubnetAuth::apply_control_fact(fact, authorities, *s->subnet_fact_tables, *s->subnet_floors,
                                                *s->peer_attachments, node.clock()->wall_secs());
}

Result<void, SubnetError> declare_boundaries(const zere::node::ZereNode& node, const std::string& authority_hex,
                                             uint32_t topology_epoch,
                                             const std::vector<std::vector<uint32_t>>& boundaries) {
    for (const auto& b : boundaries)
        for (uint32_t level : b)
            if (level > 255) return fail(Kind::InvalidPathLevel);
    auto decl = std::make_shared<zo::BoundaryDeclaration>();
    auto key = hex_decode(authority_hex);
    if (authority_hex.size() != 64 || !key || key->size() != 32) return fail(Kind::InvalidIdHex);
    std::copy(key->begin(), key->end(), decl->authority.begin());
    decl->topology_epoch = topology_epoch;
    for (const auto& b : boundaries) {
        std::vector<uint8_t> levels(b.begin(), b.end());
        auto id = SubnetId::from_path(levels);
        if (!id) return std::unexpected(id.error());
        decl->boundaries.push_back(id->value());
    }
    std::sort(decl->boundaries.begin(), decl->boundaries.end());
    decl->boundaries.erase(std::unique(decl->boundaries.begin(), decl->boundaries.end()), decl->boundaries.end());
    auto* p = provisioning(node);
    if (!p) return fail(Kind::UnknownAuthority);
    std::lock_guard lock(p->publish);
    p->declaration.store(std::move(decl), std::memory_order_release);
    republish(node, *p);
    return {};
}

Result<void, SubnetError> install_gateway_credentials(const zere::node::ZereNode& node,
                                                      const std::vector<std::vector<uint8_t>>& artifacts,
                                                      uint64_t now_secs) {
    std::vector<zsub::CredentialArtifact> decoded;
    decoded.reserve(artifacts.size());
    for (const auto& bytes : artifacts) {
        auto a = decode_gateway_artifact(bytes);
        if (!a) return std::unexpected(a.error());
        decoded.push_back(std::move(*a));
    }
    auto* p = provisioning(node);
    if (!p) return fail(Kind::UnknownAuthority);
    std::lock_guard lock(p->publish);
    auto declaration = p->declaration.load(std::memory_order_acquire);
    VerifyContext v;
    v.self = node.identity().entity_id();
    if (node.subnet() && node.subnet()->subnet_authorities) v.authorities = *node.subnet()->subnet_authorities;
    v.declaration = declaration.get();
    v.floors = node.subnet() ? node.subnet()->subnet_floors.get() : nullptr;
    v.attachment = node.config().subnet_attachment;
    v.now = now_secs;

    auto installed = std::make_shared<zo::InstalledGatewayCredentials>();
    std::map<std::pair<zsub::AuthorityId, uint32_t>, std::map<uint32_t, uint8_t>> contexts;
    uint64_t expiry = UINT64_MAX;
    for (const auto& a : decoded) {
        if (auto ok = verify_artifact(v, a); !ok) return std::unexpected(ok.error());
        auto& rights = contexts[{a.grant.authority, a.grant.topology_epoch}];
        rights[a.grant.subnet.value()] |= a.grant.rights;
        if (contexts.size() > kMaxGatewayContexts) return fail(Kind::TooManyGatewayContexts);
        expiry = std::min(expiry, a.grant.not_after);
        installed->set_digests.push_back(zsub::SubnetCredentialSet::digest(a));
    }
    for (const auto& [key, rights] : contexts) {
        zo::GatewayCredentialContext c;
        c.authority = key.first;
        c.topology_epoch = key.second;
        c.subnet_rights.assign(rights.begin(), rights.end());
        installed->contexts.push_back(std::move(c));
    }
    installed->expires_at_secs = decoded.empty() ? 0 : expiry;
    p->credentials.store(decoded.empty() ? nullptr : std::shared_ptr<const zo::InstalledGatewayCredentials>(installed),
                         std::memory_order_release);
    republish(node, *p);
    return {};
}

bool export_authorized(const zere::node::ZereNode& node, const zere::rpc::serve::ExportBinding& binding) {
    auto cell = admission_cell(node);
    return cell && zo::check_org_admission_credentials(*cell, binding, node.clock()->wall_ns()).has_value();
}

std::shared_ptr<const zo::BoundaryDeclaration> boundary_declaration(const zere::node::ZereNode& node) {
    auto* p = provisioning(node);
    return p ? p->declaration.load(std::memory_order_acquire) : nullptr;
}

std::shared_ptr<const zo::InstalledGatewayCredentials> gateway_credentials(const zere::node::ZereNode& node) {
    auto* p = provisioning(node);
    return p ? p->credentials.load(std::memory_order_acquire) : nullptr;
}

}  // namespace qel::sdk::subnet
