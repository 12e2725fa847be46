#include "redex/replication/wire.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/le_bytes.hpp"
#include "base/record_codec.hpp"

namespace qel::redex::replication {

namespace {

void put_u16(std::vector<uint8_t>& out, uint16_t v) { le::put(out, v); }
void put_u32(std::vector<uint8_t>& out, uint32_t v) { le::put(out, v); }
void put_u64(std::vector<uint8_t>& out, uint64_t v) { le::put(out, v); }
uint16_t get_u16(std::span<const uint8_t> b, size_t at) { return le::get<uint16_t>(b, at); }
uint32_t get_u32(std::span<const uint8_t> b, size_t at) { return le::get<uint32_t>(b, at); }
uint64_t get_u64(std::span<const uint8_t> b, size_t at) { return le::get<uint64_t>(b, at); }

std::vector<uint8_t> head(uint8_t tag, const ChannelId& id, size_t reserve) {
    std::vector<uint8_t> out;
    out.reserve(reserve);
    put_u16(out, kSubprotocol);
    out.push_back(tag);
    out.insert(out.end(), id.begin(), id.end());
    return out;
}

DecodeError truncated(uint64_t needed, uint64_t available) {
    DecodeError e;
    e.kind = DecodeError::Kind::Truncated;
    e.needed = needed;
    e.available = available;
    return e;
}

// Prefix, tag and minimum length, in that order.
std::optional<DecodeError> check_head(std::span<const uint8_t> b, uint8_t tag, size_t min_len) {
    if (b.size() < 3) return truncated(min_len, b.size());
    if (const uint16_t p = get_u16(b, 0); p != kSubprotocol) {
        DecodeError e;
        e.kind = DecodeError::Kind::WrongPrefix;
        e.prefix = p;
        return e;
    }
    if (b[2] != tag) {
        DecodeError e;
        e.kind = DecodeError::Kind::WrongTag;
        e.found = b[2];
        e.expected = tag;
        return e;
    }
    if (b.size() < min_len) return truncated(min_len, b.size());
    return std::nullopt;
}

ChannelId channel_at(std::span<const uint8_t> b) {
    ChannelId id{};
    std::memcpy(id.data(), b.data() + 3, id.size());
    return id;
}

DecodeError bad_code(uint8_t found) {
    DecodeError e;
    e.kind = DecodeError::Kind::BadCode;
    e.found = found;
    return e;
}

}  // namespace

const ChannelId& ReplicationMessage::channel_id() const noexcept {
    return std::visit([](const auto& m) -> const ChannelId& { return m.channel_id; }, body);
}

std::string DecodeError::to_string() const {
    switch (kind) {
        case Kind::Truncated:
            return fmt::format("replication message truncated: needed {} bytes, have {}", needed, available);
        case Kind::WrongPrefix: return fmt::format("replication message has prefix {:#06x}, expected 0x0e00", prefix);
        case Kind::WrongTag:
            if (expected == 0) return fmt::format("replication message has unknown tag {:#04x}", found);
            return fmt::format("replication message has tag {:#04x}, expected {:#04x}", found, expected);
        case Kind::BadCode: return fmt::format("replication message has an out-of-range code byte {}", found);
        case Kind::InvalidUtf8: return "replication message text is not valid UTF-8";
    }
    return "replication message undecodable";
}

size_t utf8_cut(std::string_view text, size_t max) noexcept {
    if (text.size() <= max) return text.size();
    size_t cut = max;
    // Back off over continuation bytes: the character starting before them would be split.
    while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

std::vector<uint8_t> encode(const Heartbeat& m) {
    const size_t members = std::min(m.members.size(), kMaxHeartbeatMembers);
    const size_t backers = members == 0 ? 0 : std::min(m.backers.size(), kMaxHeartbeatBackers);
    auto out = head(kTagHeartbeat, m.channel_id,
                    kHeartbeatFollowingEpochBytes + (members == 0 ? 0 : 1 + 8 * members + 17) +
                        (backers == 0 ? 0 : 1 + 8 * backers));
    put_u64(out, m.next_seq);
    out.push_back(m.role);
    put_u64(out, m.clock_ms);
    put_u64(out, m.log_epoch);
    put_u64(out, m.following);
    put_u64(out, m.following_epoch);
    if (members > 0) {
        out.push_back(static_cast<uint8_t>(members));
        for (size_t i = 0; i < members; ++i) put_u64(out, m.members[i]);
        put_u64(out, m.proposer);
        out.push_back(static_cast<uint8_t>((m.agreed ? 1 : 0) | (m.unopened ? 2 : 0)));
        put_u64(out, m.committed);
        if (backers > 0) {
            out.push_back(static_cast<uint8_t>(backers));
            for (size_t i = 0; i < backers; ++i) put_u64(out, m.backers[i]);
        }
    }
    return out;
}

std::vector<uint8_t> encode(const SyncRequest& m) {
    auto out = head(kTagSyncRequest, m.channel_id, m.via_leader != 0 ? kSyncRequestViaBytes : kSyncRequestBytes);
    put_u64(out, m.from_seq);
    put_u32(out, m.max_bytes);
    put_u64(out, m.nonce);
    out.push_back(m.budget_class);
    if (m.via_leader != 0) {
        put_u64(out, m.via_leader);
        put_u64(out, m.via_epoch);
    }
    return out;
}

std::vector<uint8_t> encode(const SyncResponse& m) {
    size_t total = kSyncResponseHeadBytes;
    for (const auto& e : m.entries) total += 12 + e.payload.size();
    const size_t pairs = m.epochs ? std::min(m.epochs->pairs.size(), kMaxEpochPairs) : 0;
    if (m.epochs) total += 20 + 16 * pairs;
    const size_t marks = m.epochs ? std::min(m.dedup.size(), kMaxDedupMarks) : 0;
    if (marks > 0) total += 4 + 24 * marks;
    auto out = head(kTagSyncResponse, m.channel_id, total);
    put_u64(out, m.first_seq);
    put_u64(out, m.first_retained);
    put_u64(out, m.nonce);
    put_u32(out, static_cast<uint32_t>(m.entries.size()));
    for (const auto& e : m.entries) {
        put_u64(out, e.seq);
        put_u32(out, static_cast<uint32_t>(e.payload.size()));
        out.insert(out.end(), e.payload.begin(), e.payload.end());
    }
    if (m.epochs) {
        put_u64(out, m.epochs->leader_epoch);
        put_u64(out, m.epochs->next_seq);
        put_u32(out, static_cast<uint32_t>(pairs));
        for (size_t i = m.epochs->pairs.size() - pairs; i < m.epochs->pairs.size(); ++i) {
            put_u64(out, m.epochs->pairs[i].first_seq);
            put_u64(out, m.epochs->pairs[i].epoch);
        }
    }
    if (marks > 0) {
        put_u32(out, static_cast<uint32_t>(marks));
        for (size_t i = m.dedup.size() - marks; i < m.dedup.size(); ++i) {
            put_u64(out, m.dedup[i].seq);
            out.insert(out.end(), m.dedup[i].id.begin(), m.dedup[i].id.end());
        }
    }
    return out;
}

std::vector<uint8_t> encode(const SyncReject& m) {
    const size_t len = utf8_cut(m.text, kMaxRejectText);
    auto out = head(kTagSyncReject, m.channel_id, kSyncRejectHeadBytes + len);
    put_u64(out, m.from_seq);
    out.push_back(static_cast<uint8_t>(m.reason));
    put_u64(out, m.resume_seq);
    put_u64(out, m.nonce);
    put_u16(out, static_cast<uint16_t>(len));
    out.insert(out.end(), m.text.begin(), m.text.begin() + static_cast<ptrdiff_t>(len));
    return out;
}

std::vector<uint8_t> encode(const Fragment& m) {
    auto out = head(kTagFragment, m.channel_id, kFragmentHeadBytes + m.chunk.size());
    put_u64(out, m.message_id);
    put_u32(out, m.total);
    put_u32(out, m.offset);
    out.insert(out.end(), m.chunk.begin(), m.chunk.end());
    return out;
}

std::vector<uint8_t> encode(const Vote& m) {
    auto out = head(kTagVote, m.channel_id, kVoteBytes);
    out.push_back(static_cast<uint8_t>(m.kind));
    put_u64(out, m.epoch);
    put_u64(out, m.log_epoch);
    put_u64(out, m.next_seq);
    out.push_back(m.granted ? 1 : 0);
    return out;
}

std::vector<uint8_t> encode(const MessageBody& m) {
    return std::visit([](const auto& v) { return encode(v); }, m);
}

Result<Heartbeat, DecodeError> decode_heartbeat(std::span<const uint8_t> b) {
    if (auto e = check_head(b, kTagHeartbeat, kHeartbeatBytes)) return std::unexpected(*e);
    Heartbeat m;
    m.channel_id = channel_at(b);
    m.next_seq = get_u64(b, 35);
    m.role = b[43];
    if (m.role >= 4) return std::unexpected(bad_code(m.role));
    m.clock_ms = get_u64(b, 44);
    if (b.size() >= kHeartbeatExtendedBytes) {
        m.log_epoch = get_u64(b, 52);
        m.following = get_u64(b, 60);
    }
    if (b.size() >= kHeartbeatFollowingEpochBytes) m.following_epoch = get_u64(b, 68);
    if (b.size() > kHeartbeatFollowingEpochBytes) {
        const uint8_t count = b[kHeartbeatFollowingEpochBytes];
        if (count == 0 || count > kMaxHeartbeatMembers) return std::unexpected(bad_code(count));
        const size_t needed = kHeartbeatFollowingEpochBytes + 1 + 8 * size_t{count};
        if (b.size() < needed) return std::unexpected(truncated(needed, b.size()));
        for (size_t i = 0; i < count; ++i) m.members.push_back(get_u64(b, kHeartbeatFollowingEpochBytes + 1 + 8 * i));
        if (b.size() >= needed + 9) {
            m.proposer = get_u64(b, needed);
            m.agreed = (b[needed + 8] & 1) != 0;
            m.unopened = (b[needed + 8] & 2) != 0;
        }
        if (b.size() >= needed + 17) m.committed = get_u64(b, needed + 9);
        if (b.size() > needed + 17) {
            const size_t at = needed + 17;
            const uint8_t backers = b[at];
            if (backers == 0 || backers > kMaxHeartbeatBackers) return std::unexpected(bad_code(backers));
            const size_t end = at + 1 + 8 * size_t{backers};
            if (b.size() < end) return std::unexpected(truncated(end, b.size()));
            for (size_t i = 0; i < backers; ++i) m.backers.push_back(get_u64(b, at + 1 + 8 * i));
        }
    }
    return m;
}

Result<SyncRequest, DecodeError> decode_sync_request(std::span<const uint8_t> b) {
    if (auto e = check_head(b, kTagSyncRequest, kSyncRequestMinBytes)) return std::unexpected(*e);
    SyncRequest m;
    m.channel_id = channel_at(b);
    m.from_seq = get_u64(b, 35);
    m.max_bytes = get_u32(b, 43);
    m.nonce = get_u64(b, 47);
    if (b.size() > 55 && (b[55] == 1 || b[55] == 2)) m.budget_class = b[55];
    // A via leader of 0 is a request to the leader: its epoch field means nothing then.
    if (b.size() >= kSyncRequestViaBytes && get_u64(b, 56) != 0) {
        m.via_leader = get_u64(b, 56);
        m.via_epoch = get_u64(b, 64);
    }
    return m;
}

Result<SyncResponse, DecodeError> decode_sync_response(std::span<const uint8_t> b) {
    if (auto e = check_head(b, kTagSyncResponse, kSyncResponseHeadBytes)) return std::unexpected(*e);
    SyncResponse m;
    m.channel_id = channel_at(b);
    m.first_seq = get_u64(b, 35);
    m.first_retained = get_u64(b, 43);
    m.nonce = get_u64(b, 51);
    const uint32_t count = get_u32(b, 59);
    // The declared count is not trusted for the reservation: the list grows with what is present.
    m.entries.reserve(std::min<size_t>(count, kMaxReservedEntries));
    size_t at = kSyncResponseHeadBytes;
    for (uint32_t i = 0; i < count; ++i) {
        if (b.size() - at < 12) return std::unexpected(truncated(at + 12, b.size()));
        SyncEntry e;
        e.seq = get_u64(b, at);
        const uint32_t len = get_u32(b, at + 8);
        at += 12;
        if (b.size() - at < len) {
            const uint64_t needed = static_cast<uint64_t>(at) > UINT64_MAX - len ? UINT64_MAX : at + uint64_t{len};
            return std::unexpected(truncated(needed, b.size()));
        }
        e.payload = Bytes::copy_from(b.subspan(at, len));
        at += len;
        m.entries.push_back(std::move(e));
    }
    // The epoch ranges, when there: whole, at most kMaxEpochPairs, ascending; anything else is
    // undecodable (a replica must not label entries from a broken list).
    if (b.size() - at >= 20) {
        EpochRanges r;
        r.leader_epoch = get_u64(b, at);
        r.next_seq = get_u64(b, at + 8);
        const uint32_t n = get_u32(b, at + 16);
        at += 20;
        if (n > kMaxEpochPairs) return std::unexpected(bad_code(0));
        if ((b.size() - at) / 16 < n) return std::unexpected(truncated(at + uint64_t{n} * 16, b.size()));
        r.pairs.reserve(n);
        for (uint32_t i = 0; i < n; ++i, at += 16) {
            EpochPair p{get_u64(b, at), get_u64(b, at + 8)};
            if (!r.pairs.empty() && (p.first_seq <= r.pairs.back().first_seq || p.epoch <= r.pairs.back().epoch))
                return std::unexpected(bad_code(0));
            r.pairs.push_back(p);
        }
        m.epochs = std::move(r);
        // The write ids, when there: whole, at most kMaxDedupMarks, ascending by seq.
        if (b.size() - at >= 4) {
            const uint32_t k = get_u32(b, at);
            at += 4;
            if (k > kMaxDedupMarks) return std::unexpected(bad_code(0));
            if ((b.size() - at) / 24 < k) return std::unexpected(truncated(at + uint64_t{k} * 24, b.size()));
            m.dedup.reserve(k);
            for (uint32_t i = 0; i < k; ++i, at += 24) {
                DedupMark d;
                d.seq = get_u64(b, at);
                std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at + 8), d.id.size(), d.id.begin());
                if (!m.dedup.empty() && d.seq <= m.dedup.back().seq) return std::unexpected(bad_code(0));
                m.dedup.push_back(d);
            }
        }
    }
    return m;
}

std::optional<SyncResponse> decode_sync_response_prefix(std::span<const uint8_t> b) {
    if (check_head(b, kTagSyncResponse, kSyncResponseHeadBytes)) return std::nullopt;
    SyncResponse m;
    m.channel_id = channel_at(b);
    m.first_seq = get_u64(b, 35);
    m.first_retained = get_u64(b, 43);
    m.nonce = get_u64(b, 51);
    const uint32_t count = get_u32(b, 59);
    size_t at = kSyncResponseHeadBytes;
    for (uint32_t i = 0; i < count; ++i) {
        if (b.size() - at < 12) break;
        const uint64_t seq = get_u64(b, at);
        const uint32_t len = get_u32(b, at + 8);
        if (b.size() - at - 12 < len) break;
        m.entries.push_back(SyncEntry{seq, Bytes::copy_from(b.subspan(at + 12, len))});
        at += 12 + size_t{len};
    }
    if (m.entries.empty()) return std::nullopt;
    return m;
}

Result<SyncReject, DecodeError> decode_sync_reject(std::span<const uint8_t> b) {
    if (auto e = check_head(b, kTagSyncReject, kSyncRejectHeadBytes)) return std::unexpected(*e);
    SyncReject m;
    m.channel_id = channel_at(b);
    m.from_seq = get_u64(b, 35);
    const uint8_t reason = b[43];
    if (reason < 1 || reason > 5) return std::unexpected(bad_code(reason));
    m.reason = static_cast<RejectReason>(reason);
    m.resume_seq = get_u64(b, 44);
    m.nonce = get_u64(b, 52);
    const uint16_t len = get_u16(b, 60);
    if (b.size() - kSyncRejectHeadBytes < len) return std::unexpected(truncated(kSyncRejectHeadBytes + len, b.size()));
    std::string_view text(reinterpret_cast<const char*>(b.data()) + kSyncRejectHeadBytes, len);
    if (!utf8_valid(text)) {
        DecodeError e;
        e.kind = DecodeError::Kind::InvalidUtf8;
        return std::unexpected(e);
    }
    m.text.assign(text);
    return m;
}

Result<Fragment, DecodeError> decode_fragment(std::span<const uint8_t> b) {
    if (auto e = check_head(b, kTagFragment, kFragmentHeadBytes)) return std::unexpected(*e);
    Fragment m;
    m.channel_id = channel_at(b);
    m.message_id = get_u64(b, 35);
    m.total = get_u32(b, 43);
    m.offset = get_u32(b, 47);
    m.chunk = Bytes::copy_from(b.subspan(kFragmentHeadBytes));
    return m;
}

Result<Vote, DecodeError> decode_vote(std::span<const uint8_t> b) {
    if (auto e = check_head(b, kTagVote, kVoteBytes)) return std::unexpected(*e);
    Vote m;
    m.channel_id = channel_at(b);
    if (b[35] > 3) return std::unexpected(bad_code(b[35]));
    m.kind = static_cast<Vote::Kind>(b[35]);
    m.epoch = get_u64(b, 36);
    m.log_epoch = get_u64(b, 44);
    m.next_seq = get_u64(b, 52);
    if (b[60] > 1) return std::unexpected(bad_code(b[60]));
    m.granted = b[60] == 1;
    return m;
}

Result<MessageBody, DecodeError> decode_message(std::span<const uint8_t> b) {
    auto lift = [](auto r) -> Result<MessageBody, DecodeError> {
        if (!r) return std::unexpected(r.error());
        return MessageBody(std::move(*r));
    };
    if (b.size() < 3) return std::unexpected(truncated(3, b.size()));
    switch (b[2]) {
        case kTagSyncRequest: return lift(decode_sync_request(b));
        case kTagSyncResponse: return lift(decode_sync_response(b));
        case kTagHeartbeat: return lift(decode_heartbeat(b));
        case kTagSyncReject: return lift(decode_sync_reject(b));
        case kTagVote: return lift(decode_vote(b));
        default: break;
    }
    if (const uint16_t p = get_u16(b, 0); p != kSubprotocol) {
        DecodeError e;
        e.kind = DecodeError::Kind::WrongPrefix;
        e.prefix = p;
        return std::unexpected(e);
    }
    DecodeError e;
    e.kind = DecodeError::Kind::WrongTag;
    e.found = b[2];
    return std::unexpected(e);
}

std::optional<ChannelId> peek_channel(std::span<const uint8_t> b) noexcept {
    if (b.size() < kHeadBytes || get_u16(b, 0) != kSubprotocol) return std::nullopt;
    return channel_at(b);
}

std::vector<Bytes> split_for_send(std::vector<uint8_t> encoded, const ChannelId& channel_id, uint64_t message_id) {
    std::vector<Bytes> out;
    if (encoded.size() <= kMaxEventBytes) {
        out.emplace_back(std::move(encoded));
        return out;
    }
    const Bytes whole(std::move(encoded));
    out.reserve((whole.size() + kMaxFragmentChunk - 1) / kMaxFragmentChunk);
    for (size_t off = 0; off < whole.size(); off += kMaxFragmentChunk) {
        Fragment f;
        f.channel_id = channel_id;
        f.message_id = message_id;
        f.total = static_cast<uint32_t>(whole.size());
        f.offset = static_cast<uint32_t>(off);
        f.chunk = whole.slice(off, std::min(kMaxFragmentChunk, whole.size() - off));
        out.emplace_back(encode(f));
    }
    return out;
}

}  // namespace qel::redex::replication
