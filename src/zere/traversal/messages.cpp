#include "zere/traversal/messages.hpp"

#include <algorithm>

#include "base/le_bytes.hpp"
#include "zere/receive/dispatcher.hpp"

namespace qel::zere::traversal {

namespace {

constexpr size_t kAddrLen = receive::kReflexReplyLen;

void put_be(std::vector<uint8_t>& out, uint64_t v, size_t bytes) { be::put_n(out, v, bytes); }
uint64_t get_be(std::span<const uint8_t> d, size_t at, size_t bytes) noexcept {
    return be::get_n(d.data() + at, bytes);
}
void put_addr(std::vector<uint8_t>& out, const SocketAddr& a) {
    const auto form = receive::encode_reflex_addr(a);
    out.insert(out.end(), form.begin(), form.end());
}
std::optional<SocketAddr> get_addr(std::span<const uint8_t> d, size_t at) noexcept {
    return receive::decode_reflex_addr(d.subspan(at, kAddrLen));
}

}  // namespace

std::string_view reject_reason_text(uint8_t reason) noexcept {
    switch (reason) {
        case kReasonRateLimited: return "rate-limited";
        case kReasonUnknownTargetReflex: return "unknown-target-reflex";
        case kReasonNoSessionWithTarget: return "no-session-with-target";
        case kReasonReflexMismatch: return "reflex-mismatch";
        default: return "unspecified";
    }
}

std::vector<uint8_t> encode(const RendezvousMessage& message) {
    std::vector<uint8_t> out;
    std::visit(
        [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, PunchRequest>) {
            out.reserve(32);
            out.push_back(1);
            put_be(out, m.target, 8);
            put_be(out, m.nonce, 4);
            put_addr(out, m.requester_addr);
        } else if constexpr (std::is_same_v<M, PunchIntroduce>) {
            out.reserve(36);
            out.push_back(2);
            put_be(out, m.peer, 8);
            put_addr(out, m.peer_addr);
            put_be(out, m.fire_at_ms, 8);
        } else if constexpr (std::is_same_v<M, PunchAck>) {
            out.reserve(21);
            out.push_back(3);
            put_be(out, m.from, 8);
            put_be(out, m.to, 8);
            put_be(out, m.ack_word, 4);
        } else {
            out.reserve(14);
            out.push_back(4);
            put_be(out, m.target, 8);
            put_be(out, m.nonce, 4);
            out.push_back(m.reason);
        }
        },
        message);
    return out;
}

std::optional<RendezvousMessage> decode(std::span<const uint8_t> e) {
    if (e.empty()) return std::nullopt;
    switch (e[0]) {
        case 1: {
            if (e.size() != 32) return std::nullopt;
            auto addr = get_addr(e, 13);
            if (!addr) return std::nullopt;
            return PunchRequest{get_be(e, 1, 8), static_cast<uint32_t>(get_be(e, 9, 4)), *addr};
        }
        case 2: {
            if (e.size() != 36) return std::nullopt;
            auto addr = get_addr(e, 9);
            if (!addr) return std::nullopt;
            return PunchIntroduce{get_be(e, 1, 8), *addr, get_be(e, 28, 8)};
        }
        case 3:
            if (e.size() != 21) return std::nullopt;
            return PunchAck{get_be(e, 1, 8), get_be(e, 9, 8), static_cast<uint32_t>(get_be(e, 17, 4))};
        case 4: {
            if (e.size() != 14) return std::nullopt;
            const uint8_t reason = e[13];
            return PunchReject{get_be(e, 1, 8), static_cast<uint32_t>(get_be(e, 9, 4)),
                               reason >= 1 && reason <= 4 ? reason : kReasonUnknown};
        }
        default: return std::nullopt;
    }
}

std::array<uint8_t, kPunchDatagramLen> encode_punch_datagram(uint64_t own_node_id) noexcept {
    std::array<uint8_t, kPunchDatagramLen> out{};
    out[0] = 'P';
    out[1] = 'H';
    le::put64(out.data() + 2, own_node_id);
    return out;
}

std::optional<PunchDatagram> parse_punch_datagram(std::span<const uint8_t> d) noexcept {
    if (d.size() != kPunchDatagramLen || d[0] != 'P' || d[1] != 'H') return std::nullopt;
    PunchDatagram p;
    p.node_id = le::get<uint64_t>(d, 2);
    p.word = le::get<uint32_t>(d, 10);
    return p;
}

bool same_host(const SocketAddr& a, const SocketAddr& b) noexcept {
    if (a.is_v4() != b.is_v4()) return false;
    return a.is_v4() ? a.ip4() == b.ip4() : a.ip6() == b.ip6();
}

}  // namespace qel::zere::traversal
