#pragma once
// A routed interest at one hop: the previous hop is admitted as a subscriber of the stream, gets the
// last record this node holds, and the interest goes on towards its producer (or the producer serves
// it). Organisation-scoped interests are refused here: this node admits plain interests only.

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

void handle_routed_interest(SensingPlane& plane, const RoutedInterestRequest& request, bool has_org_admission,
                            uint64_t from, Instant now);

// Signs a record the producer table made and sends it to the requester (relay bit clear).
std::optional<std::vector<uint8_t>> send_floor_record(SensingPlane& plane, SensingRecord record, uint64_t to);

}  // namespace qel::zere::sensing
