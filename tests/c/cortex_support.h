/* Helpers of the cortex C programs: lists as id sequences, and small wrappers that stop on failure. */
#ifndef QEL_TEST_CORTEX_SUPPORT_H
#define QEL_TEST_CORTEX_SUPPORT_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "check.h"

/* The "id" members of a list of rows, as "1,2,3" (rows are written with "id" first). */
static inline void ids_of(const char* json, char* out, size_t cap) {
    size_t n = 0;
    out[0] = '\0';
    const char* p = json;
    while ((p = strstr(p, "{\"id\":")) != NULL) {
        p += 6;
        unsigned long long id = strtoull(p, NULL, 10);
        n += (size_t)snprintf(out + n, n < cap ? cap - n : 0, n ? ",%llu" : "%llu", id);
    }
}

static inline double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static inline void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);  // the C tests' poll step and pacing (the C++ wait kit is out of reach)
}

/* The ids of a list call's answer, or "ERR<code>" for a refusal (which must hand back no text). */
static inline void listed_ids(int32_t rc, char* json, size_t len, char* out, size_t cap) {
    if (rc != 0) {
        CHECK(json == NULL);
        CHECK_EQ_INT(len, 0);
        snprintf(out, cap, "ERR%d", rc);
        return;
    }
    CHECK(json != NULL);
    CHECK_EQ_INT(len, strlen(json));
    ids_of(json, out, cap);
    qel_free_string(json);
}

/* The ids a memories filter lists, or "ERR<code>". */
static inline void memories_ids(MemoriesAdapterHandle* h, const char* filter, char* out, size_t cap) {
    char* json = NULL;
    size_t len = 99;
    int32_t rc = qel_memories_list(h, filter, &json, &len);
    listed_ids(rc, json, len, out, cap);
}

static inline void tasks_ids(TasksAdapterHandle* h, const char* filter, char* out, size_t cap) {
    char* json = NULL;
    size_t len = 99;
    int32_t rc = qel_tasks_list(h, filter, &json, &len);
    listed_ids(rc, json, len, out, cap);
}

static inline uint64_t store_memory(MemoriesAdapterHandle* h, const char* json) {
    uint64_t seq = UINT64_MAX;
    CHECK_EQ_INT(qel_memories_store(h, json, &seq), 0);
    CHECK(seq != UINT64_MAX);
    return seq;
}

static inline uint64_t create_task(TasksAdapterHandle* h, uint64_t id, const char* title, uint64_t now_ns) {
    uint64_t seq = UINT64_MAX;
    CHECK_EQ_INT(qel_tasks_create(h, id, title, now_ns, &seq), 0);
    CHECK(seq != UINT64_MAX);
    return seq;
}

#endif
