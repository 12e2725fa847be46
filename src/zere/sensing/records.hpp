#pragma once
// Received sensing records (subprotocol 0x0C03): the intake that authenticates, filters and stores one
// event, the handler that paces it to the stream's subscribers, and the send list that carries out
// delivery items once every lock is released.

#include <span>

#include "zere/sensing/delivery.hpp"
#include "zere/sensing/plane.hpp"

namespace qel::zere::sensing {

// Why an event went no further (the counted ones also bump their counter).
enum class IntakeOutcome : uint8_t {
    Handled = 0,
    BadStreamId,     // counted as rejected
    TooLarge,        // counted as rejected
    Malformed,       // counted as rejected
    Unwanted,        // no live subscriber and no expectation
    UnknownOrigin,   // origin not in the peer entity map
    BadSignature,    // counted as rejected
    EntityMismatch,  // counted; nothing left to serve
    BadFloor,        // kind 5 with a zero or too long period, counted as rejected
    Conflict,        // same (epoch, sequence), other digest: counted as rejected
    Duplicate,       // counted
    StaleOrigin,     // counted
    StoreFull,       // a new stream beyond the stored-record bound
    NoSubscriber,    // nobody left after storing
    Floor,           // a kind 5 record applied
};

// One event of a 0x0C03 packet with the packet's stream id.
IntakeOutcome intake_sensing_event(SensingPlane& plane, uint32_t packet_stream_id, std::span<const uint8_t> event,
                                   Instant now);

void handle_sensing_records(SensingPlane& plane, const SensingStreamKey& key, const SensingRecord& record,
                            std::span<const uint8_t> bytes, bool sourced, Instant now);

std::optional<DeliveryRecord> sensing_record_matches(const SensingStreamKey& key, const SensingRecord& record);

// Sends (kind 3) or steps (kinds 0 and 1) each item whose stream still holds the record it was planned
// for; publishes the change watch at most once.
void send_sample(SensingPlane& plane, const std::vector<DeliveryItem>& items, Instant now);

// A Withdraw of the key's stream towards its producer.
void send_sensing_withdraw(SensingPlane& plane, const SensingStreamKey& key);

}  // namespace qel::zere::sensing
