/* Small helpers shared by the C programs that drive libqel.so as a foreign caller would. */
#ifndef QEL_TEST_CHECK_H
#define QEL_TEST_CHECK_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qel.h"

/* Stops the program at the first failed check, naming the line. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            exit(1);                                                                 \
        }                                                                            \
    } while (0)

#define CHECK_EQ_INT(actual, expected)                                                                  \
    do {                                                                                                \
        long long a_ = (long long)(actual), e_ = (long long)(expected);                                 \
        if (a_ != e_) {                                                                                 \
            fprintf(stderr, "%s:%d: %s is %lld, expected %lld\n", __FILE__, __LINE__, #actual, a_, e_); \
            exit(1);                                                                                    \
        }                                                                                               \
    } while (0)

#define CHECK_EQ_STR(actual, expected)                                                                                 \
    do {                                                                                                               \
        const char* a_ = (actual);                                                                                     \
        const char* e_ = (expected);                                                                                   \
        if (a_ == NULL || strcmp(a_, e_) != 0) {                                                                       \
            fprintf(stderr, "%s:%d: %s is \"%s\", expected \"%s\"\n", __FILE__, __LINE__, #actual, a_ ? a_ : "(null)", \
                    e_);                                                                                               \
            exit(1);                                                                                                   \
        }                                                                                                              \
    } while (0)

/* A small bus: two shards of 1024 slots unless the test needs something else. */
static inline BusHandle* small_bus(void) {
    BusHandle* h = qel_init("{\"num_shards\": 2, \"ring_buffer_capacity\": 1024}");
    CHECK(h != NULL);
    return h;
}

static inline int32_t ingest_text(BusHandle* h, const char* text) {
    return qel_ingest(h, (const uint8_t*)text, (int64_t)strlen(text));
}

static inline int32_t ingest_raw_text(BusHandle* h, const char* text) {
    return qel_ingest_raw(h, (const uint8_t*)text, (int64_t)strlen(text));
}

/* A pointer that is 8 bytes past a handle: never a multiple of 128. */
static inline BusHandle* misaligned(BusHandle* h) { return (BusHandle*)((char*)h + 8); }

#endif
