// The enrollment message readers (join request, renewal request, join outcome) on any bytes: what
// reads writes back to the same bytes; a refusal carries one of the fixed reasons.

#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "sdk/enrollment/messages.hpp"

QEL_FUZZ_TARGET(sdk_enrollment_messages) {
    using namespace qel::sdk::enrollment;
    const std::span<const uint8_t> b(data, size);
    auto same = [&](const std::vector<uint8_t>& again) {
        return again.size() == size && std::equal(again.begin(), again.end(), data);
    };
    if (auto j = JoinRequest::from_bytes(b))
        qel::fuzz::require(same(j->to_bytes()));
    else
        qel::fuzz::require(!j.error().reason.empty());
    if (auto r = RenewalRequest::from_bytes(b))
        qel::fuzz::require(same(r->to_bytes()));
    else
        qel::fuzz::require(!r.error().reason.empty());
    if (auto o = JoinOutcome::from_bytes(b)) qel::fuzz::require(same(o->to_bytes()));
    return 0;
}

QEL_FUZZ_SEEDS(sdk_enrollment_messages) {
    using namespace qel::sdk::enrollment;
    auto key = qel::zere::EntityKeypair::generate();
    InviteToken invite;
    invite.root.fill(3);
    const JoinRequest join = JoinRequest::make(key, invite, "laptop", {"a", "b"});
    const RenewalRequest renew = RenewalRequest::make(key, invite.root, 5, std::vector<uint8_t>(170, 1));
    const JoinOutcome admitted{JoinOutcome::Admitted{std::vector<uint8_t>(10, 2)}};
    const JoinOutcome rejected{JoinOutcome::Rejected{6, "full"}};
    return {join.to_bytes(), renew.to_bytes(), admitted.to_bytes(), rejected.to_bytes(), {0x51, 0x4D, 0x4F, 0x31}};
}
