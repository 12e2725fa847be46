/* Flush, shutdown and the closed handle: every export refuses a shut-down handle, concurrent
   shutdowns end the bus once, and producers racing a shutdown are either admitted or refused. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>

#include "check.h"

static void test_flush(void) {
    BusHandle* h = small_bus();
    CHECK_EQ_INT(qel_flush(h), 0);
    for (int i = 0; i < 100; ++i) CHECK_EQ_INT(ingest_raw_text(h, "{\"n\": 1}"), 0);
    CHECK_EQ_INT(qel_flush(h), 0);
    Stats st;
    CHECK_EQ_INT(qel_stats_ex(h, &st), 0);
    CHECK_EQ_INT(st.events_ingested, 100);
    CHECK_EQ_INT(st.events_dropped, 0);
    CHECK_EQ_INT(qel_flush(NULL), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_flush(misaligned(h)), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_shutdown(h), 0);
}

static void test_closed_handle(void) {
    BusHandle* h = small_bus();
    CHECK_EQ_INT(qel_num_shards(h), 2);
    CHECK_EQ_INT(ingest_text(h, "{\"a\": 1}"), 0);
    CHECK_EQ_INT(qel_shutdown(h), 0);
    CHECK_EQ_INT(qel_shutdown(h), 0); /* a shut-down handle answers 0, never -8 */
    CHECK_EQ_INT(qel_shutdown(NULL), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_shutdown(misaligned(h)), QEL_ERR_NULL_POINTER);

    char buf[512];
    memset(buf, 'Z', sizeof buf);
    const uint8_t* ptrs[1] = {(const uint8_t*)"x"};
    const int64_t lens[1] = {1};
    IngestResult ir = {9, 9};
    Stats st = {9, 9, 9};
    PollResult pr;
    memset(&pr, 0x5A, sizeof pr);
    CHECK_EQ_INT(qel_num_shards(h), 0);
    CHECK_EQ_INT(ingest_text(h, "{\"a\": 1}"), QEL_ERR_HANDLE_CLOSED);
    CHECK_EQ_INT(qel_ingest_batch(h, "[1]"), QEL_ERR_HANDLE_CLOSED);
    CHECK_EQ_INT(ingest_raw_text(h, "x"), QEL_ERR_HANDLE_CLOSED);
    CHECK_EQ_INT(qel_ingest_raw_ex(h, (const uint8_t*)"x", 1, &ir), QEL_ERR_HANDLE_CLOSED);
    CHECK(ir.shard_id == 9 && ir.timestamp == 9);
    CHECK_EQ_INT(qel_ingest_raw_batch(h, ptrs, lens, 1), QEL_ERR_HANDLE_CLOSED);
    CHECK_EQ_INT(qel_ingest_raw_batch(h, ptrs, lens, 0), 0);
    CHECK_EQ_INT(qel_poll(h, NULL, buf, sizeof buf), QEL_ERR_HANDLE_CLOSED);
    CHECK(buf[0] == 'Z');
    CHECK_EQ_INT(qel_poll_ex(h, 10, NULL, &pr), QEL_ERR_HANDLE_CLOSED);
    CHECK(pr.count == 0x5A5A5A5A5A5A5A5Aull);
    CHECK_EQ_INT(qel_flush(h), QEL_ERR_HANDLE_CLOSED);
    CHECK_EQ_INT(qel_stats(h, buf, sizeof buf), QEL_ERR_HANDLE_CLOSED);
    CHECK(buf[0] == 'Z');
    CHECK_EQ_INT(qel_stats_ex(h, &st), QEL_ERR_HANDLE_CLOSED);
    CHECK(st.events_ingested == 9);
    /* Argument checks still come first. */
    CHECK_EQ_INT(qel_ingest(h, NULL, 1), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_poll_ex(h, UINT64_MAX, NULL, &pr), QEL_ERR_TOO_LARGE);
}

static void* shutdown_thread(void* arg) { return (void*)(intptr_t)qel_shutdown((BusHandle*)arg); }

static void test_concurrent_shutdowns(void) {
    BusHandle* h = small_bus();
    pthread_t a, b;
    CHECK(pthread_create(&a, NULL, shutdown_thread, h) == 0);
    CHECK(pthread_create(&b, NULL, shutdown_thread, h) == 0);
    void* ra;
    void* rb;
    CHECK(pthread_join(a, &ra) == 0);
    CHECK(pthread_join(b, &rb) == 0);
    CHECK_EQ_INT((intptr_t)ra, 0);
    CHECK_EQ_INT((intptr_t)rb, 0);
    CHECK_EQ_INT(qel_num_shards(h), 0);
}

struct producer {
    BusHandle* h;
    atomic_int accepted;
    atomic_int started;
    int other; /* a result other than 0 or -8 (none expected) */
};

static void* producer_thread(void* arg) {
    struct producer* p = arg;
    for (;;) {
        int32_t r;
        if (atomic_load(&p->accepted) % 2 == 0) {
            r = ingest_text(p->h, "{\"from\": \"producer\"}");
        } else {
            const uint8_t* ptrs[2] = {(const uint8_t*)"a", (const uint8_t*)"b"};
            const int64_t lens[2] = {1, 1};
            r = qel_ingest_raw_batch(p->h, ptrs, lens, 2);
            if (r == 2) r = 0;
        }
        if (r == QEL_ERR_HANDLE_CLOSED) break;
        if (r != 0) {
            p->other = r;
            break;
        }
        atomic_fetch_add(&p->accepted, 1);
        atomic_store(&p->started, 1);
    }
    return NULL;
}

static void test_producers_racing_shutdown(void) {
    for (int round = 0; round < 3; ++round) {
        BusHandle* h = qel_init("{\"num_shards\": 2, \"ring_buffer_capacity\": 65536}");
        CHECK(h != NULL);
        struct producer p[2];
        pthread_t t[2];
        for (int i = 0; i < 2; ++i) {
            p[i].h = h;
            atomic_init(&p[i].accepted, 0);
            atomic_init(&p[i].started, 0);
            p[i].other = 0;
            CHECK(pthread_create(&t[i], NULL, producer_thread, &p[i]) == 0);
        }
        /* Shut down once both producers are inside the bus. */
        while (!atomic_load(&p[0].started) || !atomic_load(&p[1].started)) sched_yield();
        pthread_t s;
        CHECK(pthread_create(&s, NULL, shutdown_thread, h) == 0);
        void* rs;
        CHECK(pthread_join(s, &rs) == 0);
        CHECK_EQ_INT((intptr_t)rs, 0);
        for (int i = 0; i < 2; ++i) {
            CHECK(pthread_join(t[i], NULL) == 0);
            CHECK_EQ_INT(p[i].other, 0);
            CHECK(atomic_load(&p[i].accepted) > 0);
        }
        CHECK_EQ_INT(ingest_text(h, "1"), QEL_ERR_HANDLE_CLOSED);
    }
}

int main(void) {
    test_flush();
    test_closed_handle();
    test_concurrent_shutdowns();
    test_producers_racing_shutdown();
    puts("bus_lifecycle_test: ok");
    return 0;
}
