#pragma once
// This process's resident set size, read from /proc/self/status: what the memory-bound tests watch.

#include <cstdint>
#include <fstream>
#include <string>

namespace qel::test {

// Resident set in KiB, or 0 when it cannot be read.
inline uint64_t rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
    return 0;
}

}  // namespace qel::test
