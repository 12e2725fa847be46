#pragma once
// The node's organisation side: the authority state records with their view and routing component,
// the installation and re-announcement state, and the admission guards.

#include <memory>

#include "zere/authority/admission.hpp"
#include "zere/authority/install.hpp"
#include "zere/authority/node_authority.hpp"
#include "zere/authority/org_state.hpp"

namespace qel::zere::authority {

struct OrgComponent {
    std::shared_ptr<AuthorityComponent> authority;
    std::shared_ptr<AdmissionRateLimiter> admission_rate_limiter;
    std::shared_ptr<OrgAdmissionReplay> admission_replay_set;

    const OrgAuthorityState& state() const noexcept { return authority->org; }
};

}  // namespace qel::zere::authority
