#include "cortex/record.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "base/le_bytes.hpp"
#include "base/xxh3.hpp"

namespace qel::cortex {

namespace {

uint64_t load_u64_le(const uint8_t* p) noexcept { return le::get64(p); }

void store_u64_le(uint8_t* p, uint64_t v) noexcept { le::put64(p, v); }

}  // namespace

std::string_view model_word(Model m) noexcept {
    switch (m) {
        case Model::Tasks: return "tasks";
        case Model::Memories: return "memories";
        case Model::Workflow: return "workflow";
    }
    return "tasks";
}

std::string_view model_channel(Model m) noexcept {
    switch (m) {
        case Model::Tasks: return "cortex/tasks";
        case Model::Memories: return "cortex/memories";
        case Model::Workflow: return "cortex/workflow";
    }
    return "cortex/tasks";
}

bool is_known_code(Model m, uint8_t code) noexcept {
    switch (m) {
        case Model::Tasks: return code >= 1 && code <= 4;
        case Model::Memories: return code >= 16 && code <= 20;
        case Model::Workflow: return code >= 1 && code <= 7;
    }
    return false;
}

EventMeta EventMeta::parse(std::span<const uint8_t> record) noexcept {
    EventMeta h;
    const uint8_t* p = record.data();
    h.dispatch = p[0];
    h.flags = p[1];
    h.reserved = le::get16(p + 2);
    h.origin = load_u64_le(p + 4);
    h.seq = load_u64_le(p + 12);
    h.checksum = le::get32(p + 20);
    return h;
}

uint32_t checksum_v2(std::span<const uint8_t> record) noexcept {
    // The hash runs over one contiguous input; the header is masked in a copy only when the stored
    // reserved or checksum bytes are non-zero, which they are for every record read back.
    if (record.size() < kHeaderLen) return 0;
    std::array<uint8_t, kHeaderLen> head;
    std::memcpy(head.data(), record.data(), kHeaderLen);
    head[2] = head[3] = 0;
    std::memset(head.data() + kChecksumOffset, 0, 4);
    if (std::memcmp(head.data(), record.data(), kHeaderLen) == 0) {
        return static_cast<uint32_t>(xxh3_64(record));
    }
    if (record.size() == kHeaderLen) return static_cast<uint32_t>(xxh3_64(std::span<const uint8_t>(head)));
    // Small records (the usual case) are masked on the stack; larger ones in one heap copy.
    std::array<uint8_t, 512> small;
    std::vector<uint8_t> large;
    uint8_t* buf = small.data();
    if (record.size() > small.size()) {
        large.resize(record.size());
        buf = large.data();
    }
    std::memcpy(buf, head.data(), kHeaderLen);
    std::memcpy(buf + kHeaderLen, record.data() + kHeaderLen, record.size() - kHeaderLen);
    return static_cast<uint32_t>(xxh3_64(std::span<const uint8_t>(buf, record.size())));
}

uint32_t checksum_v1(std::span<const uint8_t> body) noexcept { return static_cast<uint32_t>(xxh3_64(body)); }

RecordBuilder::RecordBuilder(uint8_t dispatch, uint64_t origin, uint64_t seq, size_t reserve)
    : RecordBuilder(std::vector<uint8_t>(), dispatch, origin, seq, reserve) {}

RecordBuilder::RecordBuilder(std::vector<uint8_t> buffer, uint8_t dispatch, uint64_t origin, uint64_t seq,
                             size_t reserve)
    : w_(std::move(buffer)) {
    w_.reserve(reserve);
    std::array<uint8_t, kHeaderLen> head{};
    head[0] = dispatch;
    store_u64_le(head.data() + 4, origin);
    store_u64_le(head.data() + 12, seq);
    // One bulk copy into the reserved buffer (a byte-by-byte fill costs a store and a bounds check per
    // byte on every write). g++ 12 takes the insert into the still-empty vector for an overflow at -O2.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
    w_.put_fixed(head);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
}

std::vector<uint8_t> RecordBuilder::finish() {
    std::vector<uint8_t> out = w_.take();
    // The header is written with zero reserved and checksum bytes, so the buffer hashes as it is.
    const uint32_t sum = static_cast<uint32_t>(xxh3_64(out));
    le::put32(out.data() + kChecksumOffset, sum);
    return out;
}

FixedRecordBuilder::FixedRecordBuilder(std::span<uint8_t> buffer, uint8_t dispatch, uint64_t origin,
                                       uint64_t seq) noexcept
    : begin_(buffer.data()), end_(buffer.data() + kHeaderLen) {
    begin_[0] = dispatch;
    begin_[1] = 0;
    le::put16(begin_ + 2, 0);
    store_u64_le(begin_ + 4, origin);
    store_u64_le(begin_ + 12, seq);
    le::put32(begin_ + kChecksumOffset, 0);
}

void FixedRecordBuilder::put_string(std::string_view s) noexcept {
    put_u64(s.size());
    if (!s.empty()) std::memcpy(end_, s.data(), s.size());
    end_ += s.size();
}

std::span<const uint8_t> FixedRecordBuilder::seal() noexcept {
    // Reserved and checksum bytes are zero, so the bytes hash as they are (as finish() does).
    const std::span<const uint8_t> record(begin_, end_);
    le::put32(begin_ + kChecksumOffset, static_cast<uint32_t>(xxh3_64(record)));
    return record;
}

Result<std::optional<CheckedRecord>, redex::RedexError> check_record(Model m, uint64_t redex_seq,
                                                                     std::span<const uint8_t> payload,
                                                                     Checksum checksum) {
    if (payload.size() < kHeaderLen) {
        return std::unexpected(redex::RedexError::decode(
            fmt::format("{} payload too short: {} bytes (need >= 24)", model_word(m), payload.size())));
    }
    const EventMeta h = EventMeta::parse(payload);
    const auto body = payload.subspan(kHeaderLen);
    if (checksum == Checksum::Sealed) {
        if (!is_known_code(m, h.dispatch)) return std::optional<CheckedRecord>{};
        return std::optional<CheckedRecord>{CheckedRecord{h.dispatch, body}};
    }
    const uint32_t v2 = checksum_v2(payload);
    if (v2 != h.checksum && checksum_v1(body) != h.checksum) {
        return std::unexpected(redex::RedexError::decode(
            fmt::format("{} fold: EventMeta checksum mismatch at seq {} (got 0x{:08x}, v2 expected 0x{:08x})",
                        model_word(m), redex_seq, h.checksum, v2)));
    }
    if (!is_known_code(m, h.dispatch)) return std::optional<CheckedRecord>{};
    return std::optional<CheckedRecord>{CheckedRecord{h.dispatch, body}};
}

bool read_record_key(std::span<const uint8_t> payload, uint64_t& key) noexcept {
    // The body's first u64 varint, read in place with the codec's rules (at most ten bytes, the tenth
    // holding only the top bit): every fold of an entry asks, and the codec's reader cost as much as
    // the rest of the journal's bookkeeping.
    if (payload.size() <= kHeaderLen) return false;
    const uint8_t* p = payload.data() + kHeaderLen;
    const std::size_t n = std::min<std::size_t>(payload.size() - kHeaderLen, 10);
    uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const uint8_t b = p[i];
        if (i == 9) {
            if (b > 0x01) return false;
            key = v | uint64_t{b} << 63;
            return true;
        }
        v |= uint64_t{b & 0x7fu} << (7 * i);
        if ((b & 0x80) == 0) {
            key = v;
            return true;
        }
    }
    return false;
}

std::string codec_message(RecordError e, unsigned varint_width) {
    switch (e.kind) {
        case RecordError::Kind::EndOfInput: return "Hit the end of buffer, expected more data";
        case RecordError::Kind::BadUtf8: return "Tried to parse invalid utf-8";
        case RecordError::Kind::BadVarint:
            return fmt::format("varint does not terminate within {} bytes", varint_width);
        case RecordError::Kind::BadOptionByte: return "invalid value: option tag";
        case RecordError::Kind::InvalidValue: return "invalid value";
    }
    return "invalid value";
}

}  // namespace qel::cortex
