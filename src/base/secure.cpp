#include "base/secure.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace qel {

void sodium_ready() noexcept {
    static const bool ready = [] {
        if (::sodium_init() < 0) {
            std::fputs("FATAL: libsodium could not be initialised\n", stderr);
            std::fflush(stderr);
            std::abort();
        }
        return true;
    }();
    (void)ready;
}

void secure_zero(void* p, size_t n) noexcept {
    if (p == nullptr || n == 0) return;
    ::sodium_memzero(p, n);
}

}  // namespace qel
