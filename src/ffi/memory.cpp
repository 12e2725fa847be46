// The release calls shared by every family, and the version text.
#include <cstdlib>

#include "ffi/frame.hpp"
#include "qel.h"

extern "C" {

QEL_EXPORT const char* qel_version(void) {
    static const char version[] = "0.36.0";
    return version;
}

QEL_EXPORT void qel_free_string(char* s) {
    if (s == nullptr) return;
    // A text holding a secret (a generated keypair) is wiped in full. Every other text, up to event
    // pages of many kilobytes, has only its first byte cleared: a stale reader then sees an empty text.
    if (!qel::ffi::wipe_secret_c_string(s)) s[0] = '\0';
    std::free(s);
}

QEL_EXPORT void qel_free_bytes(uint8_t* ptr, int64_t len) {
    if (ptr == nullptr || len <= 0) return;
    std::free(ptr);
}

QEL_EXPORT void qel_free_poll_result(PollResult* result) {
    if (result == nullptr) return;
    // An events pointer with a zero count never had an array allocated for it.
    if (result->events != nullptr && result->count != 0) {
        for (uint64_t i = 0; i < result->count; ++i) {
            PollEvent& e = result->events[i];
            if (e.id != nullptr && e.id_len != 0) std::free(e.id);
            if (e.raw != nullptr && e.raw_len != 0) std::free(e.raw);
        }
        std::free(result->events);
    }
    if (result->next_id != nullptr) qel_free_string(result->next_id);
    // Zeroed, so that a second call on the same record does nothing.
    result->events = nullptr;
    result->count = 0;
    result->next_id = nullptr;
    result->has_more = 0;
}

// Aliases: one function under three names.
QEL_EXPORT void qel_blob_free_buffer(uint8_t* ptr, int64_t len) __attribute__((alias("qel_free_bytes")));
QEL_EXPORT void qel_transport_free_buffer(uint8_t* ptr, int64_t len) __attribute__((alias("qel_free_bytes")));

}  // extern "C"
