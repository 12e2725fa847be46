// Edge coverage for libFuzzer from g++'s -fsanitize-coverage=trace-pc.
//
// The library is C++23 throughout (std::expected), which clang 14 with libstdc++ 12 cannot compile, so
// the fuzz build compiles it with g++ 12. g++ instruments every basic block with a call to
// __sanitizer_cov_trace_pc(); libFuzzer 14 no longer counts those itself, so this file maps each
// calling address onto one of a fixed set of 8-bit counters that it registers with the engine as an
// inline-counter region (the engine's own definition of the hook is weakened at link time).
// trace-cmp (comparison operands) uses the hooks libFuzzer defines, but for the floating-point ones.

#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);

namespace {

// 128 Ki counters: the blocks one target reaches are a few tens of thousands, so collisions stay rare.
constexpr size_t kSlots = size_t{1} << 17;
alignas(64) uint8_t g_counters[kSlots];

struct RegisterCounters {
    RegisterCounters() { __sanitizer_cov_8bit_counters_init(g_counters, g_counters + kSlots); }
} g_register;

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    pc *= 0x9E3779B97F4A7C15ull;
    g_counters[(pc >> 40) & (kSlots - 1)]++;
}

// g++'s trace-cmp also reports floating-point comparisons, which libFuzzer has no use for.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
