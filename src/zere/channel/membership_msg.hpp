#pragma once
// Membership messages: one per event of a packet on subprotocol 0x0A00.
//
// Wire form (integers little-endian):
//   0  kind u8 (0 Subscribe, 1 Unsubscribe, 2 Ack)      1  nonce u64
//   Subscribe:   9 N u8 (1-255), 10 channel name (N bytes), 10+N T u16 (0 = no token), token (T bytes),
//                then only with a queue group: G u8, queue-group name (G bytes, UTF-8). A reader also
//                accepts a Subscribe that ends after the name, and one whose G is 0.
//   Unsubscribe: 9 N u8, 10 channel name; nothing may follow.
//   Ack:         9 accepted u8 (0/1), 10 reason u8 (0 = none, else AckReason + 1); exactly 11 bytes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/adapter_error.hpp"
#include "base/result.hpp"
#include "zere/node/channel_name.hpp"

namespace qel::zere::channel {

inline constexpr uint16_t kMembershipSubprotocol = 0x0A00;
inline constexpr size_t kMaxQueueGroupBytes = 255;
inline constexpr size_t kMaxTokenFieldBytes = 65535;

enum class AckReason : uint8_t { Unauthorized = 0, UnknownChannel = 1, RateLimited = 2, TooManyChannels = 3 };

// "Unauthorized", "UnknownChannel", "RateLimited", "TooManyChannels".
std::string_view to_string(AckReason r) noexcept;
// Debug notation of an optional reason: "None" or "Some(Unauthorized)".
std::string reason_debug(std::optional<AckReason> r);
// The refusal of a membership request, answered with reason `r`: a Connection error that carries the
// reason as data and reads "membership request rejected: " + reason_debug(r).
AdapterError membership_rejected(std::optional<AckReason> r);

struct Subscribe {
    ChannelName channel;
    uint64_t nonce = 0;
    std::vector<uint8_t> token;  // empty: no token
    std::optional<std::string> queue_group;
};
struct Unsubscribe {
    ChannelName channel;
    uint64_t nonce = 0;
};
struct Ack {
    uint64_t nonce = 0;
    bool accepted = false;
    std::optional<AckReason> reason;
    friend bool operator==(const Ack&, const Ack&) = default;
};

using MembershipMsg = std::variant<Subscribe, Unsubscribe, Ack>;

struct MembershipDecodeError {
    enum class Kind : uint8_t { Message, UnknownByte, Truncated, Name };
    Kind kind = Kind::Message;
    std::string message;      // Message: the fixed text
    uint8_t byte = 0;         // UnknownByte
    size_t needed = 0;        // Truncated
    size_t available = 0;     // Truncated
    ChannelNameError name{};  // Name

    std::string to_string() const;
    friend bool operator==(const MembershipDecodeError&, const MembershipDecodeError&) = default;
};

// The wire bytes. A queue-group name longer than 255 bytes is cut to 255 and a token longer than
// 65535 bytes to 65535; the membership client refuses such requests before they get here.
std::vector<uint8_t> encode_membership(const MembershipMsg& msg);
Result<MembershipMsg, MembershipDecodeError> decode_membership(std::span<const uint8_t> bytes);

}  // namespace qel::zere::channel
