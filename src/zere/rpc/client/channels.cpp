#include "zere/rpc/client/channels.hpp"

#include <fmt/format.h>

#include "zere/node/channel_name.hpp"

namespace qel::zere::rpc {

std::string reply_channel_name(std::string_view service, uint64_t origin_hash) {
    return fmt::format("{}.replies.{:016x}", service, origin_hash);
}

std::string request_channel_name(std::string_view service) {
    std::string s;
    s.reserve(service.size() + 9);
    s.append(service);
    s.append(".requests");
    return s;
}

Result<std::shared_ptr<const ServiceChannels>, RpcError> build_service_channels(uint64_t own_origin_hash,
                                                                                uint64_t target,
                                                                                std::string_view service) {
    auto request = channel::ChannelName::make(request_channel_name(service));
    if (!request)
        return std::unexpected(
            RpcError::no_route(fmt::format("invalid service name: {}", request.error().to_string()), target));
    auto reply = channel::ChannelName::make(reply_channel_name(service, own_origin_hash));
    if (!reply)
        return std::unexpected(
            RpcError::no_route(fmt::format("invalid reply channel name: {}", reply.error().to_string()), target));
    auto rec = std::make_shared<ServiceChannels>();
    rec->request_name = std::make_shared<const std::string>(request->str());
    rec->reply_name = std::make_shared<const std::string>(reply->str());
    rec->request_hash = channel::channel_hash(*request);
    rec->request_stream_id = rec->request_hash | kChannelStreamBit;
    rec->reply_hash = channel::channel_hash(*reply);
    return std::shared_ptr<const ServiceChannels>(std::move(rec));
}

Result<std::shared_ptr<const ServiceChannels>, RpcError> ServiceChannelCache::get(uint64_t own_origin_hash,
                                                                                  uint64_t target,
                                                                                  std::string_view service) {
    const std::string key(service);
    if (auto found = map_.get(key)) return std::move(*found);
    auto built = build_service_channels(own_origin_hash, target, service);
    if (!built) return built;
    if (map_.size() >= kCapacity) return built;
    std::shared_ptr<const ServiceChannels> out;
    map_.with_entry_locked(key, [&](std::shared_ptr<const ServiceChannels>* found, auto&& put) {
        if (found) {
            out = *found;  // another call stored it meanwhile: use that one
        } else {
            out = *built;
            put(*built);
        }
    });
    return out;
}

}  // namespace qel::zere::rpc
