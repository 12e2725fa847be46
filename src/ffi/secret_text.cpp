// Texts that hold a secret, handed out as heap C strings like every other text. qel_free_string wipes
// these in full before releasing them; every other text (event pages, JSON rows, reports) only has its
// first byte cleared, so releasing a large page costs no pass over its bytes.
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "base/secure.hpp"
#include "ffi/frame.hpp"

namespace qel::ffi {

namespace {

// The secret texts not yet released, with their lengths. Lives for the whole process: a text may be
// released during exit, after static objects are gone.
struct SecretTexts {
    std::mutex mu;
    std::unordered_map<const char*, size_t> live;
};

SecretTexts* g_secrets = nullptr;
// How many entries `live` holds: while none does, a release needs no look-up (and no lock).
std::atomic<size_t> g_live_count{0};

// The lock is held across fork(), so that a child never inherits it held by another thread.
void lock_for_fork() noexcept { g_secrets->mu.lock(); }
void unlock_after_fork() noexcept { g_secrets->mu.unlock(); }

SecretTexts& secrets() {
    static SecretTexts* s = [] {
        g_secrets = new SecretTexts();
        pthread_atfork(&lock_for_fork, &unlock_after_fork, &unlock_after_fork);
        return g_secrets;
    }();
    return *s;
}

}  // namespace

char* heap_secret_c_string(std::string_view text) noexcept {
    char* s = heap_c_string(text);
    if (s == nullptr) return nullptr;
    try {
        SecretTexts& t = secrets();
        std::lock_guard lock(t.mu);
        t.live.emplace(s, text.size());
        g_live_count.fetch_add(1, std::memory_order_seq_cst);
    } catch (...) {
        // A secret that could not be recorded would be released without its wipe: not handed out.
        secure_zero(s, text.size());
        std::free(s);
        return nullptr;
    }
    return s;
}

bool wipe_secret_c_string(char* s) noexcept {
    // A secret text is recorded before its pointer leaves the library, so a caller holding one sees
    // the count that includes it.
    if (s == nullptr || g_live_count.load(std::memory_order_seq_cst) == 0) return false;
    size_t len = 0;
    {
        SecretTexts& t = secrets();
        std::lock_guard lock(t.mu);
        const auto it = t.live.find(s);
        if (it == t.live.end()) return false;
        len = it->second;
        // Forgotten before the block goes back to the allocator, which may hand the same address out
        // again for an ordinary text.
        t.live.erase(it);
        g_live_count.fetch_sub(1, std::memory_order_seq_cst);
    }
    secure_zero(s, len);
    return true;
}

}  // namespace qel::ffi
