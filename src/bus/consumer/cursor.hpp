#pragma once
// The composite cursor: the per-shard positions of a poll packed into one opaque text, the base64
// (standard alphabet, padded) of a compact JSON object from decimal shard id to position string.
// Compare cursors by their decoded maps, never as texts.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "bus/consumer/position.hpp"

namespace qel::bus {

struct CompositeCursor {
    static std::string encode(const PositionsMap& positions);
    // The positions map, or the failure message (base64, JSON or shard key).
    static Result<PositionsMap, std::string> decode(std::string_view text);
};

// A text between double quotes with '"', '\\', tab, CR and LF escaped and other control characters
// written as \u{hex}; used to name a faulty shard key.
std::string quoted_form(std::string_view text);

}  // namespace qel::bus
