#include "zere/channel/membership_msg.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/le_bytes.hpp"

namespace qel::zere::channel {

std::string_view to_string(AckReason r) noexcept {
    switch (r) {
        case AckReason::Unauthorized: return "Unauthorized";
        case AckReason::UnknownChannel: return "UnknownChannel";
        case AckReason::RateLimited: return "RateLimited";
        case AckReason::TooManyChannels: return "TooManyChannels";
    }
    return "Unauthorized";
}

std::string reason_debug(std::optional<AckReason> r) {
    if (!r) return "None";
    return fmt::format("Some({})", to_string(*r));
}

static MembershipRefusal refusal_of(std::optional<AckReason> r) {
    if (!r) return MembershipRefusal::None;
    switch (*r) {
        case AckReason::Unauthorized: return MembershipRefusal::Unauthorized;
        case AckReason::UnknownChannel: return MembershipRefusal::UnknownChannel;
        case AckReason::RateLimited: return MembershipRefusal::RateLimited;
        case AckReason::TooManyChannels: return MembershipRefusal::TooManyChannels;
    }
    return MembershipRefusal::None;
}

AdapterError membership_rejected(std::optional<AckReason> r) {
    return AdapterError::membership_refused(refusal_of(r), "membership request rejected: " + reason_debug(r));
}

std::string MembershipDecodeError::to_string() const {
    switch (kind) {
        case Kind::Message: return message;
        case Kind::UnknownByte: return fmt::format("unknown byte {}", byte);
        case Kind::Truncated: return fmt::format("truncated: need {} bytes, have {}", needed, available);
        case Kind::Name: return name.to_string();
    }
    return message;
}

namespace {

void put_u64(std::vector<uint8_t>& out, uint64_t v) { le::put(out, v); }

std::unexpected<MembershipDecodeError> fail(std::string text) {
    MembershipDecodeError e;
    e.kind = MembershipDecodeError::Kind::Message;
    e.message = std::move(text);
    return std::unexpected(std::move(e));
}
std::unexpected<MembershipDecodeError> unknown(uint8_t b) {
    MembershipDecodeError e;
    e.kind = MembershipDecodeError::Kind::UnknownByte;
    e.byte = b;
    return std::unexpected(std::move(e));
}
std::unexpected<MembershipDecodeError> truncated(size_t needed, size_t available) {
    MembershipDecodeError e;
    e.kind = MembershipDecodeError::Kind::Truncated;
    e.needed = needed;
    e.available = available;
    return std::unexpected(std::move(e));
}

bool is_utf8(std::string_view s) {
    for (size_t pos = 0; pos < s.size();) {
        const size_t at = pos;
        const char32_t c = decode_utf8(s, pos);
        // A genuine U+FFFD is three bytes; a one-byte advance with U+FFFD marks an ill-formed sequence.
        if (c == 0xFFFD && pos == at + 1) return false;
    }
    return true;
}

void put_name(std::vector<uint8_t>& out, const ChannelName& name) {
    out.push_back(static_cast<uint8_t>(name.size()));
    out.insert(out.end(), name.str().begin(), name.str().end());
}

}  // namespace

std::vector<uint8_t> encode_membership(const MembershipMsg& msg) {
    std::vector<uint8_t> out;
    out.reserve(64);
    std::visit(
        [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Subscribe>) {
            out.push_back(0);
            put_u64(out, m.nonce);
            put_name(out, m.channel);
            const size_t t = std::min(m.token.size(), kMaxTokenFieldBytes);
            le::put(out, static_cast<uint16_t>(t));
            out.insert(out.end(), m.token.begin(), m.token.begin() + static_cast<ptrdiff_t>(t));
            if (m.queue_group) {
                const size_t g = std::min(m.queue_group->size(), kMaxQueueGroupBytes);
                out.push_back(static_cast<uint8_t>(g));
                out.insert(out.end(), m.queue_group->begin(), m.queue_group->begin() + static_cast<ptrdiff_t>(g));
            }
        } else if constexpr (std::is_same_v<T, Unsubscribe>) {
            out.push_back(1);
            put_u64(out, m.nonce);
            put_name(out, m.channel);
        } else {
            out.push_back(2);
            put_u64(out, m.nonce);
            out.push_back(m.accepted ? 1 : 0);
            out.push_back(m.reason ? static_cast<uint8_t>(static_cast<uint8_t>(*m.reason) + 1) : 0);
        }
        },
        msg);
    return out;
}

Result<MembershipMsg, MembershipDecodeError> decode_membership(std::span<const uint8_t> b) {
    if (b.empty()) return fail("empty membership message");
    const uint8_t kind = b[0];
    if (kind >= 3) return unknown(kind);
    auto u64_at = [&](size_t off) { return le::get<uint64_t>(b, off); };
    if (kind == 2) {
        if (b.size() < 11) return fail("ack");
        if (b[9] >= 2) return unknown(b[9]);
        if (b[10] >= 5) return unknown(b[10]);
        if (b.size() > 11) return fail("trailing bytes after ack");
        Ack a{u64_at(1), b[9] == 1, std::nullopt};
        if (b[10] != 0) a.reason = static_cast<AckReason>(b[10] - 1);
        return a;
    }
    if (b.size() < 10) return fail("subscribe header");
    const uint64_t nonce = u64_at(1);
    const size_t n = b[9];
    if (n == 0) return fail("empty channel name");
    if (b.size() - 10 < n) return truncated(10 + n, b.size());
    std::string_view name_text(reinterpret_cast<const char*>(b.data() + 10), n);
    if (!is_utf8(name_text)) return fail("non-utf8 channel name");
    auto name = ChannelName::make(name_text);
    if (!name) {
        MembershipDecodeError e;
        e.kind = MembershipDecodeError::Kind::Name;
        e.name = name.error();
        return std::unexpected(std::move(e));
    }
    size_t pos = 10 + n;
    if (kind == 1) {
        if (pos != b.size()) return fail("trailing bytes after unsubscribe");
        return Unsubscribe{std::move(*name), nonce};
    }
    Subscribe s{std::move(*name), nonce, {}, std::nullopt};
    if (pos == b.size()) return s;
    if (b.size() - pos == 1) return fail("subscribe token length prefix");
    const size_t t = le::get<uint16_t>(b, pos);
    pos += 2;
    if (b.size() - pos < t) return truncated(pos + t, b.size());
    s.token.assign(b.begin() + static_cast<ptrdiff_t>(pos), b.begin() + static_cast<ptrdiff_t>(pos + t));
    pos += t;
    if (pos == b.size()) return s;
    const size_t g = b[pos++];
    if (b.size() - pos < g) return truncated(pos + g, b.size());
    if (g > 0) {
        std::string_view group(reinterpret_cast<const char*>(b.data() + pos), g);
        if (!is_utf8(group)) return fail("non-utf8 subscribe queue-group name");
        s.queue_group = std::string(group);
        pos += g;
    }
    if (pos != b.size()) return fail("trailing bytes after subscribe queue-group");
    return s;
}

}  // namespace qel::zere::channel
