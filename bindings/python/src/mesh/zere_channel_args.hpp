#pragma once
// The channel arguments QelZere (zere_channels.cpp, which defines these) and AsyncQelZere
// (async_zere.cpp) read alike: the publish keywords, the payload, and the membership request.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "boundary/common.hpp"
#include "zere/channel/membership_client.hpp"
#include "zere/channel/publish.hpp"

namespace qel::py {

// The arguments of publish, converted in signature order (channel, payload, then the keyword-only
// reliability, on_failure and max_inflight; None leaves an option out).
struct PublishArgs {
    std::string channel;
    pyb::bytes payload;
    std::optional<std::string> reliability;
    std::optional<std::string> on_failure;
    std::optional<uint32_t> max_inflight;
};
PublishArgs publish_args(const ArgSpec& spec, const pyb::args& a, const pyb::kwargs& k);

// What publish sends: the channel, the options and the payload copied once into its own buffer (an
// empty payload allocates nothing). Checked in this order: ChannelError for an invalid name, then
// ChannelError "channel: invalid reliability \"X\"" or "channel: invalid on_failure \"X\"" for
// another word than "fire_and_forget" | "reliable" or "best_effort" | "fail_fast" | "collect".
struct PublishRequest {
    zere::channel::ChannelId channel;
    zere::channel::PublishOptions options;
    Bytes payload;
};
PublishRequest publish_request(const PublishArgs& args);

// A subscribe request (carrying `token` as a one-token chain, unjudged: the publisher decides) or an
// unsubscribe request for `channel`. ChannelError for an invalid name; TokenError
// "token: invalid_format" for a token that is not exactly one serialized token long.
zere::channel::MembershipRequest membership_request(const std::string& channel, const std::optional<pyb::bytes>& token,
                                                    bool subscribe);

}  // namespace qel::py
