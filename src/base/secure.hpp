#pragma once
// Wiping secrets and the one-time libsodium initialisation.

#include <cstddef>

namespace qel {

// Initialises libsodium once per process (thread-safe; later calls are free). Every user of libsodium
// calls this before its first libsodium call. A libsodium that cannot start stops the process.
void sodium_ready() noexcept;

// Overwrites n bytes at p with zeros in a way the compiler cannot elide.
void secure_zero(void* p, size_t n) noexcept;

}  // namespace qel
