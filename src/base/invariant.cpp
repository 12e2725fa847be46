#include "base/invariant.hpp"

#include <cstdio>
#include <cstdlib>

namespace qel {

void bug(const char* text) noexcept {
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

}  // namespace qel
