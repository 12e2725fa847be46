#pragma once
// The operating system's random source. It does not fail: when the kernel cannot deliver random
// bytes the process prints one line beginning "FATAL:" and exits at once, since nothing that needs
// keys or nonces can safely go on.

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qel {

void random_bytes(std::span<uint8_t> out) noexcept;
uint64_t random_u64() noexcept;

namespace detail {
// The fill loop with the system call passed in, so the failure path can be exercised. `source` has
// the shape of getrandom(2).
using RandomSource = ssize_t (*)(void* buf, size_t len, unsigned flags);
void fill_random(std::span<uint8_t> out, RandomSource source) noexcept;
}  // namespace detail

}  // namespace qel
