#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qel {
namespace detail {

void fill_random(std::span<uint8_t> out, RandomSource source) noexcept {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = source(out.data() + done, out.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            std::fprintf(stderr, "FATAL: the operating system's random generator failed: %s (os error %d)\n",
                         std::strerror(err), err);
            std::fflush(stderr);
            std::_Exit(EXIT_FAILURE);
        }
        if (got == 0) {
            std::fputs("FATAL: the operating system's random generator returned no bytes\n", stderr);
            std::fflush(stderr);
            std::_Exit(EXIT_FAILURE);
        }
        done += static_cast<size_t>(got);  // short reads (large requests, signals) just loop
    }
}

}  // namespace detail

void random_bytes(std::span<uint8_t> out) noexcept { detail::fill_random(out, &::getrandom); }

uint64_t random_u64() noexcept {
    uint8_t b[8];
    random_bytes(b);
    uint64_t v;
    std::memcpy(&v, b, sizeof v);
    return v;
}

}  // namespace qel
