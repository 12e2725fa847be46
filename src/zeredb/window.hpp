#pragma once
// Tumbling windows over seq. Each window that received a row becomes {origin 0, seq start,
// WindowBoundary}: start, end, row count, then per row origin, seq and the payload with its length,
// all as varints. Rows in a window are ordered by seq, then origin (stable).

#include <cstdint>

#include "zeredb/limits.hpp"
#include "zeredb/query.hpp"

namespace qel::zeredb {

struct WindowBoundary {
    uint64_t start = 0;
    uint64_t end = 0;
    Rows rows;

    Bytes encode() const;
    static DbResult<WindowBoundary> decode(std::span<const uint8_t> bytes);
};

// Refuses size 0 with "Window size must be >= 1". The end of the last window saturates at 2^64 - 1.
DbResult<Rows> window_rows(Rows rows, uint64_t size, Budget& budget);

}  // namespace qel::zeredb
