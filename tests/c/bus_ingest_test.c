/* The ingest exports and the statistics they move, driven as a foreign caller would. */
#include "check.h"

static const char kZeroStats[] =
    "{\"batches_dispatched\":0,\"events_dropped\":0,\"events_ingested\":0,\"shard_batches_dispatched\":0,"
    "\"shard_events_dropped\":0,\"shard_events_ingested\":0}";

static void test_stats_of_new_bus(void) {
    BusHandle* h = small_bus();
    char buf[512];
    CHECK_EQ_INT(strlen(kZeroStats), 143);
    CHECK_EQ_INT(qel_stats(h, buf, sizeof buf), 143);
    CHECK_EQ_STR(buf, kZeroStats);

    /* Exactly the text's length leaves no room for the NUL: nothing is written. */
    memset(buf, 'Z', sizeof buf);
    CHECK_EQ_INT(qel_stats(h, buf, 143), QEL_ERR_BUFFER_TOO_SMALL);
    CHECK(buf[0] == 'Z' && buf[142] == 'Z' && buf[143] == 'Z');
    CHECK_EQ_INT(qel_stats(h, buf, 0), QEL_ERR_BUFFER_TOO_SMALL);
    CHECK_EQ_INT(qel_stats(h, buf, 144), 143);
    CHECK_EQ_STR(buf, kZeroStats);

    Stats st = {7, 7, 7};
    CHECK_EQ_INT(qel_stats_ex(h, &st), 0);
    CHECK(st.events_ingested == 0 && st.events_dropped == 0 && st.batches_dispatched == 0);

    CHECK_EQ_INT(qel_stats(NULL, buf, sizeof buf), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_stats(h, NULL, sizeof buf), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_stats(misaligned(h), buf, sizeof buf), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_stats_ex(NULL, &st), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_stats_ex(h, NULL), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_stats_ex(misaligned(h), &st), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_shutdown(h), 0);
}

static void test_ingest_json(void) {
    BusHandle* h = small_bus();
    static const struct {
        const char* text;
        int32_t expected;
    } cases[] = {
        {"{\"b\": 1, \"a\": 2, \"a\": 3}", 0},
        {"  [1, 2]  ", 0},
        {"\"just a string\"", 0},
        {"-12.5e3", 0},
        {"null", 0},
        {"{\"a\":1} x", QEL_ERR_MALFORMED},
        {"not json", QEL_ERR_MALFORMED},
        {"{\"a\":1}{\"b\":2}", QEL_ERR_MALFORMED},
        {"   ", QEL_ERR_MALFORMED},
        {"\xff\xfe", QEL_ERR_INVALID_UTF8},
        {"{\"a\": \"\xed\xa0\x80\"}", QEL_ERR_INVALID_UTF8}, /* an encoded surrogate */
    };
    int accepted = 0;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        int32_t r = ingest_text(h, cases[i].text);
        if (r != cases[i].expected) fprintf(stderr, "case %zu: %s -> %d\n", i, cases[i].text, r);
        CHECK_EQ_INT(r, cases[i].expected);
        if (r == 0) ++accepted;
    }

    /* Length 0 is no JSON value; a negative length is malformed; NULL data or handle is -1. */
    const uint8_t some[] = "{}";
    CHECK_EQ_INT(qel_ingest(h, some, 0), QEL_ERR_MALFORMED);
    CHECK_EQ_INT(qel_ingest(h, some, -1), QEL_ERR_MALFORMED);
    CHECK_EQ_INT(qel_ingest(h, NULL, 2), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_ingest(NULL, some, 2), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_ingest(misaligned(h), some, 2), QEL_ERR_NULL_POINTER);
    /* Only the given length is read: the trailing garbage after it is not part of the event. */
    CHECK_EQ_INT(qel_ingest(h, (const uint8_t*)"{}garbage", 2), 0);
    ++accepted;

    /* Nesting: 127 levels are accepted, 128 are not. */
    char deep[300];
    for (int i = 0; i < 127; ++i) deep[i] = '[';
    for (int i = 0; i < 127; ++i) deep[127 + i] = ']';
    deep[254] = '\0';
    CHECK_EQ_INT(ingest_text(h, deep), 0);
    ++accepted;
    for (int i = 0; i < 128; ++i) deep[i] = '[';
    for (int i = 0; i < 128; ++i) deep[128 + i] = ']';
    deep[256] = '\0';
    CHECK_EQ_INT(ingest_text(h, deep), QEL_ERR_MALFORMED);

    Stats st;
    CHECK_EQ_INT(qel_stats_ex(h, &st), 0);
    CHECK_EQ_INT(st.events_ingested, accepted);
    CHECK_EQ_INT(st.events_dropped, 0);
    CHECK_EQ_INT(qel_shutdown(h), 0);
}

static void test_ingest_raw(void) {
    BusHandle* h = small_bus();
    CHECK_EQ_INT(ingest_raw_text(h, "not json"), 0);
    CHECK_EQ_INT(ingest_raw_text(h, " {\"a\": 1} "), 0);
    CHECK_EQ_INT(ingest_raw_text(h, "caf\xc3\xa9"), 0);
    const uint8_t bad[] = {0xFF, 0xFE};
    CHECK_EQ_INT(qel_ingest_raw(h, bad, 2), QEL_ERR_INVALID_UTF8);
    const uint8_t truncated[] = {'a', 0xC3};
    CHECK_EQ_INT(qel_ingest_raw(h, truncated, 2), QEL_ERR_INVALID_UTF8);
    CHECK_EQ_INT(qel_ingest_raw(h, (const uint8_t*)"x", 0), 0); /* an empty event */
    CHECK_EQ_INT(qel_ingest_raw(h, (const uint8_t*)"x", -3), QEL_ERR_MALFORMED);
    CHECK_EQ_INT(qel_ingest_raw(h, NULL, 1), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_ingest_raw(NULL, (const uint8_t*)"x", 1), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_ingest_raw(misaligned(h), (const uint8_t*)"x", 1), QEL_ERR_NULL_POINTER);

    /* The placement record: written on success only, timestamps strictly growing within a shard
       (the same bytes always hash to the same shard). */
    IngestResult r = {0xBEEF, 0xDEADu};
    CHECK_EQ_INT(qel_ingest_raw_ex(h, bad, 2, &r), QEL_ERR_INVALID_UTF8);
    CHECK(r.shard_id == 0xBEEF && r.timestamp == 0xDEADu);
    CHECK_EQ_INT(qel_ingest_raw_ex(h, (const uint8_t*)"x", -1, &r), QEL_ERR_MALFORMED);
    CHECK(r.shard_id == 0xBEEF && r.timestamp == 0xDEADu);
    CHECK_EQ_INT(qel_ingest_raw_ex(h, (const uint8_t*)"same", 4, NULL), 0);
    uint16_t shard = 0xFFFF;
    uint64_t last_ts = 0;
    for (int i = 0; i < 50; ++i) {
        CHECK_EQ_INT(qel_ingest_raw_ex(h, (const uint8_t*)"same", 4, &r), 0);
        CHECK(r.shard_id < qel_num_shards(h));
        if (i > 0) {
            CHECK_EQ_INT(r.shard_id, shard);
            CHECK(r.timestamp > last_ts);
        }
        shard = r.shard_id;
        last_ts = r.timestamp;
    }

    Stats st;
    CHECK_EQ_INT(qel_stats_ex(h, &st), 0);
    CHECK_EQ_INT(st.events_ingested, 4 + 1 + 50);
    CHECK_EQ_INT(st.events_dropped, 0);
    CHECK_EQ_INT(qel_shutdown(h), 0);
}

static void test_ingest_batches(void) {
    BusHandle* h = small_bus();
    CHECK_EQ_INT(qel_ingest_batch(h, "[]"), 0);
    CHECK_EQ_INT(qel_ingest_batch(h, " [1, {\"x\": [true, null]}, \"s\", 2.5] \n"), 4);
    CHECK_EQ_INT(qel_ingest_batch(h, "{\"a\":1}"), QEL_ERR_MALFORMED);
    CHECK_EQ_INT(qel_ingest_batch(h, "[1, 2, ]"), QEL_ERR_MALFORMED);
    CHECK_EQ_INT(qel_ingest_batch(h, "[1] [2]"), QEL_ERR_MALFORMED);
    CHECK_EQ_INT(qel_ingest_batch(h, ""), QEL_ERR_MALFORMED);
    CHECK_EQ_INT(qel_ingest_batch(h, "[\"\xff\"]"), QEL_ERR_INVALID_UTF8);
    CHECK_EQ_INT(qel_ingest_batch(h, NULL), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_ingest_batch(NULL, "[]"), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_ingest_batch(misaligned(h), "[]"), QEL_ERR_NULL_POINTER);

    Stats st;
    CHECK_EQ_INT(qel_stats_ex(h, &st), 0);
    CHECK_EQ_INT(st.events_ingested, 4); /* the refused batches ingested nothing */

    /* Raw batch: NULL pointers, negative lengths and non-UTF-8 elements are skipped silently. */
    const uint8_t bad[] = {0xC0, 0x80};
    const uint8_t* ptrs[5] = {(const uint8_t*)"one", NULL, bad, (const uint8_t*)"four", (const uint8_t*)"x"};
    const int64_t lens[5] = {3, 3, 2, 4, -1};
    CHECK_EQ_INT(qel_ingest_raw_batch(h, ptrs, lens, 5), 2);
    CHECK_EQ_INT(qel_ingest_raw_batch(h, ptrs, lens, 0), 0);
    CHECK_EQ_INT(qel_ingest_raw_batch(h, ptrs, NULL, 5), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_ingest_raw_batch(h, NULL, lens, 5), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_ingest_raw_batch(NULL, ptrs, lens, 5), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_ingest_raw_batch(misaligned(h), ptrs, lens, 5), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_stats_ex(h, &st), 0);
    CHECK_EQ_INT(st.events_ingested, 6);
    CHECK_EQ_INT(st.events_dropped, 0);

    /* The text form of the counters follows the record. */
    char buf[256];
    CHECK(qel_stats(h, buf, sizeof buf) > 0);
    CHECK(strstr(buf, "\"events_ingested\":6,") != NULL);
    CHECK(strstr(buf, "\"shard_events_ingested\":6}") != NULL);
    CHECK_EQ_INT(qel_shutdown(h), 0);
}

int main(void) {
    test_stats_of_new_bus();
    test_ingest_json();
    test_ingest_raw();
    test_ingest_batches();
    puts("bus_ingest_test: ok");
    return 0;
}
