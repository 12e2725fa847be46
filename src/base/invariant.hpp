#pragma once
// Broken internal invariants stop the process with a fixed text. Never used for bad input: bad input
// gets an error value.

namespace qel {
[[noreturn]] void bug(const char* text) noexcept;
}

#define QEL_BUG(text) ::qel::bug(text)
#define QEL_INVARIANT(cond, text) \
    do {                          \
        if (!(cond)) [[unlikely]] \
            ::qel::bug(text);     \
    } while (0)
