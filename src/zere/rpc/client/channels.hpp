#pragma once
// The two channels of a service as one calling node sees them.
//
//   request channel  <service>.requests                        callers publish to the serving node
//   reply channel    <service>.replies.<origin as 16 hex>      the serving node publishes to that caller
//
// Both names must be valid channel names. A channel's hash is XXH3-64 (seed 0) of its name; the stream
// that carries a channel on a session has the hash with bit 48 set. The records are cached per node,
// at most 256 services; a record built while the cache is full serves its call without being kept.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/keyed_hash.hpp"
#include "base/result.hpp"
#include "base/sharded_map.hpp"
#include "zere/rpc_wire/error.hpp"

namespace qel::zere::rpc {

inline constexpr uint64_t kChannelStreamBit = 1ULL << 48;

struct ServiceChannels {
    std::shared_ptr<const std::string> request_name;
    std::shared_ptr<const std::string> reply_name;
    uint64_t request_hash = 0;
    uint64_t request_stream_id = 0;
    uint64_t reply_hash = 0;
};

// The stream the serving node's replies of this service travel on to this node.
inline uint64_t reply_stream_id(const ServiceChannels& ch) noexcept { return ch.reply_hash | kChannelStreamBit; }

// "<service>.replies." followed by the origin hash as 16 lower-case hexadecimal digits.
std::string reply_channel_name(std::string_view service, uint64_t origin_hash);
// "<service>.requests".
std::string request_channel_name(std::string_view service);

class ServiceChannelCache {
public:
    static constexpr std::size_t kCapacity = 256;

    ServiceChannelCache() = default;
    ServiceChannelCache(const ServiceChannelCache&) = delete;
    ServiceChannelCache& operator=(const ServiceChannelCache&) = delete;

    // The service's record, from the cache or built (and cached while there is room). Errors:
    // NoRoute (target, "invalid service name: {}") and NoRoute (target, "invalid reply channel name: {}").
    Result<std::shared_ptr<const ServiceChannels>, RpcError> get(uint64_t own_origin_hash, uint64_t target,
                                                                 std::string_view service);
    std::size_t size() const { return map_.size(); }

private:
    ShardedMap<std::string, std::shared_ptr<const ServiceChannels>, KeyedHash<std::string>> map_;
};

// Builds the record without any cache.
Result<std::shared_ptr<const ServiceChannels>, RpcError> build_service_channels(uint64_t own_origin_hash,
                                                                                uint64_t target,
                                                                                std::string_view service);

}  // namespace qel::zere::rpc
