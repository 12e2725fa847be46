#pragma once
// Which subscriber gets which sensing record, and when. Per stream: the last record and its continuity;
// per subscription: what was last delivered and when the next delivery is due. A status change is
// delivered at once; an unchanged status at most once per requested interval, the records in between
// collapsing into a pending flag that the heartbeat's flush releases. A bounded duplicate filter over
// (peer, stream id) refuses replays, older epochs and conflicting records.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "zere/sensing/continuity.hpp"
#include "zere/sensing/table.hpp"

namespace qel::zere::sensing {

struct DeliveryRecord {
    std::string stream_name;
    Id32 stream_id{};
    uint64_t peer = 0;
    uint64_t sample_mark = 0;
    Duration declared_period;
    std::optional<Duration> extent;
    uint64_t epoch = 0;
    uint64_t sequence = 0;
    Id32 digest{};
    uint8_t status = 0;

    SensingStreamKey key() const { return {stream_name, stream_id, peer}; }
    ContinuityObservation observation(bool source) const {
        return {declared_period, extent, epoch, sample_mark, sequence, status, source};
    }
    friend bool operator==(const DeliveryRecord&, const DeliveryRecord&) = default;
};

struct DeliveryItem {
    SensingSubscriber subscriber;
    DeliveryRecord record;
    bool sourced = false;
};

enum class DuplicateVerdict : uint8_t { Fresh = 0, Stale = 1, OlderEpoch = 2, Conflict = 3, Closed = 4 };

class SensingDuplicateFilter {
public:
    static constexpr size_t kTrimAt = 8193;
    static constexpr size_t kTrimTo = 6144;

    DuplicateVerdict check(uint64_t peer, const Id32& stream_id, uint64_t epoch, uint64_t sequence, const Id32& digest);
    size_t size() const noexcept { return map_.size(); }
    bool contains(uint64_t peer, const Id32& stream_id) const { return map_.contains(Key{peer, stream_id}); }

private:
    struct Entry {
        bool closed = false;
        uint64_t closed_epoch = 0;
        uint64_t epoch = 0;
        uint64_t sequence = 0;
        Id32 digest{};
        uint64_t last_touch = 0;
    };
    using Key = std::pair<uint64_t, Id32>;
    void trim();

    boost::unordered_flat_map<Key, Entry, KeyedHash<Key>> map_;
    uint64_t touch_ = 0;
};

struct SubscriptionState {
    std::optional<std::pair<uint64_t, uint64_t>> last_delivered;
    Instant next_due;
    bool pending = false;
    uint8_t last_status = 0xFF;
};

struct DeliveryStream {
    std::optional<DeliveryRecord> last;
    ContinuityState continuity;
};

class SensingDelivery {
public:
    SensingDelivery(uint64_t per_subscriber_limit, uint32_t lapse_multiplier);

    // The admission refusal, or success with an optional replay of the stream's last record.
    using SubscribeResult = std::variant<AdmitOutcome::Kind, std::optional<DeliveryItem>>;
    SubscribeResult subscribe(const SensingStreamKey& key, const SensingSubscriber& sub, Duration interval,
                              Duration lease, const Id32& audience, Instant now);
    std::vector<DeliveryItem> deliver(Instant now, const DeliveryRecord& r, bool source);
    std::vector<DeliveryItem> flush_pending(Instant now);
    void remove_stream(const SensingStreamKey& key);
    void prune_expired(Instant bound);
    void close_peer_streams(uint64_t node, uint8_t reason);
    // The lapse sweep over the stream table, mirroring each state into the subscription table.
    void sweep(Instant now);

    SensingTable& table() noexcept { return table_; }
    const SensingTable& table() const noexcept { return table_; }
    SensingDuplicateFilter& filter() noexcept { return filter_; }
    const DeliveryStream* stream(const SensingStreamKey& key) const;
    DeliveryStream* stream_mut(const SensingStreamKey& key);
    size_t stream_count() const noexcept { return streams_.size(); }
    size_t subscription_count() const noexcept { return states_.size(); }
    uint32_t lapse_multiplier() const noexcept { return multiplier_; }

private:
    struct StateKeyHash {
        StreamKeyHash stream;
        SubscriberHash sub;
        size_t operator()(const std::pair<SensingStreamKey, SensingSubscriber>& k) const noexcept {
            return stream(k.first) ^ (sub(k.second) * 0x9E3779B97F4A7C15ULL);
        }
    };
    DeliveryItem make_item(SubscriptionState& st, const SensingSubscriber& sub, const DeliveryRecord& r,
                           Duration interval, bool sourced, Instant now);

    SensingDuplicateFilter filter_;
    SensingTable table_;
    boost::unordered_flat_map<SensingStreamKey, DeliveryStream, StreamKeyHash> streams_;
    boost::unordered_flat_map<std::pair<SensingStreamKey, SensingSubscriber>, SubscriptionState, StateKeyHash> states_;
    uint32_t multiplier_;
};

}  // namespace qel::zere::sensing
