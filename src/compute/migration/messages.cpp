#include "compute/migration/messages.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "base/le_bytes.hpp"
#include "compute/migration/vocab.hpp"

namespace qel::compute::migration {

namespace {

constexpr uint8_t kCds1[4] = {0x43, 0x44, 0x53, 0x31};

uint64_t rd64(std::span<const uint8_t> b, size_t at) noexcept {
    uint64_t v;
    std::memcpy(&v, b.data() + at, 8);
    return v;
}
uint32_t rd32(std::span<const uint8_t> b, size_t at) noexcept {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
uint16_t rd16(std::span<const uint8_t> b, size_t at) noexcept {
    uint16_t v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

void put64(std::vector<uint8_t>& out, uint64_t v) {
    const size_t at = out.size();
    out.resize(at + 8);
    std::memcpy(out.data() + at, &v, 8);
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
    const size_t at = out.size();
    out.resize(at + 4);
    std::memcpy(out.data() + at, &v, 4);
}
void put16(std::vector<uint8_t>& out, uint16_t v) {
    const size_t at = out.size();
    out.resize(at + 2);
    std::memcpy(out.data() + at, &v, 2);
}
void put_link(std::vector<uint8_t>& out, const CausalLink& l) {
    put64(out, l.origin_hash);
    put64(out, l.horizon_encoded);
    put64(out, l.sequence);
    put64(out, l.parent_hash);
}
CausalLink rd_link(std::span<const uint8_t> b, size_t at) noexcept {
    CausalLink l{};
    l.origin_hash = rd64(b, at);
    l.horizon_encoded = rd64(b, at + 8);
    l.sequence = rd64(b, at + 16);
    l.parent_hash = rd64(b, at + 24);
    return l;
}

std::unexpected<MigrationError> fail(std::string text) { return std::unexpected(state_failed(std::move(text))); }

// The first fault of a UTF-8 text, described as the validating decoder of the other end words it:
// the index of the first bad byte, and how long the bad sequence is (none when the text ends inside one).
std::optional<std::string> utf8_fault(std::span<const uint8_t> s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const uint8_t first = s[i];
        if (first < 0x80) {
            ++i;
            continue;
        }
        const size_t start = i;
        auto invalid = [&](size_t len) {
            return fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, start);
        };
        auto incomplete = [&] { return fmt::format("incomplete utf-8 byte sequence from index {}", start); };
        auto cont = [](uint8_t b) { return (b & 0xC0) == 0x80; };
        int width = 0;
        if (first >= 0xC2 && first <= 0xDF)
            width = 2;
        else if (first >= 0xE0 && first <= 0xEF)
            width = 3;
        else if (first >= 0xF0 && first <= 0xF4)
            width = 4;
        if (width == 0) return invalid(1);
        if (i + 1 >= n) return incomplete();
        const uint8_t second = s[i + 1];
        if (width == 2) {
            if (!cont(second)) return invalid(1);
            i += 2;
            continue;
        }
        bool second_ok = false;
        if (width == 3) {
            second_ok = (first == 0xE0 && second >= 0xA0 && second <= 0xBF) ||
                        (first >= 0xE1 && first <= 0xEC && cont(second)) ||
                        (first == 0xED && second >= 0x80 && second <= 0x9F) || (first >= 0xEE && cont(second));
        } else {
            second_ok = (first == 0xF0 && second >= 0x90 && second <= 0xBF) ||
                        (first >= 0xF1 && first <= 0xF3 && cont(second)) ||
                        (first == 0xF4 && second >= 0x80 && second <= 0x8F);
        }
        if (!second_ok) return invalid(1);
        if (i + 2 >= n) return incomplete();
        if (!cont(s[i + 2])) return invalid(2);
        if (width == 3) {
            i += 3;
            continue;
        }
        if (i + 3 >= n) return incomplete();
        if (!cont(s[i + 3])) return invalid(3);
        i += 4;
    }
    return std::nullopt;
}

std::string bytes_debug(std::span<const uint8_t> b) {
    std::string out = "[";
    for (size_t i = 0; i < b.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(b[i]);
    }
    out += "]";
    return out;
}

std::string link_debug(const CausalLink& l) {
    return fmt::format("CausalLink {{ origin_hash: {}, horizon_encoded: {}, sequence: {}, parent_hash: {} }}",
                       l.origin_hash, l.horizon_encoded, l.sequence, l.parent_hash);
}

}  // namespace

Result<std::string, std::string> read_short_text(std::span<const uint8_t> bytes, size_t& offset,
                                                 std::string_view field) {
    if (bytes.size() < offset || bytes.size() - offset < 2)
        return std::unexpected(fmt::format("truncated {} length prefix", field));
    const uint16_t t = rd16(bytes, offset);
    if (bytes.size() - offset - 2 < t) return std::unexpected(fmt::format("truncated {} body", field));
    auto body = bytes.subspan(offset + 2, t);
    if (auto fault = utf8_fault(body)) return std::unexpected(fmt::format("{} is not valid UTF-8: {}", field, *fault));
    offset += 2 + t;
    return std::string(reinterpret_cast<const char*>(body.data()), body.size());
}

uint64_t MigrationMessage::daemon_origin() const noexcept {
    return std::visit([](const auto& m) { return m.daemon_origin; }, kind);
}

Result<std::vector<uint8_t>, MigrationError> MigrationMessage::to_bytes() const {
    std::vector<uint8_t> out;
    out.push_back(tag());
    put64(out, daemon_origin());
    if (auto* m = as<TakeSnapshot>()) {
        put64(out, m->target_node);
    } else if (auto* m = as<SnapshotReady>()) {
        if (m->snapshot_bytes.size() > std::numeric_limits<uint32_t>::max())
            return fail(fmt::format("snapshot_bytes length {} exceeds u32::MAX", m->snapshot_bytes.size()));
        out.reserve(29 + m->snapshot_bytes.size());
        put64(out, m->seq_through);
        put32(out, m->chunk_index);
        put32(out, m->total_chunks);
        put32(out, static_cast<uint32_t>(m->snapshot_bytes.size()));
        out.insert(out.end(), m->snapshot_bytes.begin(), m->snapshot_bytes.end());
    } else if (auto* m = as<RestoreComplete>()) {
        put64(out, m->restored_seq);
    } else if (auto* m = as<ReplayComplete>()) {
        put64(out, m->replayed_seq);
        put_link(out, m->target_head);
    } else if (auto* m = as<CutoverNotify>()) {
        put64(out, m->target_node);
    } else if (auto* m = as<MigrationFailed>()) {
        const uint16_t code = reason_code(m->reason);
        put16(out, code);
        if (const std::string* text = reason_text(m->reason)) {
            if (text->size() > std::numeric_limits<uint16_t>::max())
                return fail(fmt::format("failure reason message length {} exceeds u16::MAX", text->size()));
            put16(out, static_cast<uint16_t>(text->size()));
            out.insert(out.end(), text->begin(), text->end());
        } else if (code == 6) {
            out.push_back(reason_attempts(m->reason));
        }
    } else if (auto* m = as<BufferedEvents>()) {
        if (m->events.size() > std::numeric_limits<uint32_t>::max())
            return fail(fmt::format("events length {} exceeds u32::MAX", m->events.size()));
        size_t total = 13;
        for (const auto& e : m->events) total += 44 + e.payload.size();
        out.reserve(total);
        put32(out, static_cast<uint32_t>(m->events.size()));
        for (const auto& e : m->events) {
            if (e.payload.size() > std::numeric_limits<uint32_t>::max())
                return fail(fmt::format("event payload length {} exceeds u32::MAX", e.payload.size()));
            put_link(out, e.link);
            put32(out, static_cast<uint32_t>(e.payload.size()));
            out.insert(out.end(), e.payload.begin(), e.payload.end());
            put64(out, e.received_at);
        }
    } else if (auto* m = as<ActivateAck>()) {
        put64(out, m->replayed_seq);
    }
    return out;
}

Result<MigrationMessage, MigrationError> MigrationMessage::from_bytes(std::span<const uint8_t> b) {
    if (b.empty()) return fail("empty message");
    const size_t n = b.size();
    const uint8_t tag = b[0];
    auto need = [&](size_t len, const char* text) -> std::optional<std::unexpected<MigrationError>> {
        if (n < len) return fail(text);
        return std::nullopt;
    };
    switch (tag) {
        case 0:
            if (auto e = need(17, "truncated TakeSnapshot")) return *e;
            return MigrationMessage(TakeSnapshot{rd64(b, 1), rd64(b, 9)});
        case 1: {
            if (auto e = need(29, "truncated SnapshotReady")) return *e;
            SnapshotReady m;
            m.daemon_origin = rd64(b, 1);
            m.seq_through = rd64(b, 9);
            m.chunk_index = rd32(b, 17);
            m.total_chunks = rd32(b, 21);
            const uint32_t len = rd32(b, 25);
            if (m.total_chunks == 0) return fail("SnapshotReady: total_chunks must be >= 1");
            if (m.total_chunks > kMaxTotalChunks)
                return fail(fmt::format("SnapshotReady: total_chunks {} exceeds MAX_TOTAL_CHUNKS ({})", m.total_chunks,
                                        kMaxTotalChunks));
            if (m.chunk_index >= m.total_chunks)
                return fail(fmt::format("SnapshotReady: chunk_index {} out of range for total_chunks {}", m.chunk_index,
                                        m.total_chunks));
            if (len > kMaxSnapshotChunkSize)
                return fail(fmt::format("SnapshotReady: chunk len {} exceeds MAX_SNAPSHOT_CHUNK_SIZE ({})", len,
                                        kMaxSnapshotChunkSize));
            if (n - 29 < len) return fail("truncated snapshot payload");
            m.snapshot_bytes = Bytes::copy_from(b.subspan(29, len));
            return MigrationMessage(std::move(m));
        }
        case 2:
            if (auto e = need(17, "truncated RestoreComplete")) return *e;
            return MigrationMessage(RestoreComplete{rd64(b, 1), rd64(b, 9)});
        case 3:
            if (auto e = need(49, "truncated ReplayComplete")) return *e;
            return MigrationMessage(ReplayComplete{rd64(b, 1), rd64(b, 9), rd_link(b, 17)});
        case 4:
            if (auto e = need(17, "truncated CutoverNotify")) return *e;
            return MigrationMessage(CutoverNotify{rd64(b, 1), rd64(b, 9)});
        case 5:
            if (auto e = need(9, "truncated CleanupComplete")) return *e;
            return MigrationMessage(CleanupComplete{rd64(b, 1)});
        case 6: {
            if (auto e = need(11, "truncated MigrationFailed header")) return *e;
            const uint64_t origin = rd64(b, 1);
            const uint16_t code = rd16(b, 9);
            switch (code) {
                case 0:
                case 1:
                case 2:
                case 4: return MigrationMessage(MigrationFailed{origin, make_reason(code)});
                case 3:
                case 5: {
                    size_t at = 11;
                    auto text =
                        read_short_text(b, at, code == 3 ? "StateFailed message" : "IdentityTransportFailed message");
                    if (!text) return fail(std::move(text.error()));
                    return MigrationMessage(MigrationFailed{origin, make_reason(code, std::move(*text))});
                }
                case 6:
                    if (n == 11) return fail("truncated NotReadyTimeout attempts field");
                    return MigrationMessage(MigrationFailed{origin, make_reason(6, {}, b[11])});
                default: return fail(fmt::format("unknown MigrationFailureReason code {}", code));
            }
        }
        case 7: {
            if (auto e = need(13, "truncated BufferedEvents")) return *e;
            BufferedEvents m;
            m.daemon_origin = rd64(b, 1);
            const uint32_t count = rd32(b, 9);
            const size_t remaining = n - 13;
            const size_t max_possible = remaining / kMinBufferedEventSize;
            if (count > max_possible || count > kMaxBufferedEvents)
                return fail(
                    fmt::format("BufferedEvents: count {} exceeds bound (remaining={}, min_event_size={}, "
                                "max_possible={}, hard_cap={})",
                                count, remaining, kMinBufferedEventSize, max_possible, kMaxBufferedEvents));
            m.events.reserve(count);
            size_t at = 13;
            for (uint32_t i = 0; i < count; ++i) {
                if (n - at < 36) return fail("truncated buffered event");
                CausalEvent e{};
                e.link = rd_link(b, at);
                const uint32_t p = rd32(b, at + 32);
                at += 36;
                if (p > kMaxBufferedEventPayload)
                    return fail(
                        fmt::format("buffered event payload {} exceeds per-event cap {}", p, kMaxBufferedEventPayload));
                if (n - at < static_cast<size_t>(p) + 8) return fail("truncated event payload");
                e.payload = Bytes::copy_from(b.subspan(at, p));
                e.received_at = rd64(b, at + p);
                at += p + 8;
                m.events.push_back(std::move(e));
            }
            return MigrationMessage(std::move(m));
        }
        case 8:
            if (auto e = need(9, "truncated ActivateTarget")) return *e;
            return MigrationMessage(ActivateTarget{rd64(b, 1)});
        case 9:
            if (auto e = need(17, "truncated ActivateAck")) return *e;
            return MigrationMessage(ActivateAck{rd64(b, 1), rd64(b, 9)});
        default: return fail(fmt::format("unknown message type: {}", tag));
    }
}

std::string MigrationMessage::debug() const {
    if (auto* m = as<TakeSnapshot>())
        return fmt::format("TakeSnapshot {{ daemon_origin: {}, target_node: {} }}", m->daemon_origin, m->target_node);
    if (auto* m = as<SnapshotReady>())
        return fmt::format(
            "SnapshotReady {{ daemon_origin: {}, snapshot_bytes: {}, seq_through: {}, chunk_index: {}, "
            "total_chunks: {} }}",
            m->daemon_origin, bytes_debug(m->snapshot_bytes.span()), m->seq_through, m->chunk_index, m->total_chunks);
    if (auto* m = as<RestoreComplete>())
        return fmt::format("RestoreComplete {{ daemon_origin: {}, restored_seq: {} }}", m->daemon_origin,
                           m->restored_seq);
    if (auto* m = as<ReplayComplete>())
        return fmt::format("ReplayComplete {{ daemon_origin: {}, replayed_seq: {}, target_head: {} }}",
                           m->daemon_origin, m->replayed_seq, link_debug(m->target_head));
    if (auto* m = as<CutoverNotify>())
        return fmt::format("CutoverNotify {{ daemon_origin: {}, target_node: {} }}", m->daemon_origin, m->target_node);
    if (auto* m = as<CleanupComplete>())
        return fmt::format("CleanupComplete {{ daemon_origin: {} }}", m->daemon_origin);
    if (auto* m = as<MigrationFailed>())
        return fmt::format("MigrationFailed {{ daemon_origin: {}, reason: {} }}", m->daemon_origin,
                           reason_debug(m->reason));
    if (auto* m = as<BufferedEvents>()) {
        std::string events = "[";
        for (size_t i = 0; i < m->events.size(); ++i) {
            const auto& e = m->events[i];
            if (i) events += ", ";
            events += fmt::format("CausalEvent {{ link: {}, payload: {}, received_at: {} }}", link_debug(e.link),
                                  bytes_debug(e.payload.span()), e.received_at);
        }
        events += "]";
        return fmt::format("BufferedEvents {{ daemon_origin: {}, events: {} }}", m->daemon_origin, events);
    }
    if (auto* m = as<ActivateTarget>()) return fmt::format("ActivateTarget {{ daemon_origin: {} }}", m->daemon_origin);
    auto* m = as<ActivateAck>();
    return fmt::format("ActivateAck {{ daemon_origin: {}, replayed_seq: {} }}", m->daemon_origin, m->replayed_seq);
}

Result<std::vector<SnapshotReady>, MigrationError> chunk_snapshot(uint64_t daemon_origin, Bytes encoded,
                                                                  uint64_t seq_through) {
    std::vector<SnapshotReady> out;
    const uint64_t size = encoded.size();
    if (size <= kMaxSnapshotChunkSize) {
        out.push_back(SnapshotReady{daemon_origin, std::move(encoded), seq_through, 0, 1});
        return out;
    }
    const uint64_t count = (size + kMaxSnapshotChunkSize - 1) / kMaxSnapshotChunkSize;
    if (count > std::numeric_limits<uint32_t>::max())
        return std::unexpected(snapshot_too_large(size, kMaxChunkableSnapshot));
    out.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = i * kMaxSnapshotChunkSize;
        out.push_back(SnapshotReady{daemon_origin, encoded.slice(at, kMaxSnapshotChunkSize), seq_through,
                                    static_cast<uint32_t>(i), static_cast<uint32_t>(count)});
    }
    return out;
}

Result<std::optional<StateSnapshot>, MigrationError> check_first_chunk(const SnapshotReady& m) {
    const auto b = m.snapshot_bytes.span();
    if (b.size() < 37)
        return fail(
            fmt::format("SnapshotReady chunk 0 is {} bytes — too short for snapshot envelope (need >= 37)", b.size()));
    if (std::memcmp(b.data(), kCds1, 4) != 0)
        return fail(fmt::format("SnapshotReady chunk 0 has wrong magic bytes: {}", bytes_debug(b.first(4))));
    if (b[4] != 2) return fail(fmt::format("SnapshotReady chunk 0 carries snapshot version {} (expected {})", b[4], 2));
    EntityId id{};
    std::memcpy(id.data(), b.data() + 5, 32);
    const uint64_t origin = origin_hash_of(id);
    if (origin != m.daemon_origin)
        return fail(fmt::format("SnapshotReady chunk 0 entity_id origin {:#x} does not match daemon_origin {:#x}",
                                origin, m.daemon_origin));
    if (m.total_chunks != 1) return std::optional<StateSnapshot>();
    auto snap = decode_snapshot(m.snapshot_bytes);
    if (!snap) return fail("failed to parse snapshot bytes");
    if (snap->through_seq != m.seq_through)
        return fail(fmt::format("SnapshotReady: wire seq_through {} disagrees with snapshot.through_seq {}",
                                m.seq_through, snap->through_seq));
    return std::optional<StateSnapshot>(std::move(*snap));
}

}  // namespace qel::compute::migration
