/* A bus built by qel_init with a "redis" section, on the private redis-server of the test run: events
   ingested from C are polled back page by page with the cursor, across every shard, each exactly once. */
#include <stdint.h>
#include <time.h>

#include "check.h"

#define EVENTS 300

int main(void) {
    const char* url = getenv("QEL_TEST_REDIS_URL");
    if (url == NULL || *url == '\0') {
        puts("bus_redis_test: skipped (QEL_TEST_REDIS_URL is not set)");
        return 0;
    }
    /* A prefix of its own, so that other tests sharing the server do not show up in the pages. */
    char config[512];
    snprintf(config, sizeof config, "{\"num_shards\": 4, \"redis\": {\"url\": \"%s\", \"prefix\": \"ctest-%ld-%ld\"}}",
             url, (long)time(NULL), (long)clock());
    BusHandle* h = qel_init(config);
    CHECK(h != NULL);
    CHECK_EQ_INT(qel_num_shards(h), 4);

    for (int i = 0; i < EVENTS; ++i) {
        char ev[64];
        int n = snprintf(ev, sizeof ev, "{\"n\":%d}", i);
        CHECK_EQ_INT(qel_ingest_raw(h, (const uint8_t*)ev, n), 0);
    }
    CHECK_EQ_INT(qel_flush(h), 0);

    /* Page through everything, 32 at a time. The flush bounds its wait, so keep polling until every
       event has come back (or a generous number of pages has gone by). */
    static int seen[EVENTS];
    int total = 0, shards_seen = 0;
    char* cursor = NULL;
    for (int page = 0; page < 2000 && total < EVENTS; ++page) {
        PollResult r;
        memset(&r, 0, sizeof r);
        CHECK_EQ_INT(qel_poll_ex(h, 32, cursor, &r), 0);
        CHECK(r.count <= 32);
        for (uint64_t i = 0; i < r.count; ++i) {
            const PollEvent* e = &r.events[i];
            CHECK(e->raw_len > 0 && e->raw_len < 64);
            char text[64];
            memcpy(text, e->raw, e->raw_len);
            text[e->raw_len] = '\0';
            int n = -1;
            CHECK(sscanf(text, "{\"n\":%d}", &n) == 1);
            CHECK(n >= 0 && n < EVENTS);
            CHECK_EQ_INT(seen[n], 0);
            seen[n] = 1;
            shards_seen |= 1 << e->shard_id;
            CHECK(e->id_len > 0);
            ++total;
        }
        if (r.next_id != NULL) {
            free(cursor);
            cursor = malloc(strlen(r.next_id) + 1);
            CHECK(cursor != NULL);
            strcpy(cursor, r.next_id);
        }
        qel_free_poll_result(&r);
    }
    CHECK_EQ_INT(total, EVENTS);
    CHECK(shards_seen != 0 && (shards_seen & ~0xF) == 0);

    /* Nothing more after the last page. */
    PollResult last;
    memset(&last, 0, sizeof last);
    CHECK_EQ_INT(qel_poll_ex(h, 32, cursor, &last), 0);
    CHECK_EQ_INT(last.count, 0);
    CHECK_EQ_INT(last.has_more, 0);
    qel_free_poll_result(&last);
    free(cursor);

    Stats s;
    CHECK_EQ_INT(qel_stats_ex(h, &s), 0);
    CHECK_EQ_INT(s.events_ingested, EVENTS);
    CHECK_EQ_INT(s.events_dropped, 0);
    CHECK_EQ_INT(qel_shutdown(h), 0);
    puts("bus_redis_test: ok");
    return 0;
}
