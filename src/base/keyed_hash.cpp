#include "base/keyed_hash.hpp"

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace qel {
namespace {

// Bumped in a forked child, so that a thread there does not go on with its parent's seed.
std::atomic<uint64_t> g_fork_generation{0};

void note_fork() noexcept { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

struct ThreadSeed {
    uint64_t k0 = 0, k1 = 0, next = 0;
    uint64_t generation = UINT64_MAX;  // no fork generation reaches it: unseeded
};

}  // namespace

HasherKeys HasherKeys::random() noexcept {
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, &note_fork);
        return true;
    }();
    (void)registered;
    // Tables are made per session and per pass of some loops; a system call for each would show. So
    // each thread seeds itself once from the system and draws keys as SipHash of a counter under that
    // seed: without the seed, which never leaves the thread, the keys are as unpredictable as fresh
    // random ones.
    thread_local ThreadSeed seed;
    const uint64_t generation = g_fork_generation.load(std::memory_order_relaxed);
    if (seed.generation != generation) {
        seed.k0 = random_u64();
        seed.k1 = random_u64();
        seed.generation = generation;
    }
    uint8_t block[8];
    auto draw = [&] {
        const uint64_t n = seed.next++;
        std::memcpy(block, &n, sizeof n);
        return siphash13(block, seed.k0, seed.k1);
    };
    const uint64_t k0 = draw();
    return HasherKeys{k0, draw()};
}

}  // namespace qel
