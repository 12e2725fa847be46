#pragma once
// Serving an interest on the stream's producer, and applying a producer's period floor to the
// requesters a node holds the stream for. Both run on the caller's task, take the plane's tables one at
// a time and send only after every lock is released.

#include "zere/sensing/plane.hpp"

namespace qel::zere::sensing {

// Offers the interest to the producer table at the period the stream's live subscribers ask for. A table
// that serves only a longer period raises the stream's floor to it, evicts the subscribers that asked
// for less and tells each the served period with a signed kind-5 record; the node's own holder (kind 2)
// is handled through `relay_sensing_record`.
void serve_sensing_interest(SensingPlane& plane, const SensingStreamKey& key, const SensingInterest& interest,
                            const SensingSubscriber& holder, Instant now);

// Applies `floor` (declared by `record`, its encoded bytes passed on unchanged) to the requesters of the
// stream, forwards the record to those it evicts and renews the node's own subscription at the producer
// when the period downstream asks for changed.
void relay_sensing_record(SensingPlane& plane, const SensingStreamKey& key, Duration floor,
                          const std::vector<uint8_t>& record, Instant now);

// The RoutedInterest event for `interest` towards `target`.
std::optional<std::vector<uint8_t>> routed_interest_event(uint64_t target, const SensingInterest& interest,
                                                          Duration period, Duration lease);

}  // namespace qel::zere::sensing
