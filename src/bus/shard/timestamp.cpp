#include "bus/shard/timestamp.hpp"

#include <fmt/format.h>

#include <string>

#include "base/invariant.hpp"

namespace qel::bus {

TimestampGenerator::TimestampGenerator() noexcept : start_ns_(monotonic_ns()) {}

void TimestampGenerator::exhausted() noexcept { QEL_BUG("TimestampGenerator: timestamp space exhausted (u64::MAX)"); }

void TimestampGenerator::would_exhaust(uint64_t last, uint64_t elapsed) noexcept {
    const std::string text = fmt::format(
        "TimestampGenerator: timestamp space exhausted (would return u64::MAX); last={}, now={}", last, elapsed);
    QEL_BUG(text.c_str());
}

}  // namespace qel::bus
