#pragma once
// The requester's operations: register a local source, ask a node for a stream (an Interest to `via`
// and the expectation the record intake checks arriving records against), cancel it, and look at what
// the node sees of a stream.

#include "zere/sensing/plane.hpp"

namespace qel::zere::sensing {

void register_sensing_source(SensingPlane& plane, const std::string& name, std::shared_ptr<SensingSource> source);

enum class RequestError : uint8_t {
    Encoding = 0,         // the Interest does not encode (too large)
    UnknownProducer = 1,  // a Single scope names a node whose entity is not known
    TooManyExpectations = 2,
};

// Sends the Interest to `via` and expects the stream from its producer (Single scope: the producer's
// entity) or, otherwise, from producers serving the interest's owner root, until now + lease.
Result<Id32, RequestError> request_sensing_stream(SensingPlane& plane, uint64_t via, const SensingInterest& interest,
                                                  Duration period, Duration lease, Instant now);
// Withdraws the stream at `via` and drops the expectation.
void cancel_sensing_stream(SensingPlane& plane, uint64_t via, const SensingInterest& interest);

struct SensingStreamView {
    std::optional<ContinuityState> continuity;  // what local watchers see
    std::optional<SensingRecord> last;          // the last record stored for the stream
};
SensingStreamView sensing_stream_view(SensingPlane& plane, const SensingStreamKey& key);

}  // namespace qel::zere::sensing
