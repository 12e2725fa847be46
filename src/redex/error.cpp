#include "redex/error.hpp"

#include <fmt/format.h>

namespace qel::redex {

std::string RedexError::to_string() const {
    switch (kind) {
        case Kind::Channel:
        case Kind::NotLeader:
        case Kind::ListConflict: return "channel error: " + detail;
        case Kind::Encode: return "encode failed: " + detail;
        case Kind::Decode: return "decode failed: " + detail;
        case Kind::Io: return "io: " + detail;
        case Kind::Unauthorized: return "unauthorized";
        case Kind::Closed: return "file closed";
        case Kind::Lagged: return "tail subscriber lagged; stream disconnected";
        default: return detail;
    }
}

RedexError RedexError::payload_too_large(uint64_t len, uint64_t max) {
    return {Kind::PayloadTooLarge, fmt::format("payload too large: {} bytes (max {})", len, max)};
}

RedexError RedexError::segment_offset_overflow(uint64_t offset) {
    return {Kind::SegmentOffsetOverflow, fmt::format("segment offset overflow: offset {} exceeds u32::MAX", offset)};
}

RedexError RedexError::sequence_out_of_range(uint64_t seq, uint64_t first, uint64_t end) {
    return {Kind::SequenceOutOfRange,
            fmt::format("sequence {} is outside the retained range [{}, {})", seq, first, end)};
}

RedexError RedexError::seq_guard(uint64_t expected, uint64_t found) {
    return {Kind::SeqGuard, fmt::format("seq guard failed: expected next_seq {}, found {}", expected, found)};
}

RedexError RedexError::not_leader(const std::string& name, std::optional<uint64_t> leader) {
    RedexError e = not_leader(name);
    if (leader) e.detail += fmt::format(": its leader is {:#x}", *leader);
    return e;
}

}  // namespace qel::redex
