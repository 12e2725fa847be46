#include "cortex/errors.hpp"

#include <charconv>

#include <fmt/format.h>

namespace qel::cortex {

std::string CortexAdapterError::to_string() const {
    switch (kind) {
        case Kind::Redex: return "redex: " + redex.to_string();
        case Kind::Closed: return "adapter closed";
        case Kind::FoldStopped: return fmt::format("fold stopped at seq {}", seq);
        case Kind::FoldStoppedBefore:
            return fmt::format("fold stopped before seq {}; folded through {}", seq,
                               folded_through ? fmt::format("Some({})", *folded_through) : std::string("None"));
        case Kind::StartPositionNeedsSnapshot:
            return fmt::format("StartPosition::{} requires open_from_snapshot, not open", start_position);
    }
    return "adapter closed";
}

std::string TokenWaitError::to_string() const {
    switch (kind) {
        case Kind::TimedOut: return "read-your-writes wait timed out";
        case Kind::OriginMismatch:
            return fmt::format("token origin {:016x} != adapter origin {:016x}", token_origin, adapter_origin);
        case Kind::QueueSaturated: return "read-your-writes wait-queue saturated; retry later";
        case Kind::Stopped:
            if (!applied_through) return "fold task stopped before applying any event";
            return fmt::format("fold task stopped before reaching token seq (applied through {})", *applied_through);
        case Kind::NotApplied: return "write was not applied: " + reason;
    }
    return "read-your-writes wait timed out";
}

int TokenWaitError::code() const noexcept {
    switch (kind) {
        case Kind::TimedOut: return 1;
        case Kind::OriginMismatch: return -104;
        case Kind::QueueSaturated: return -105;
        case Kind::Stopped: return -106;
        case Kind::NotApplied: return -107;
    }
    return 1;
}

std::string WriteTokenParseError::to_string() const {
    switch (kind) {
        case Kind::MissingColon: return "expected `<origin_hex>:<seq>`";
        case Kind::BadOrigin: return "origin must be 16 lowercase hex chars";
        case Kind::BadSeq: return "seq must be a decimal u64";
    }
    return "expected `<origin_hex>:<seq>`";
}

std::string WriteToken::to_string() const { return fmt::format("{:016x}:{}", origin_hash, seq); }

Result<WriteToken, WriteTokenParseError> WriteToken::parse(std::string_view text) {
    using K = WriteTokenParseError::Kind;
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::unexpected(WriteTokenParseError{K::MissingColon});
    const std::string_view origin = text.substr(0, colon);
    const std::string_view seq = text.substr(colon + 1);

    if (origin.size() != 16) return std::unexpected(WriteTokenParseError{K::BadOrigin});
    uint64_t o = 0;
    for (char c : origin) {
        uint64_t d;
        if (c >= '0' && c <= '9') {
            d = static_cast<uint64_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<uint64_t>(c - 'a' + 10);
        } else {
            return std::unexpected(WriteTokenParseError{K::BadOrigin});
        }
        o = (o << 4) | d;
    }

    // Digits only: no sign, no spaces; a value past u64::MAX is refused.
    uint64_t s = 0;
    const auto [end, ec] = std::from_chars(seq.data(), seq.data() + seq.size(), s, 10);
    if (seq.empty() || ec != std::errc{} || end != seq.data() + seq.size() || seq.front() == '+' ||
        seq.front() == '-') {
        return std::unexpected(WriteTokenParseError{K::BadSeq});
    }
    return WriteToken{o, s};
}

std::string QelDbError::to_string() const {
    switch (kind) {
        case Kind::Cortex: return "cortex: " + cortex.to_string();
        case Kind::ModelNotIncluded: return fmt::format("model '{}' was not included in this QelDb", text);
        case Kind::Snapshot: return "snapshot: " + text;
        case Kind::NoModels: return "QelDb must include at least one model; call with_tasks() or with_memories()";
    }
    return "QelDb must include at least one model; call with_tasks() or with_memories()";
}

}  // namespace qel::cortex
