// The release calls shared by every family, and the version text.
#include <cstdlib>
#include <cstring>

#include "qel.h"

extern "C" {

QEL_EXPORT const char* qel_version(void) {
    static const char version[] = "0.36.0";
    return version;
}

QEL_EXPORT void qel_free_string(char* s) {
    if (s == nullptr) return;
    // Overwrite the first byte so that a stale reader sees an empty text rather than old contents.
    s[0] = '\0';
    std::free(s);
}

QEL_EXPORT void qel_free_bytes(uint8_t* ptr, int64_t len) {
    if (ptr == nullptr || len <= 0) return;
    std::free(ptr);
}

// Aliases: one function under three names.
QEL_EXPORT void qel_blob_free_buffer(uint8_t* ptr, int64_t len) __attribute__((alias("qel_free_bytes")));
QEL_EXPORT void qel_transport_free_buffer(uint8_t* ptr, int64_t len) __attribute__((alias("qel_free_bytes")));

}  // extern "C"
