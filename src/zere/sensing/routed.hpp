#pragma once
// A routed interest at one hop: the previous hop is admitted as a subscriber of the stream, gets the
// last record this node holds, and the interest goes on towards its producer (or the producer serves
// it). A plain interest is filed under its owner root, which must be this node's; an organisation-scoped
// one (admitted by the receive path's certificate check, re-checked here) under the organisation's
// sensing commitment, and goes on carrying this node's own certificate.

#include "zere/sensing/org.hpp"
#include "zere/sensing/plane.hpp"

namespace qel::zere::sensing {

struct RoutedInterestRequest {
    uint64_t target = 0;
    Duration period;
    Duration lease;
    SensingInterest interest;
    uint8_t org = 0;
    Id32 owner{};
};

// `admission`: what the receive path's organisation check recorded (organisation-scoped interests only).
// `wall_secs`: the wall clock in whole seconds, for re-proving this node's membership.
void handle_routed_interest(SensingPlane& plane, const RoutedInterestRequest& request, const OrgAdmission* admission,
                            uint64_t from, Instant now, uint64_t wall_secs = 0);

// The message that carries the request on to its target: a RoutedInterest, or for an organisation-scoped
// one an OrgRoutedInterest with this node's certificate (nothing when this node cannot vouch for itself).
std::optional<SensingMessage> forward_routed_interest(SensingPlane& plane, const RoutedInterestRequest& onward,
                                                      uint64_t wall_secs);

// Signs a record the producer table made and sends it to the requester (relay bit clear).
std::optional<std::vector<uint8_t>> send_floor_record(SensingPlane& plane, SensingRecord record, uint64_t to);

}  // namespace qel::zere::sensing
