#pragma once
// Organisation-scoped routed interests. Each hop of an OrgRoutedInterest proves with its own owner
// certificate that it belongs to the organisation; the receiving hop checks the carried certificate
// (against the sending peer's entity and the floors of its revocation store, at the wall clock), records
// what it checked against (an OrgAdmission), and re-checks that snapshot when the interest is filed, so
// an authority installation or a floor change in between makes the interest stale. An interest that
// goes on carries this node's own certificate, re-proved against the current floors.

#include <cstdint>
#include <memory>
#include <optional>

#include "zere/sensing/wire.hpp"

namespace qel::zere::org {
class GrantAudienceRegistry;
}

namespace qel::zere::authority {
struct AuthorityComponent;
class NodeAuthority;
class RevocationStateCore;
}  // namespace qel::zere::authority

namespace qel::zere::sensing {

// What an organisation check saw: the installed authority and store (held, so their identity cannot be
// taken by another object while the interest is handled), the store's floor epoch, the node's
// authority change count and whether the store was poisoned.
struct OrgAdmission {
    bool valid = false;
    uint64_t floor_epoch = 0;
    std::shared_ptr<const authority::NodeAuthority> authority;
    std::shared_ptr<const authority::RevocationStateCore> store;
    uint64_t change_count = 0;
    bool poisoned = false;
};

// Why a carried certificate was refused (counted by the arm).
enum class OrgCheckRefusal : uint8_t {
    NoAuthority = 0,   // no installed authority or store, or the authority is closed
    Malformed = 1,     // the 156 bytes do not read as a certificate
    Membership = 2,    // the certificate does not prove the sender's membership at now
    StoreChanged = 3,  // the store is poisoned or changed while it was checked
    ForeignOrg = 4,    // neither this node's organisation nor one of an installed grant audience
};

struct OrgCheck {
    std::optional<OrgAdmission> admission;
    OrgCheckRefusal refusal = OrgCheckRefusal::NoAuthority;
    Id32 org{};  // the certificate's organisation key (when it read)
};

// The receive path's check of an OrgRoutedInterest's certificate: under the authority install lock, the
// certificate's organisation must be the installed authority's own or a party (issuer or grantee) of
// a grant in `audiences` (anyone can make up an organisation and certify itself in it), and the
// certificate must name `sender_entity` (the sending peer's entity), verify, be valid at `now_secs`
// with the installed membership's skew and not lie below the store's floor for (org, member).
OrgCheck check_org_certificate(authority::AuthorityComponent& node, const std::optional<Id32>& sender_entity,
                               const OwnerCertBytes& cert, uint64_t now_secs,
                               const org::GrantAudienceRegistry* audiences = nullptr);

// Whether the admission still describes the node: same authority, same open and unpoisoned store, same
// floor epoch and change count (neither at its largest value).
bool org_admission_current(authority::AuthorityComponent& node, const OrgAdmission& admission);

// This node's certificate for an interest of organisation `org` that goes on: nothing when no authority
// is installed, it belongs to another organisation, its store is poisoned, closed or changes while the
// membership is re-proved, or the membership fails at `now_secs`.
std::optional<OwnerCertBytes> own_org_certificate(authority::AuthorityComponent& node, const Id32& org,
                                                  uint64_t now_secs);

// The audience an organisation-scoped interest is filed under.
Id32 org_audience(const Id32& org);

}  // namespace qel::zere::sensing
