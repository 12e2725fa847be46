#pragma once
// QEL_FUZZ_TARGET(name) { ... } defines one fuzz target over (data, size).
//
// In the libFuzzer build (QEL_FUZZ_ENGINE, one executable per target) the body is the engine's entry
// point LLVMFuzzerTestOneInput. In the everyday build every target is compiled into one replay program
// instead, registered under its name, and the suite feeds it the stored corpus of fuzz/corpus/<name>/.
// File-local helpers of a target live in a namespace named after it: the replay program compiles the
// targets in unity batches.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qel::fuzz {

using TargetFn = int (*)(const uint8_t* data, size_t size);
using Seeds = std::vector<std::vector<uint8_t>>;
using SeedsFn = Seeds (*)();

struct Registration {
    Registration(const char* name, TargetFn fn) noexcept;
    Registration(const char* name, SeedsFn fn) noexcept;
};

}  // namespace qel::fuzz

// QEL_FUZZ_SEEDS(name) { return Seeds{...}; } gives a target's seed inputs, made with the encoders;
// `fuzz_replay --write-seeds <corpus root>` writes them into the corpus folders.
#if defined(QEL_FUZZ_ENGINE)
#define QEL_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
#define QEL_FUZZ_SEEDS(name) [[maybe_unused]] static ::qel::fuzz::Seeds qel_fuzz_seeds_##name()
#else
#define QEL_FUZZ_SEEDS(name)                                                                                 \
    static ::qel::fuzz::Seeds qel_fuzz_seeds_##name();                                                       \
    static const ::qel::fuzz::Registration qel_fuzz_seed_registration_##name(#name, &qel_fuzz_seeds_##name); \
    static ::qel::fuzz::Seeds qel_fuzz_seeds_##name()
#define QEL_FUZZ_TARGET(name)                                                                            \
    static int qel_fuzz_target_##name(const uint8_t* data, size_t size);                                 \
    static const ::qel::fuzz::Registration qel_fuzz_registration_##name(#name, &qel_fuzz_target_##name); \
    static int qel_fuzz_target_##name(const uint8_t* data, size_t size)
#endif
