/* A callback blob adapter that keeps nothing, for the C programs that need a blob reference: publishing
   data through it gives the data's reference (inline for small data) without storing anything. */
#ifndef QEL_TEST_BLOB_SUPPORT_H
#define QEL_TEST_BLOB_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

static inline int32_t keep_nothing(void* u, const char* uri, const uint8_t* hash, uint64_t size, const uint8_t* data,
                                   size_t len) {
    (void)u, (void)uri, (void)hash, (void)size, (void)data, (void)len;
    return 0;
}
static inline int32_t fetch_none(void* u, const char* uri, const uint8_t* hash, uint64_t size, uint8_t** out,
                                 size_t* len) {
    (void)u, (void)uri, (void)hash, (void)size, (void)out, (void)len;
    return -113;
}
static inline int32_t range_none(void* u, const char* uri, const uint8_t* hash, uint64_t size, uint64_t s, uint64_t e,
                                 uint8_t** out, size_t* len) {
    (void)u, (void)uri, (void)hash, (void)size, (void)s, (void)e, (void)out, (void)len;
    return -113;
}
static inline int32_t exists_none(void* u, const char* uri, const uint8_t* hash, uint64_t size, int32_t* out) {
    (void)u, (void)uri, (void)hash, (void)size, (void)out;
    return 0;
}
static inline void free_none(void* u, uint8_t* p, size_t len) { (void)u, (void)p, (void)len; }

struct Ref {
    uint8_t* bytes;
    size_t len;
};

#endif
