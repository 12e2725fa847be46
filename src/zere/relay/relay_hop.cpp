#include "zere/relay/relay_hop.hpp"

#include <blake2.h>
#include <sodium.h>

#include <cstring>
#include <vector>

#include "base/invariant.hpp"
#include "base/le_bytes.hpp"
#include "zere/wire/session.hpp"

namespace qel::zere::relay {

namespace {

void put_le64(uint8_t* out, uint64_t v) noexcept { le::put64(out, v); }

uint64_t le64(const uint8_t* p) noexcept { return le::get64(p); }

}  // namespace

WindowVerdict RelayHopWindow::check_and_set(uint64_t c) noexcept {
    if (!try_lock()) return WindowVerdict::Busy;
    WindowVerdict verdict = WindowVerdict::Accepted;
    if (!primed_) {
        highest_ = c;
        bitmap_ = 0;
    } else if (c > highest_) {
        const uint64_t d = c - highest_;
        if (d > 128) {
            bitmap_ = 0;
        } else if (d == 128) {
            bitmap_ = static_cast<unsigned __int128>(1) << 127;  // only the old highest stays
        } else {
            bitmap_ = (bitmap_ << d) | (static_cast<unsigned __int128>(1) << (d - 1));
        }
        highest_ = c;
    } else if (c == highest_ || highest_ - c > 128) {
        verdict = WindowVerdict::Replayed;
    } else {
        const auto bit = static_cast<unsigned __int128>(1) << (highest_ - c - 1);
        if (bitmap_ & bit)
            verdict = WindowVerdict::Replayed;
        else
            bitmap_ |= bit;
    }
    if (verdict == WindowVerdict::Accepted) primed_ = true;
    unlock();
    return verdict;
}

RelayHopTag relay_hop_mac(std::span<const uint8_t, 32> key, uint64_t hop_id, uint64_t counter,
                          std::span<const uint8_t, kRouteHeaderLen> route_header,
                          std::span<const uint8_t> payload) noexcept {
    blake2s_state st;
    if (blake2s_init_key(&st, BLAKE2S_OUTBYTES, key.data(), key.size()) != 0)
        QEL_BUG("BUG: blake2s refused valid parameters");
    uint8_t words[16];
    put_le64(words, hop_id);
    put_le64(words + 8, counter);
    blake2s_update(&st, reinterpret_cast<const uint8_t*>(kRelayHopDomain.data()), kRelayHopDomain.size());
    blake2s_update(&st, words, sizeof words);
    blake2s_update(&st, route_header.data(), route_header.size());
    if (!payload.empty()) blake2s_update(&st, payload.data(), payload.size());
    uint8_t digest[BLAKE2S_OUTBYTES];
    blake2s_final(&st, digest, sizeof digest);
    RelayHopTag tag{};
    std::memcpy(tag.data(), digest, tag.size());
    sodium_memzero(&st, sizeof st);
    return tag;
}

std::string RelayHopError::to_string() const {
    switch (kind) {
        case Kind::NotRelayHop: return "not a relay-hop datagram";
        case Kind::NotRouted: return "relay-hop datagram carries no route header";
        case Kind::BadTag: return "relay-hop tag mismatch";
        case Kind::Replayed: return "relay-hop counter replayed";
        case Kind::Busy: return "relay-hop window busy";
    }
    return "relay-hop datagram refused";
}

Result<RelayHopOpened, RelayHopError> RelayHopPacket::open(Session& session, std::span<const uint8_t> d) noexcept {
    return open(session.route_hop_rx(), session.relay_hop_window(), d);
}

Result<RelayHopOpened, RelayHopError> RelayHopPacket::open(std::span<const uint8_t, 32> rx_key, RelayHopWindow& window,
                                                           std::span<const uint8_t> d) noexcept {
    using K = RelayHopError::Kind;
    if (d.size() < kMinRelayHopLen || le::get<uint16_t>(d, 0) != kRelayHopMagic)
        return std::unexpected(RelayHopError{K::NotRelayHop});
    auto route = RouteHeader::decode(d.subspan(18, kRouteHeaderLen));
    if (!route) return std::unexpected(RelayHopError{K::NotRouted});

    RelayHopOpened o;
    o.hop_id = le64(d.data() + 2);
    o.counter = le64(d.data() + 10);
    o.payload_offset = kRelayHopHeaderLen;
    o.payload_len = d.size() - kMinRelayHopLen;
    const auto tag = relay_hop_mac(rx_key, o.hop_id, o.counter, d.subspan<18, kRouteHeaderLen>(),
                                   d.subspan(o.payload_offset, o.payload_len));
    // Every byte is compared, whatever the first difference.
    if (sodium_memcmp(tag.data(), d.data() + d.size() - kRelayHopTagLen, kRelayHopTagLen) != 0)
        return std::unexpected(RelayHopError{K::BadTag});

    switch (window.check_and_set(o.counter)) {
        case WindowVerdict::Accepted: break;
        case WindowVerdict::Replayed: return std::unexpected(RelayHopError{K::Replayed});
        case WindowVerdict::Busy: return std::unexpected(RelayHopError{K::Busy});
    }
    o.dest = route->dest;
    o.source = route->source;
    o.ttl = route->ttl;
    o.hops = route->hops;
    o.flags = static_cast<uint8_t>(route->flags & 0x0F);
    o.reserved = route->reserved;
    return o;
}

Bytes RelayHopPacket::seal(std::span<const uint8_t, 32> tx_key, uint64_t hop_id, uint64_t counter,
                           const RouteHeaderBytes& route_header, std::span<const uint8_t> payload) {
    std::vector<uint8_t> out(kMinRelayHopLen + payload.size());
    le::put16(out.data(), kRelayHopMagic);
    put_le64(out.data() + 2, hop_id);
    put_le64(out.data() + 10, counter);
    std::memcpy(out.data() + 18, route_header.data(), kRouteHeaderLen);
    if (!payload.empty()) std::memcpy(out.data() + kRelayHopHeaderLen, payload.data(), payload.size());
    const auto tag = relay_hop_mac(tx_key, hop_id, counter, route_header, payload);
    std::memcpy(out.data() + kRelayHopHeaderLen + payload.size(), tag.data(), tag.size());
    return Bytes(std::move(out));
}

}  // namespace qel::zere::relay
