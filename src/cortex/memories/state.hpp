#pragma once
// The memories model's state and its fold. Memories are shared immutable records: a result list holds
// the same records as the map, and the fold changes a memory by replacing the map's record with a
// changed copy, so lists handed out earlier keep the values they were computed from.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "cortex/events.hpp"
#include "redex/error.hpp"

namespace qel::cortex {

struct Memory {
    uint64_t id = 0;
    std::string content;
    std::vector<std::string> tags;
    std::string source;
    uint64_t created_ns = 0;
    uint64_t updated_ns = 0;
    bool pinned = false;
    friend bool operator==(const Memory&, const Memory&) = default;
};

using MemoryRef = std::shared_ptr<const Memory>;

struct MemoriesState {
    std::unordered_map<uint64_t, MemoryRef> memories;

    // Applies one decoded event. A store of a known id replaces content, tags and source and keeps
    // created_ns and pinned; retag, pin and unpin of an unknown id change nothing.
    void apply(const memories::Event& e);
    void apply(memories::Event&& e);
};

// One entry of "cortex/memories": the record check, then the event applied; a refused record
// changes nothing.
// `checksum` Sealed: a record this process built itself (see check_record).
Result<void, redex::RedexError> fold_memories(MemoriesState& state, uint64_t redex_seq,
                                              std::span<const uint8_t> payload, Checksum checksum = Checksum::Verify);

}  // namespace qel::cortex
