#include "zere/sensing/org.hpp"

#include <algorithm>
#include <limits>
#include <mutex>

#include "zere/authority/install.hpp"
#include "zere/authority/node_authority.hpp"
#include "zere/org/audience.hpp"

namespace qel::zere::sensing {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

bool poisoned(const authority::RevocationStateCore& store) {
    return authority::PoisonedPathRegistry::is_poisoned(store.sidecar_identity(), store.backing_path());
}

uint64_t change_count(const authority::AuthorityComponent& node) {
    return node.org.authority_install_count->value.load(std::memory_order_acquire);
}

bool audience_party(const org::GrantAudienceRegistry* audiences, const Id32& org) {
    if (!audiences) return false;
    const auto map = audiences->snapshot();
    return std::any_of(map->begin(), map->end(), [&](const auto& kv) {
        return kv.second && (kv.second->grant.issuer_org == org || kv.second->grant.grantee_org == org);
    });
}

}  // namespace

Id32 org_audience(const Id32& org) { return authority::canonical_sensing_commitment(org); }

OrgCheck check_org_certificate(authority::AuthorityComponent& node, const std::optional<Id32>& sender_entity,
                               const OwnerCertBytes& cert_bytes, uint64_t now_secs,
                               const org::GrantAudienceRegistry* audiences) {
    OrgCheck out;
    auto cert = authority::OwnerCert::from_bytes(cert_bytes);
    if (!cert) {
        out.refusal = OrgCheckRefusal::Malformed;
        return out;
    }
    out.org = cert->org;
    std::lock_guard install(node.authority_install_lock);
    auto installed = node.org.installed_authority->load(std::memory_order_acquire);
    auto store = node.revocation_store->load(std::memory_order_acquire);
    if (!installed || !store || installed->closed()) {
        out.refusal = OrgCheckRefusal::NoAuthority;
        return out;
    }
    if (cert->org != installed->owner_org() && !audience_party(audiences, cert->org)) {
        out.refusal = OrgCheckRefusal::ForeignOrg;
        return out;
    }
    // A store whose epoch stopped counting can change its floors unseen: nothing is admitted against it.
    const uint64_t epoch = store->generation();
    if (store->exhausted() || poisoned(*store)) {
        out.refusal = OrgCheckRefusal::StoreChanged;
        return out;
    }
    // The certificate must be the sender's own: certificates travel in the clear along the path, so one
    // that names another member proves nothing about the peer that carries it.
    if (!sender_entity) {
        out.refusal = OrgCheckRefusal::Membership;
        return out;
    }
    authority::NodeAuthorityConfig claimed;
    claimed.version = 1;
    claimed.owner_org = cert->org;
    claimed.owner_cert = *cert;
    claimed.verification_skew_secs = installed->membership().verification_skew_secs;
    const auto floors = store->snapshot();
    if (!authority::verify_owner_membership(claimed, *sender_entity, *floors, now_secs)) {
        out.refusal = OrgCheckRefusal::Membership;
        return out;
    }
    if (store->generation() != epoch) {
        out.refusal = OrgCheckRefusal::StoreChanged;
        return out;
    }
    OrgAdmission a;
    a.valid = true;
    a.floor_epoch = epoch;
    a.authority = installed;
    a.store = store;
    a.change_count = change_count(node);
    a.poisoned = false;
    out.admission = std::move(a);
    return out;
}

bool org_admission_current(authority::AuthorityComponent& node, const OrgAdmission& admission) {
    std::lock_guard install(node.authority_install_lock);
    auto installed = node.org.installed_authority->load(std::memory_order_acquire);
    auto store = node.revocation_store->load(std::memory_order_acquire);
    if (!installed || !store) return false;
    if (installed->closed() || store->exhausted()) return false;
    const uint64_t epoch = store->generation();
    const uint64_t count = change_count(node);
    const bool poisoned_now = poisoned(*store);
    return admission.valid && count != kMax && admission.change_count != kMax && count == admission.change_count &&
           !poisoned_now && !admission.poisoned && installed == admission.authority && store == admission.store &&
           epoch == admission.floor_epoch;
}

std::optional<OwnerCertBytes> own_org_certificate(authority::AuthorityComponent& node, const Id32& org,
                                                  uint64_t now_secs) {
    std::lock_guard install(node.authority_install_lock);
    auto installed = node.org.installed_authority->load(std::memory_order_acquire);
    auto store = node.revocation_store->load(std::memory_order_acquire);
    if (!installed || !store) return std::nullopt;
    if (poisoned(*store) || installed->owner_org() != org) return std::nullopt;
    if (installed->closed() || store->exhausted()) return std::nullopt;
    const uint64_t epoch = store->generation();
    const auto floors = store->snapshot();
    const bool member =
        authority::verify_owner_membership(installed->membership(), node.entity_id, *floors, now_secs).has_value();
    if (installed->closed() || store->generation() != epoch || poisoned(*store)) return std::nullopt;
    if (!member) return std::nullopt;
    return installed->membership().owner_cert.to_bytes();
}

}  // namespace qel::zere::sensing
