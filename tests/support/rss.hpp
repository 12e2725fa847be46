#pragma once
// This process's resident set size, read from /proc/self/status: what the memory-bound tests watch.

#include <cstdint>

namespace qel::test {

// Resident set in KiB, or 0 when it cannot be read.
uint64_t rss_kib();

}  // namespace qel::test
