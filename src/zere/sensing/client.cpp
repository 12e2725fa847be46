#include "zere/sensing/client.hpp"

namespace qel::zere::sensing {

void register_sensing_source(SensingPlane& plane, const std::string& name, std::shared_ptr<SensingSource> source) {
    std::lock_guard lock(plane.sources_lock);
    plane.sources.insert_or_assign(name, std::move(source));
}

Result<Id32, RequestError> request_sensing_stream(SensingPlane& plane, uint64_t via, const SensingInterest& interest,
                                                  Duration period, Duration lease, Instant now) {
    SensingMessage m;
    m.tag = SensingMessage::Tag::Interest;
    m.interest = make_interest_arm(interest, period, lease);
    m.interest.subscriber = plane.config.own_node;
    auto bytes = encode_message(m);
    if (!bytes) return std::unexpected(RequestError::Encoding);
    Id32 entity = interest.owner_root;
    if (interest.scope.tag == SensingScope::Tag::Single) {
        auto e = plane.entity_of(interest.scope.single);
        if (!e) return std::unexpected(RequestError::UnknownProducer);
        entity = *e;
    }
    const Id32 id = interest.digest();
    {
        std::lock_guard lock(plane.expectations_lock);
        auto key = std::pair(interest.name, id);
        if (!plane.expectations.contains(key) && plane.expectations.size() >= SensingPlane::kMaxExpectations)
            return std::unexpected(RequestError::TooManyExpectations);
        plane.expectations.insert_or_assign(std::move(key),
                                            SensingPlane::Expectation{entity, period, add_saturating(now, lease)});
    }
    plane.emit(via, kSensingMessageSubprotocol, kSensingMessageSubprotocol, std::move(*bytes));
    return id;
}

void cancel_sensing_stream(SensingPlane& plane, uint64_t via, const SensingInterest& interest) {
    const Id32 id = interest.digest();
    {
        std::lock_guard lock(plane.expectations_lock);
        plane.expectations.erase(std::pair(interest.name, id));
    }
    SensingMessage m;
    m.tag = SensingMessage::Tag::Withdraw;
    m.withdraw.interest_id = id;
    if (auto bytes = encode_message(m))
        plane.emit(via, kSensingMessageSubprotocol, kSensingMessageSubprotocol, std::move(*bytes));
}

SensingStreamView sensing_stream_view(SensingPlane& plane, const SensingStreamKey& key) {
    SensingStreamView v;
    std::lock_guard lock(plane.store_lock);
    if (ContinuityState* st = plane.store.local_watch.find(key)) v.continuity = *st;
    auto it = plane.store.records.find(key);
    if (it != plane.store.records.end()) v.last = it->second;
    return v;
}

}  // namespace qel::zere::sensing
