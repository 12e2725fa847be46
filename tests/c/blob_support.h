/* A callback blob adapter that keeps nothing, for the C programs that need a blob reference: publishing
   data through it gives the data's reference (inline for small data) without storing anything. The
   programs register it as "refs". Also the byte form of crafted directory manifests. */
#ifndef QEL_TEST_BLOB_SUPPORT_H
#define QEL_TEST_BLOB_SUPPORT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "check.h"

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

/* Registers the adapter as "refs". */
static inline void register_refs(void) {
    static QelBlobCallbacks refs = {keep_nothing, fetch_none, range_none, exists_none, free_none};
    CHECK_EQ_INT(qel_blob_register_callback_adapter("refs", &refs, NULL), 0);
}

struct Ref {
    uint8_t* bytes;
    size_t len;
};

/* The reference of `data`, published through "refs"; released with drop_ref. */
static inline struct Ref small_ref(const uint8_t* data, size_t len) {
    struct Ref r = {NULL, 0};
    CHECK_EQ_INT(qel_blob_publish("refs", "zere://blob", data, len, &r.bytes, &r.len), 0);
    return r;
}
/* Stores `data` in the adapter under its reference and returns the reference. */
static inline struct Ref stored(ZereBlobAdapterHandle* a, const uint8_t* data, size_t len) {
    struct Ref r = small_ref(data, len);
    CHECK_EQ_INT(qel_zere_blob_adapter_store(a, r.bytes, r.len, data, len), 0);
    return r;
}
static inline void drop_ref(struct Ref r) { qel_blob_free_buffer(r.bytes, (int64_t)r.len); }

/* A crafted manifest in its byte form: LEB128 integers, length-prefixed strings. */
struct Buf {
    uint8_t b[4096];
    size_t n;
};
static inline void put_uv(struct Buf* m, uint64_t v) {
    do {
        uint8_t byte = v & 0x7F;
        v >>= 7;
        m->b[m->n++] = byte | (v ? 0x80 : 0);
    } while (v);
}
static inline void put_bytes(struct Buf* m, const void* p, size_t n) {
    put_uv(m, n);
    memcpy(m->b + m->n, p, n);
    m->n += n;
}

#endif
