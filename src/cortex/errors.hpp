#pragma once
// The error vocabulary of the Cortex model adapter and the read-your-writes token.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "redex/error.hpp"

namespace qel::cortex {

struct CortexAdapterError {
    enum class Kind : uint8_t { Redex, Closed, FoldStopped, FoldStoppedBefore, StartPositionNeedsSnapshot };
    Kind kind = Kind::Closed;
    redex::RedexError redex;                 // Redex
    uint64_t seq = 0;                        // FoldStopped, FoldStoppedBefore
    std::optional<uint64_t> folded_through;  // FoldStoppedBefore
    std::string start_position;              // StartPositionNeedsSnapshot: the position's name

    static CortexAdapterError from(redex::RedexError e) { return {Kind::Redex, std::move(e), 0, {}, {}}; }
    static CortexAdapterError closed() { return {Kind::Closed, {}, 0, {}, {}}; }
    static CortexAdapterError fold_stopped(uint64_t seq) { return {Kind::FoldStopped, {}, seq, {}, {}}; }
    static CortexAdapterError fold_stopped_before(uint64_t seq, std::optional<uint64_t> folded_through) {
        return {Kind::FoldStoppedBefore, {}, seq, folded_through, {}};
    }
    static CortexAdapterError start_position_needs_snapshot(std::string name) {
        return {Kind::StartPositionNeedsSnapshot, {}, 0, {}, std::move(name)};
    }

    std::string to_string() const;
    friend bool operator==(const CortexAdapterError&, const CortexAdapterError&) = default;
};

// The failures of wait_for_token; code() is the integer the C interface reports (0 is applied).
// NotApplied: the fold passed over the token's own entry (a record it refused, or a sequence missing
// from the channel), so the write never reached the state; its code is -107.
struct TokenWaitError {
    enum class Kind : uint8_t { TimedOut, OriginMismatch, QueueSaturated, Stopped, NotApplied };
    Kind kind = Kind::TimedOut;
    uint64_t token_origin = 0;                // OriginMismatch
    uint64_t adapter_origin = 0;              // OriginMismatch
    std::optional<uint64_t> applied_through;  // Stopped
    std::string reason;                       // NotApplied: why the fold passed over the entry

    static TokenWaitError not_applied(std::string why) {
        TokenWaitError e;
        e.kind = Kind::NotApplied;
        e.reason = std::move(why);
        return e;
    }

    std::string to_string() const;
    int code() const noexcept;
    friend bool operator==(const TokenWaitError&, const TokenWaitError&) = default;
};

struct WriteTokenParseError {
    enum class Kind : uint8_t { MissingColon, BadOrigin, BadSeq };
    Kind kind = Kind::MissingColon;
    std::string to_string() const;
    friend bool operator==(const WriteTokenParseError&, const WriteTokenParseError&) = default;
};

// The address of one write: the writer's origin hash and the RedEX sequence the write returned.
// Text form "{origin as 16 lower-case hex digits}:{seq in decimal}".
struct WriteToken {
    uint64_t origin_hash = 0;
    uint64_t seq = 0;

    std::string to_string() const;
    static Result<WriteToken, WriteTokenParseError> parse(std::string_view text);
    friend bool operator==(const WriteToken&, const WriteToken&) = default;
};

// Failures of the combined tasks-and-memories database handle.
struct QelDbError {
    enum class Kind : uint8_t { Cortex, ModelNotIncluded, Snapshot, NoModels };
    Kind kind = Kind::NoModels;
    CortexAdapterError cortex;  // Cortex
    std::string text;           // ModelNotIncluded: the model word; Snapshot: the detail
    std::string to_string() const;
};

}  // namespace qel::cortex
