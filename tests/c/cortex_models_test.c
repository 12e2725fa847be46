/* The tasks and memories models through the C interface: adapter handles, writes and their input
   records, filtered lists, read-your-writes waits, snapshot-and-watch and RedEX tails, each with its
   error codes, on a persistent manager in a temporary directory. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"
#include "cortex_support.h"

static const uint64_t kOrigin = 0xA11CE;

static char g_dir[] = "/tmp/qel_cortex_models_XXXXXX";

static void test_adapter_handles(RedexHandle* redex) {
    TasksAdapterHandle* t = NULL;
    MemoriesAdapterHandle* m = NULL;
    CHECK_EQ_INT(qel_tasks_adapter_open(NULL, kOrigin, 0, &t), -1);
    CHECK_EQ_INT(qel_tasks_adapter_open(redex, kOrigin, 0, NULL), -1);
    CHECK(t == NULL);
    CHECK_EQ_INT(qel_tasks_adapter_open(redex, kOrigin, 2, &t), 0);
    CHECK(t != NULL);
    CHECK_EQ_INT(qel_memories_adapter_open(redex, kOrigin, -1, &m), 0);
    CHECK(m != NULL);
    /* A handle of another kind is refused as NULL is. */
    CHECK_EQ_INT(qel_memories_adapter_open((RedexHandle*)m, kOrigin, 0, &m), -1);
    CHECK_EQ_INT(qel_tasks_adapter_close(NULL), -1);
    CHECK_EQ_INT(qel_tasks_adapter_close((TasksAdapterHandle*)redex), -1);
    /* Either close name takes either kind; closing twice is 0 both times. */
    CHECK_EQ_INT(qel_memories_adapter_close((MemoriesAdapterHandle*)t), 0);
    CHECK_EQ_INT(qel_tasks_adapter_close(t), 0);
    uint64_t seq = 77;
    CHECK_EQ_INT(qel_tasks_create(t, 1, "x", 1, &seq), -101);
    CHECK_EQ_INT(seq, 77);
    CHECK_EQ_INT(qel_tasks_wait_for_seq(t, 1000, 0), -106);
    CHECK_EQ_INT(qel_tasks_wait_for_token(t, kOrigin, 1000, 0), -106);
    CHECK_EQ_INT(qel_tasks_wait_for_token(t, kOrigin, 1000, 50), -106);
    /* A list still works on a closed model. */
    char ids[64];
    tasks_ids(t, NULL, ids, sizeof ids);
    qel_memories_adapter_free((MemoriesAdapterHandle*)t);
    qel_tasks_adapter_free(t);
    qel_tasks_adapter_free(NULL);
    CHECK_EQ_INT(qel_tasks_adapter_close(t), -8);
    CHECK_EQ_INT(qel_tasks_create(t, 1, "x", 1, &seq), -8);
    CHECK_EQ_INT(qel_tasks_wait_for_seq(t, 0, 10), -8);
    CHECK_EQ_INT(qel_tasks_wait_for_token(t, kOrigin, 0, 0), -8);
    tasks_ids(t, NULL, ids, sizeof ids);
    CHECK_EQ_STR(ids, "ERR-8");
    /* Freed as the wrong kind does nothing: the memories handle still works. */
    qel_tasks_adapter_free((TasksAdapterHandle*)redex);
    memories_ids(m, "{\"limit\":0}", ids, sizeof ids);
    CHECK_EQ_STR(ids, "");
    qel_memories_adapter_free(m);

    /* A freed manager: -8; adapters opened before keep working. */
    RedexHandle* other = qel_redex_new(NULL);
    MemoriesAdapterHandle* keep = NULL;
    CHECK_EQ_INT(qel_memories_adapter_open(other, 1, 0, &keep), 0);
    qel_redex_free(other);
    CHECK_EQ_INT(qel_memories_adapter_open(other, 1, 0, &m), -8);
    seq = store_memory(keep, "{\"id\":1,\"content\":\"c\",\"tags\":[],\"source\":\"\",\"now_ns\":1}");
    CHECK_EQ_INT(qel_memories_wait_for_seq(keep, seq, 0), 0);
    memories_ids(keep, NULL, ids, sizeof ids);
    CHECK_EQ_STR(ids, "1");
    qel_memories_adapter_free(keep);
}

static void test_memory_inputs(MemoriesAdapterHandle* m) {
    static const struct {
        const char* json;
        int32_t code;
    } stores[] = {
        {"{\"id\":1,\"content\":\"\",\"tags\":[],\"source\":\"\",\"now_ns\":0}", 0},
        {"{\"id\":1,\"content\":\"\",\"tags\":[],\"now_ns\":0}", -3},
        {"{\"id\":1,\"content\":\"\",\"tags\":[],\"source\":null,\"now_ns\":0}", -3},
        {"{\"id\":-1,\"content\":\"\",\"tags\":[],\"source\":\"\",\"now_ns\":0}", -3},
        {"{\"id\":1.0,\"content\":\"\",\"tags\":[],\"source\":\"\",\"now_ns\":0}", -3},
        {"{\"id\":1e3,\"content\":\"\",\"tags\":[],\"source\":\"\",\"now_ns\":0}", -3},
        {"{\"id\":18446744073709551616,\"content\":\"\",\"tags\":[],\"source\":\"\",\"now_ns\":0}", -3},
        {"{\"id\":18446744073709551615,\"content\":\"\",\"tags\":[],\"source\":\"\",\"now_ns\":0}", 0},
        {"{\"id\":2,\"content\":\"\",\"tags\":[],\"source\":\"\",\"now_ns\":0,\"extra\":{\"a\":[1]}}", 0},
        {"{\"id\":2,\"id\":3,\"content\":\"\",\"tags\":[],\"source\":\"\",\"now_ns\":0}", -3},
        {"{\"id\":2,\"content\":\"\",\"tags\":[],\"source\":\"\",\"now_ns\":0} x", -3},
        {"{\"id\":2,\"content\":\"\",\"tags\":[],\"source\":\"\",\"now_ns\":0} \t\r\n", 0},
        {"{\"id\":2,\"content\":\"\xff\",\"tags\":[],\"source\":\"\",\"now_ns\":0}", -2},
        {"{\"id\":2,\"content\":\"\",\"tags\":[1],\"source\":\"\",\"now_ns\":0}", -3},
        {"{\"id\":2,\"content\":\"\",\"tags\":\"a\",\"source\":\"\",\"now_ns\":0}", -3},
        {"", -3},
        {"null", -3},
        {"[2,\"\",[],\"\",0]", 0},
    };
    uint64_t last = 0;
    for (size_t i = 0; i < sizeof stores / sizeof stores[0]; ++i) {
        uint64_t seq = UINT64_MAX;
        int32_t rc = qel_memories_store(m, stores[i].json, &seq);
        if (rc != stores[i].code) fprintf(stderr, "store case %zu: %s\n", i, stores[i].json);
        CHECK_EQ_INT(rc, stores[i].code);
        if (rc == 0) {
            CHECK(seq != UINT64_MAX);
            CHECK(last == 0 || seq > last);
            last = seq;
        } else {
            CHECK_EQ_INT(seq, UINT64_MAX);
        }
    }
    static const struct {
        const char* json;
        int32_t code;
    } retags[] = {
        {"{\"id\":5,\"tags\":[\"x\",\"x\"],\"now_ns\":9}", 0},
        {"{\"id\":5,\"tags\":[\"x\"]}", -3},
        {"{\"id\":5,\"tags\":null,\"now_ns\":9}", -3},
        {"{\"id\":5,\"tags\":[],\"now_ns\":9,\"now_ns\":9}", -3},
    };
    for (size_t i = 0; i < sizeof retags / sizeof retags[0]; ++i) {
        uint64_t seq = 0;
        CHECK_EQ_INT(qel_memories_retag(m, retags[i].json, &seq), retags[i].code);
    }
    uint64_t seq = 0;
    CHECK_EQ_INT(qel_memories_store(NULL, "{}", &seq), -1);
    CHECK_EQ_INT(qel_memories_store(m, NULL, &seq), -1);
    CHECK_EQ_INT(qel_memories_store(m, "{}", NULL), -1);
    CHECK_EQ_INT(qel_memories_pin(m, 999, 1, NULL), -1);
    /* Ids are not looked up: a pin of an unknown id still appends. */
    uint64_t a = 0, b = 0;
    CHECK_EQ_INT(qel_memories_pin(m, 999, 1, &a), 0);
    CHECK_EQ_INT(qel_memories_unpin(m, 999, 2, &b), 0);
    CHECK(b > a);
    CHECK_EQ_INT(qel_memories_delete(m, 999, &a), 0);
    CHECK(a > b);
}

static void test_memory_lists(MemoriesAdapterHandle* m) {
    /* Start from an empty model: delete what the input table stored. */
    uint64_t seq = 0;
    const uint64_t stored[] = {1, 2, 5, 18446744073709551615ull};
    for (size_t i = 0; i < 4; ++i) CHECK_EQ_INT(qel_memories_delete(m, stored[i], &seq), 0);
    CHECK_EQ_INT(qel_memories_wait_for_seq(m, seq, 0), 0);
    char* json = NULL;
    size_t len = 0;
    CHECK_EQ_INT(qel_memories_list(m, NULL, &json, &len), 0);
    CHECK_EQ_STR(json, "[]");
    CHECK_EQ_INT(len, 2);
    qel_free_string(json);

    store_memory(m, "{\"id\":1,\"content\":\"Hello World\",\"tags\":[\"a\",\"b\"],\"source\":\"s1\",\"now_ns\":100}");
    store_memory(m,
                 "{\"id\":2,\"content\":\"gr\xc3\xbc\xc3\x9f"
                 "e \xc3\x84PFEL\",\"tags\":[\"b\"],\"source\":\"s2\","
                 "\"now_ns\":200}");
    store_memory(m, "{\"id\":3,\"content\":\"nothing\",\"tags\":[],\"source\":\"s1\",\"now_ns\":300}");
    store_memory(m, "{\"id\":4,\"content\":\"ctrl\\u0001char\",\"tags\":[\"A\"],\"source\":\"S1\",\"now_ns\":200}");
    CHECK_EQ_INT(qel_memories_pin(m, 4, 400, &seq), 0);
    CHECK_EQ_INT(qel_memories_wait_for_seq(m, seq, 5000), 0);

    static const struct {
        const char* filter;
        const char* ids;
    } cases[] = {
        {"{\"order_by\":\"id_asc\"}", "1,2,3,4"},
        {"{\"order_by\":\"id_desc\"}", "4,3,2,1"},
        {"{\"pinned\":null,\"order_by\":\"id_asc\"}", "1,2,3,4"},
        {"{\"pinned\":true}", "4"},
        {"{\"pinned\":false,\"order_by\":\"id_asc\"}", "1,2,3"},
        {"{\"tag\":\"a\"}", "1"},
        {"{\"tag\":\"A\"}", "4"},
        {"{\"any_tag\":[\"a\",\"A\"],\"order_by\":\"id_asc\"}", "1,4"},
        {"{\"all_tags\":[\"a\",\"b\"]}", "1"},
        {"{\"any_tag\":[],\"all_tags\":[],\"order_by\":\"id_asc\"}", "1,2,3,4"},
        {"{\"content_contains\":\"WORLD\"}", "1"},
        {"{\"content_contains\":\"\xc3\xa4pfel\"}", "2"},
        {"{\"content_contains\":\"GR\xc3\x9c\"}", "2"},
        {"{\"content_contains\":\"\",\"order_by\":\"id_asc\"}", "1,2,3,4"},
        {"{\"created_after_ns\":200,\"created_before_ns\":200,\"order_by\":\"id_asc\"}", "2,4"},
        {"{\"updated_after_ns\":400}", "4"},
        {"{\"source\":\"s1\",\"order_by\":\"id_asc\"}", "1,3"},
        {"{\"limit\":0}", ""},
        {"{\"order_by\":\"created_desc\",\"limit\":1}", "3"},
        {"{\"order_by\":\"updated_desc\",\"limit\":1}", "4"},
        {"{\"order_by\":\"created_asc\",\"limit\":4294967295}", "1,"},
        {"{\"unknown\":{\"x\":[1]},\"order_by\":\"id_asc\"}", "1,2,3,4"},
        {"{\"limit\":4294967296}", "ERR-3"},
        {"{\"limit\":-1}", "ERR-3"},
        {"{\"limit\":1.5}", "ERR-3"},
        {"{\"order_by\":\"ID_ASC\"}", "ERR-3"},
        {"{\"order_by\":\"title_asc\"}", "ERR-3"},
        {"{\"tag\":\"a\",\"tag\":\"b\"}", "ERR-3"},
        {"{\"pinned\":1}", "ERR-3"},
        {"{\"any_tag\":[1]}", "ERR-3"},
        {"{} x", "ERR-3"},
        {"", "ERR-3"},
        {"\xff", "ERR-2"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        char ids[128];
        memories_ids(m, cases[i].filter, ids, sizeof ids);
        /* A trailing comma in the expectation means "starts with". */
        size_t n = strlen(cases[i].ids);
        int ok = n && cases[i].ids[n - 1] == ',' ? strncmp(ids, cases[i].ids, n) == 0 : strcmp(ids, cases[i].ids) == 0;
        if (!ok) fprintf(stderr, "filter %s listed %s, expected %s\n", cases[i].filter, ids, cases[i].ids);
        CHECK(ok);
    }
    char ids[128];
    memories_ids(m, NULL, ids, sizeof ids);
    CHECK_EQ_INT(strlen(ids), 7);
    memories_ids(m, "{}", ids, sizeof ids);
    CHECK_EQ_INT(strlen(ids), 7);

    CHECK_EQ_INT(qel_memories_list(m, "{\"pinned\":true}", &json, &len), 0);
    CHECK_EQ_STR(json,
                 "[{\"id\":4,\"content\":\"ctrl\\u0001char\",\"tags\":[\"A\"],\"source\":\"S1\",\"created_ns\":200,"
                 "\"updated_ns\":400,\"pinned\":true}]");
    qel_free_string(json);
    CHECK_EQ_INT(qel_memories_list(NULL, NULL, &json, &len), -1);
    CHECK_EQ_INT(qel_memories_list(m, NULL, NULL, &len), -1);
    CHECK_EQ_INT(qel_memories_list(m, NULL, &json, NULL), -1);
}

static void test_tasks(TasksAdapterHandle* t) {
    uint64_t seq = 0;
    create_task(t, 1, "Write the REPORT", 100);
    create_task(t, 2, "", 200);
    create_task(t, 3, "tab\there", 300);
    CHECK_EQ_INT(qel_tasks_rename(t, 2, "renamed", 250, &seq), 0);
    CHECK_EQ_INT(qel_tasks_complete(t, 3, 400, &seq), 0);
    uint64_t done = 0;
    CHECK_EQ_INT(qel_tasks_complete(t, 77, 500, &done), 0);
    CHECK(done > seq);
    CHECK_EQ_INT(qel_tasks_wait_for_seq(t, done, 5000), 0);
    CHECK_EQ_INT(qel_tasks_create(t, 9, "\xc3\x28", 1, &seq), -2);
    CHECK_EQ_INT(qel_tasks_rename(t, 9, NULL, 1, &seq), -1);
    CHECK_EQ_INT(qel_tasks_create(t, 9, "x", 1, NULL), -1);
    CHECK_EQ_INT(qel_tasks_delete(NULL, 9, &seq), -1);

    static const struct {
        const char* filter;
        const char* ids;
    } cases[] = {
        {"{\"order_by\":\"id_asc\"}", "1,2,3"},
        {"{\"status\":null,\"order_by\":\"id_desc\"}", "3,2,1"},
        {"{\"status\":\"completed\"}", "3"},
        {"{\"status\":\"pending\",\"order_by\":\"id_asc\"}", "1,2"},
        {"{\"title_contains\":\"report\"}", "1"},
        {"{\"title_contains\":\"\",\"order_by\":\"id_asc\"}", "1,2,3"},
        {"{\"created_after_ns\":200,\"created_before_ns\":300,\"order_by\":\"id_asc\"}", "2,3"},
        {"{\"updated_before_ns\":250,\"order_by\":\"updated_desc\"}", "2,1"},
        {"{\"order_by\":\"created_desc\",\"limit\":2}", "3,2"},
        {"{\"limit\":0}", ""},
        {"{\"other\":1,\"order_by\":\"id_asc\"}", "1,2,3"},
        {"{\"status\":\"Pending\"}", "ERR-3"},
        {"{\"order_by\":\"title_asc\"}", "ERR-3"},
        {"{\"limit\":4294967296}", "ERR-3"},
        {"{\"limit\":-1}", "ERR-3"},
        {"\xff", "ERR-2"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        char ids[128];
        tasks_ids(t, cases[i].filter, ids, sizeof ids);
        if (strcmp(ids, cases[i].ids) != 0) fprintf(stderr, "filter %s listed %s\n", cases[i].filter, ids);
        CHECK_EQ_STR(ids, cases[i].ids);
    }
    char* json = NULL;
    size_t len = 0;
    CHECK_EQ_INT(qel_tasks_list(t, "{\"status\":\"completed\"}", &json, &len), 0);
    CHECK_EQ_STR(json,
                 "[{\"id\":3,\"title\":\"tab\\there\",\"status\":\"completed\",\"created_ns\":300,"
                 "\"updated_ns\":400}]");
    qel_free_string(json);
    CHECK_EQ_INT(qel_tasks_delete(t, 3, &seq), 0);
    CHECK_EQ_INT(qel_tasks_wait_for_seq(t, seq, 0), 0);
    char ids[64];
    tasks_ids(t, "{\"order_by\":\"id_asc\"}", ids, sizeof ids);
    CHECK_EQ_STR(ids, "1,2");
}

typedef struct {
    TasksAdapterHandle* t;
    uint64_t seq;
    int32_t rc;
} WaitArg;

static void* wait_thread(void* p) {
    WaitArg* a = (WaitArg*)p;
    a->rc = qel_tasks_wait_for_seq(a->t, a->seq, 0);
    return NULL;
}

static void test_waits(RedexHandle* redex) {
    TasksAdapterHandle* t = NULL;
    CHECK_EQ_INT(qel_tasks_adapter_open(redex, 42, 0, &t), 0);
    uint64_t seq = create_task(t, 1, "a", 1);
    CHECK_EQ_INT(qel_tasks_wait_for_seq(t, seq, 0), 0);
    CHECK_EQ_INT(qel_tasks_wait_for_token(t, 42, seq, 0), 0);
    CHECK_EQ_INT(qel_tasks_wait_for_token(t, 42, seq, 1000), 0);
    CHECK_EQ_INT(qel_tasks_wait_for_token(t, 43, seq, 0), -104);
    CHECK_EQ_INT(qel_tasks_wait_for_token(t, 43, seq, 1000), -104);
    CHECK_EQ_INT(qel_tasks_wait_for_token(NULL, 42, seq, 0), -1);
    CHECK_EQ_INT(qel_tasks_wait_for_seq(NULL, seq, 0), -1);
    /* Nothing written yet at seq + 5: timeouts report 1. */
    double t0 = now_s();
    CHECK_EQ_INT(qel_tasks_wait_for_seq(t, seq + 5, 50), 1);
    CHECK(now_s() - t0 >= 0.045);
    CHECK_EQ_INT(qel_tasks_wait_for_token(t, 42, seq + 5, 50), 1);
    CHECK_EQ_INT(qel_tasks_wait_for_token(t, 42, seq + 5, 0), 1);
    /* A wait without limit ends -106 when the model is closed under it. */
    WaitArg arg = {t, seq + 100, 99};
    pthread_t th;
    CHECK(pthread_create(&th, NULL, wait_thread, &arg) == 0);
    sleep_ms(50);
    CHECK_EQ_INT(qel_tasks_adapter_close(t), 0);
    pthread_join(th, NULL);
    CHECK_EQ_INT(arg.rc, -106);
    /* Folded before the close: still 0. */
    CHECK_EQ_INT(qel_tasks_wait_for_seq(t, seq, 10), 0);
    CHECK_EQ_INT(qel_tasks_wait_for_token(t, 42, seq, 0), 0);
    qel_tasks_adapter_free(t);
}

/* ---- watches ---- */

typedef struct {
    CortexStreamHandle* w;
    int32_t rc;
    char* json;
} NextArg;

static void* next_thread(void* p) {
    NextArg* a = (NextArg*)p;
    size_t len = 0;
    a->rc = qel_memories_watch_next(a->w, 0, &a->json, &len);
    return NULL;
}

static int32_t watch_next(CortexStreamHandle* w, uint32_t timeout_ms, char ids[128]) {
    char* json = (char*)1;
    size_t len = 7;
    int32_t rc = qel_memories_watch_next(w, timeout_ms, &json, &len);
    ids[0] = '\0';
    if (rc != 0) {
        CHECK(json == NULL);
        CHECK_EQ_INT(len, 0);
        return rc;
    }
    ids_of(json, ids, 128);
    qel_free_string(json);
    return rc;
}

static void test_watches(RedexHandle* redex) {
    MemoriesAdapterHandle* m = NULL;
    CHECK_EQ_INT(qel_memories_adapter_open(redex, 5, 0, &m), 0);
    uint64_t seq = store_memory(m, "{\"id\":2,\"content\":\"x\",\"tags\":[\"w\"],\"source\":\"\",\"now_ns\":1}");
    store_memory(m, "{\"id\":1,\"content\":\"y\",\"tags\":[\"w\"],\"source\":\"\",\"now_ns\":1}");
    seq = store_memory(m, "{\"id\":3,\"content\":\"z\",\"tags\":[],\"source\":\"\",\"now_ns\":1}");
    CHECK_EQ_INT(qel_memories_wait_for_seq(m, seq, 0), 0);

    char* json = NULL;
    size_t len = 0;
    CortexStreamHandle* w = NULL;
    CHECK_EQ_INT(qel_memories_snapshot_and_watch(m, "{\"order_by\":\"nope\"}", &json, &len, &w), -3);
    CHECK(w == NULL && json == NULL);
    CHECK_EQ_INT(qel_memories_snapshot_and_watch(m, "\xff", &json, &len, &w), -2);
    CHECK_EQ_INT(qel_memories_snapshot_and_watch(m, NULL, &json, &len, NULL), -1);
    CHECK_EQ_INT(qel_memories_snapshot_and_watch(m, NULL, &json, &len, &w), 0);
    char ids[128];
    ids_of(json, ids, sizeof ids);
    CHECK_EQ_STR(ids, "1,2,3");
    qel_free_string(json);
    /* Quiet model: the snapshot is not delivered again. */
    double t0 = now_s();
    CHECK_EQ_INT(watch_next(w, 50, ids), 1);
    CHECK(now_s() - t0 >= 0.045);
    /* A change after the snapshot is delivered. */
    store_memory(m, "{\"id\":4,\"content\":\"n\",\"tags\":[],\"source\":\"\",\"now_ns\":2}");
    CHECK_EQ_INT(watch_next(w, 5000, ids), 0);
    CHECK_EQ_STR(ids, "1,2,3,4");
    /* Two changes before the next call: only the newest list. */
    store_memory(m, "{\"id\":5,\"content\":\"n\",\"tags\":[],\"source\":\"\",\"now_ns\":3}");
    seq = store_memory(m, "{\"id\":6,\"content\":\"n\",\"tags\":[],\"source\":\"\",\"now_ns\":3}");
    CHECK_EQ_INT(qel_memories_wait_for_seq(m, seq, 0), 0);
    sleep_ms(300);
    CHECK_EQ_INT(watch_next(w, 5000, ids), 0);
    CHECK_EQ_STR(ids, "1,2,3,4,5,6");
    CHECK_EQ_INT(watch_next(w, 30, ids), 1);

    /* A filtered watch in descending order; a change outside the filter delivers nothing. */
    CortexStreamHandle* tagged = NULL;
    CHECK_EQ_INT(qel_memories_snapshot_and_watch(m, "{\"tag\":\"w\",\"order_by\":\"id_desc\"}", &json, &len, &tagged),
                 0);
    ids_of(json, ids, sizeof ids);
    CHECK_EQ_STR(ids, "2,1");
    qel_free_string(json);
    store_memory(m, "{\"id\":7,\"content\":\"n\",\"tags\":[\"other\"],\"source\":\"\",\"now_ns\":3}");
    CHECK_EQ_INT(watch_next(tagged, 200, ids), 1);
    store_memory(m, "{\"id\":8,\"content\":\"n\",\"tags\":[\"w\"],\"source\":\"\",\"now_ns\":3}");
    CHECK_EQ_INT(watch_next(tagged, 5000, ids), 0);
    CHECK_EQ_STR(ids, "8,2,1");

    /* A free during a next call without limit gives up after about 5 s and leaves the stream; the
       waiting call goes on and takes the next change. */
    NextArg arg = {tagged, 99, NULL};
    pthread_t th;
    CHECK(pthread_create(&th, NULL, next_thread, &arg) == 0);
    sleep_ms(100);
    t0 = now_s();
    qel_memories_watch_free(tagged);
    double waited = now_s() - t0;
    CHECK(waited >= 4.5 && waited < 30);
    CHECK_EQ_INT(watch_next(tagged, 10, ids), -8);
    store_memory(m, "{\"id\":9,\"content\":\"n\",\"tags\":[\"w\"],\"source\":\"\",\"now_ns\":3}");
    pthread_join(th, NULL);
    CHECK_EQ_INT(arg.rc, 0);
    ids_of(arg.json, ids, sizeof ids);
    CHECK_EQ_STR(ids, "9,8,2,1");
    qel_free_string(arg.json);

    CHECK_EQ_INT(qel_memories_watch_next(w, 10, NULL, &len), -1);
    qel_memories_watch_free(w);
    qel_tasks_watch_free(w);
    qel_redex_tail_free(NULL);
    CHECK_EQ_INT(watch_next(w, 10, ids), -8);
    /* A freed adapter handle refuses a new watch. */
    qel_memories_adapter_free(m);
    CHECK_EQ_INT(qel_memories_snapshot_and_watch(m, NULL, &json, &len, &w), -8);

    /* Tasks watches share the handle type and the rules. */
    TasksAdapterHandle* t = NULL;
    CHECK_EQ_INT(qel_tasks_adapter_open(redex, 5, 0, &t), 0);
    seq = create_task(t, 10, "first", 1);
    CHECK_EQ_INT(qel_tasks_wait_for_seq(t, seq, 0), 0);
    CortexStreamHandle* tw = NULL;
    CHECK_EQ_INT(
        qel_tasks_snapshot_and_watch(t, "{\"status\":\"pending\",\"title_contains\":\"FIRST\"}", &json, &len, &tw), 0);
    CHECK_EQ_STR(json, "[{\"id\":10,\"title\":\"first\",\"status\":\"pending\",\"created_ns\":1,\"updated_ns\":1}]");
    qel_free_string(json);
    CHECK_EQ_INT(qel_tasks_complete(t, 10, 2, &seq), 0);
    char* next = NULL;
    CHECK_EQ_INT(qel_tasks_watch_next(tw, 5000, &next, &len), 0);
    CHECK_EQ_STR(next, "[]");
    qel_free_string(next);
    qel_tasks_watch_free(tw);
    qel_tasks_adapter_free(t);
}

/* A next call that gives up after 10 s. */
static void* next_bounded_thread(void* p) {
    NextArg* a = (NextArg*)p;
    size_t len = 0;
    a->rc = qel_memories_watch_next(a->w, 10000, &a->json, &len);
    return NULL;
}

/* A closed model folds nothing more, so its watches end: a change folded before the close is still
   delivered, then next reports 2 at once and for good; a watch made after the close ends too. */
static void test_watches_end_with_the_model(RedexHandle* redex) {
    TasksAdapterHandle* t = NULL;
    CHECK_EQ_INT(qel_tasks_adapter_open(redex, 77, 0, &t), 0);
    const char* filter = "{\"title_contains\":\"closing\"}";
    char* json = NULL;
    size_t len = 0;
    CortexStreamHandle* tw = NULL;
    CHECK_EQ_INT(qel_tasks_snapshot_and_watch(t, filter, &json, &len, &tw), 0);
    CHECK_EQ_STR(json, "[]");
    qel_free_string(json);
    uint64_t seq = create_task(t, 500, "closing", 1);
    CHECK_EQ_INT(qel_tasks_wait_for_seq(t, seq, 0), 0);
    CHECK_EQ_INT(qel_tasks_adapter_close(t), 0);
    char* next = NULL;
    CHECK_EQ_INT(qel_tasks_watch_next(tw, 5000, &next, &len), 0);
    CHECK_EQ_STR(next, "[{\"id\":500,\"title\":\"closing\",\"status\":\"pending\",\"created_ns\":1,\"updated_ns\":1}]");
    qel_free_string(next);
    double t0 = now_s();
    CHECK_EQ_INT(qel_tasks_watch_next(tw, 5000, &next, &len), 2);
    CHECK(next == NULL && len == 0);
    CHECK_EQ_INT(qel_tasks_watch_next(tw, 0, &next, &len), 2);
    CHECK(now_s() - t0 < 4);
    qel_tasks_watch_free(tw);
    CHECK_EQ_INT(qel_tasks_snapshot_and_watch(t, filter, &json, &len, &tw), 0);
    CHECK(strstr(json, "\"id\":500") != NULL);
    qel_free_string(json);
    CHECK_EQ_INT(qel_tasks_watch_next(tw, 5000, &next, &len), 2);
    qel_tasks_watch_free(tw);
    qel_tasks_adapter_free(t);

    /* Memories: a quiet watch ends as soon as the model closes, also for a caller already waiting. */
    MemoriesAdapterHandle* m = NULL;
    CHECK_EQ_INT(qel_memories_adapter_open(redex, 78, 0, &m), 0);
    CortexStreamHandle* mw = NULL;
    CHECK_EQ_INT(qel_memories_snapshot_and_watch(m, "{\"tag\":\"closing\"}", &json, &len, &mw), 0);
    qel_free_string(json);
    NextArg arg = {mw, 99, NULL};
    pthread_t th;
    CHECK(pthread_create(&th, NULL, next_bounded_thread, &arg) == 0);
    sleep_ms(50);
    t0 = now_s();
    CHECK_EQ_INT(qel_memories_adapter_close(m), 0);
    pthread_join(th, NULL);
    CHECK_EQ_INT(arg.rc, 2);
    CHECK(arg.json == NULL);
    CHECK(now_s() - t0 < 4);
    char ids[128];
    CHECK_EQ_INT(watch_next(mw, 0, ids), 2);
    qel_memories_watch_free(mw);
    qel_memories_adapter_free(m);
}

/* Rounds of open on an empty manager, one write, a wait without limit (which folds the write on the
   calling thread) and an immediate close: whatever point the fold has reached, it ends, so later
   waits report -106 instead of timing out and a watch delivers the write and then ends. */
static void test_close_right_after_own_wait(void) {
    for (int round = 0; round < 60; ++round) {
        RedexHandle* fresh = qel_redex_new(NULL);
        CHECK(fresh != NULL);
        TasksAdapterHandle* t = NULL;
        CHECK_EQ_INT(qel_tasks_adapter_open(fresh, 55, 0, &t), 0);
        char* json = NULL;
        size_t len = 0;
        CortexStreamHandle* w = NULL;
        CHECK_EQ_INT(qel_tasks_snapshot_and_watch(t, "{}", &json, &len, &w), 0);
        qel_free_string(json);
        uint64_t seq = create_task(t, 1, "own", 1);
        CHECK_EQ_INT(qel_tasks_wait_for_seq(t, seq, 0), 0);
        CHECK_EQ_INT(qel_tasks_adapter_close(t), 0);
        CHECK_EQ_INT(qel_tasks_wait_for_seq(t, seq + 1, 2000), -106);
        CHECK_EQ_INT(qel_tasks_wait_for_token(t, 55, seq + 1, 0), -106);
        CHECK_EQ_INT(qel_tasks_wait_for_token(t, 55, seq + 1, 2000), -106);
        CHECK_EQ_INT(qel_tasks_wait_for_seq(t, seq, 0), 0);
        char* next = NULL;
        CHECK_EQ_INT(qel_tasks_watch_next(w, 2000, &next, &len), 0);
        CHECK(next != NULL && strstr(next, "\"id\":1") != NULL);
        qel_free_string(next);
        CHECK_EQ_INT(qel_tasks_watch_next(w, 2000, &next, &len), 2);
        qel_tasks_watch_free(w);
        qel_tasks_adapter_free(t);

        MemoriesAdapterHandle* m = NULL;
        CHECK_EQ_INT(qel_memories_adapter_open(fresh, 56, 0, &m), 0);
        seq = store_memory(m, "{\"id\":1,\"content\":\"own\",\"tags\":[],\"source\":\"\",\"now_ns\":1}");
        CHECK_EQ_INT(qel_memories_wait_for_seq(m, seq, 0), 0);
        CHECK_EQ_INT(qel_memories_adapter_close(m), 0);
        CHECK_EQ_INT(qel_memories_wait_for_seq(m, seq + 1, 2000), -106);
        CHECK_EQ_INT(qel_memories_wait_for_token(m, 56, seq + 1, 0), -106);
        qel_memories_adapter_free(m);
        qel_redex_free(fresh);
    }
}

/* ---- token wait queue ---- */

typedef struct {
    TasksAdapterHandle* t;
    uint64_t seq;
    int32_t rc;
} TokenArg;

static pthread_mutex_t g_token_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_token_cv = PTHREAD_COND_INITIALIZER;
static int g_token_refused;

static void* token_thread(void* p) {
    TokenArg* a = (TokenArg*)p;
    const int32_t rc = qel_tasks_wait_for_token(a->t, 91, a->seq, 60000);
    pthread_mutex_lock(&g_token_mu);
    a->rc = rc;
    if (rc == -105) ++g_token_refused;
    pthread_cond_broadcast(&g_token_cv);
    pthread_mutex_unlock(&g_token_mu);
    return NULL;
}

/* 1,025 timed token waits at once on one adapter: 1,024 take the queue's slots and wait, exactly one is
   refused with -105 at once; so is every further timed wait, while an untimed check still answers.
   Closing the model ends every waiter with -106 and gives the slots back. */
static void test_token_queue(RedexHandle* redex) {
    enum { kWaiters = 1025 };
    TasksAdapterHandle* t = NULL;
    CHECK_EQ_INT(qel_tasks_adapter_open(redex, 91, 0, &t), 0);
    static TokenArg args[kWaiters];
    static pthread_t threads[kWaiters];
    pthread_attr_t attr;
    CHECK(pthread_attr_init(&attr) == 0);
    CHECK(pthread_attr_setstacksize(&attr, 256 * 1024) == 0);
    for (int i = 0; i < kWaiters; ++i) {
        args[i] = (TokenArg){t, 1000000u + (uint64_t)i, 99};
        CHECK(pthread_create(&threads[i], &attr, token_thread, &args[i]) == 0);
    }
    pthread_attr_destroy(&attr);
    /* The refusal is the one event to wait for: the others wait 60 s for their tokens. */
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 60;
    pthread_mutex_lock(&g_token_mu);
    while (g_token_refused == 0) {
        if (pthread_cond_timedwait(&g_token_cv, &g_token_mu, &until) != 0) break;
    }
    int refused = g_token_refused, waiting = 0;
    for (int i = 0; i < kWaiters; ++i) waiting += args[i].rc == 99;
    pthread_mutex_unlock(&g_token_mu);
    CHECK_EQ_INT(refused, 1);
    CHECK_EQ_INT(waiting, kWaiters - 1);
    CHECK_EQ_INT(qel_tasks_wait_for_token(t, 91, 2000000, 60000), -105);
    CHECK_EQ_INT(qel_tasks_wait_for_token(t, 91, 2000000, 1), -105);
    CHECK_EQ_INT(qel_tasks_wait_for_token(t, 91, 2000000, 0), 1);
    CHECK_EQ_INT(qel_tasks_wait_for_token(t, 92, 2000000, 1000), -104);
    CHECK_EQ_INT(qel_tasks_adapter_close(t), 0);
    for (int i = 0; i < kWaiters; ++i) {
        pthread_join(threads[i], NULL);
        CHECK(args[i].rc == -106 || args[i].rc == -105);
    }
    CHECK_EQ_INT(g_token_refused, 1);
    /* The slots are back: a timed wait is decided by the stopped fold, not refused. */
    CHECK_EQ_INT(qel_tasks_wait_for_token(t, 91, 2000000, 1000), -106);
    qel_tasks_adapter_free(t);
}

/* ---- tails ---- */

typedef struct {
    CortexStreamHandle* tail;
    int32_t rc;
} TailArg;

static void* tail_thread(void* p) {
    TailArg* a = (TailArg*)p;
    char* json = NULL;
    size_t len = 0;
    a->rc = qel_redex_tail_next(a->tail, 0, &json, &len);
    if (json) qel_free_string(json);
    return NULL;
}

static void test_tails(RedexHandle* redex) {
    RedexFileHandle* f = NULL;
    CHECK_EQ_INT(qel_redex_open_file(redex, "tail/log", NULL, &f), 0);
    uint64_t seq = 0;
    CHECK_EQ_INT(qel_redex_file_append(f, (const uint8_t*)"hi", 2, &seq), 0);
    CHECK_EQ_INT(qel_redex_file_append(f, (const uint8_t*)"", 0, &seq), 0);
    CortexStreamHandle* tail = NULL;
    CHECK_EQ_INT(qel_redex_file_tail(NULL, 0, &tail), -1);
    CHECK_EQ_INT(qel_redex_file_tail(f, 0, NULL), -1);
    CHECK_EQ_INT(qel_redex_file_tail(f, 0, &tail), 0);
    char* range = NULL;
    size_t len = 0;
    CHECK_EQ_INT(qel_redex_file_read_range(f, 0, 2, &range, &len), 0);
    /* Each tailed row is the range read's row. */
    char* json = NULL;
    CHECK_EQ_INT(qel_redex_tail_next(tail, 1000, &json, &len), 0);
    CHECK(strncmp(json, "{\"seq\":0,\"payload_hex\":\"6869\",\"checksum\":", 41) == 0);
    CHECK(strstr(range, json) == range + 1);
    size_t first = strlen(json);
    qel_free_string(json);
    CHECK_EQ_INT(qel_redex_tail_next(tail, 1000, &json, &len), 0);
    CHECK(strncmp(json, "{\"seq\":1,\"payload_hex\":\"\",", 26) == 0);
    CHECK(strcmp(range + 1 + first + 1, json) > 0);
    qel_free_string(json);
    qel_free_string(range);
    json = (char*)1;
    len = 5;
    double t0 = now_s();
    CHECK_EQ_INT(qel_redex_tail_next(tail, 50, &json, &len), 1);
    CHECK(now_s() - t0 >= 0.045);
    CHECK(json == NULL && len == 0);
    CHECK_EQ_INT(qel_redex_file_append(f, (const uint8_t*)"\x01", 1, &seq), 0);
    CHECK_EQ_INT(qel_redex_tail_next(tail, 1000, &json, &len), 0);
    CHECK(strncmp(json, "{\"seq\":2,\"payload_hex\":\"01\",", 28) == 0);
    qel_free_string(json);
    /* Freeing the file handle does not end the tail; closing the file does, for good. */
    TailArg arg = {tail, 99};
    pthread_t th;
    CHECK(pthread_create(&th, NULL, tail_thread, &arg) == 0);
    sleep_ms(50);
    RedexFileHandle* again = NULL;
    CHECK_EQ_INT(qel_redex_open_file(redex, "tail/log", NULL, &again), 0);
    qel_redex_file_free(f);
    CHECK_EQ_INT(qel_redex_file_close(again), 0);
    pthread_join(th, NULL);
    CHECK_EQ_INT(arg.rc, 2);
    CHECK_EQ_INT(qel_redex_tail_next(tail, 0, &json, &len), 2);
    /* A tail on a closed file ends at once. */
    CortexStreamHandle* late = NULL;
    CHECK_EQ_INT(qel_redex_file_tail(again, 0, &late), 0);
    CHECK_EQ_INT(qel_redex_tail_next(late, 0, &json, &len), 2);
    qel_redex_tail_free(late);
    qel_redex_tail_free(tail);
    CHECK_EQ_INT(qel_redex_tail_next(tail, 0, &json, &len), -8);
    CHECK_EQ_INT(qel_redex_tail_next(tail, 0, NULL, &len), -1);
    qel_redex_file_free(again);
    CHECK_EQ_INT(qel_redex_file_tail(again, 0, &late), -8);

    /* A tail whose backlog exceeds the tail buffer (1024 entries) has fallen behind: -103 once, then 2. */
    RedexFileHandle* short_log = NULL;
    CHECK_EQ_INT(qel_redex_open_file(redex, "tail/long", NULL, &short_log), 0);
    for (int i = 0; i < 1100; ++i) CHECK_EQ_INT(qel_redex_file_append(short_log, (const uint8_t*)"abc", 3, &seq), 0);
    CHECK_EQ_INT(qel_redex_file_tail(short_log, 0, &tail), 0);
    CHECK_EQ_INT(qel_redex_tail_next(tail, 1000, &json, &len), -103);
    CHECK_EQ_INT(qel_redex_tail_next(tail, 1000, &json, &len), 2);
    qel_redex_tail_free(tail);
    qel_redex_file_free(short_log);
}

/* ---- calls racing a free ---- */

typedef struct {
    MemoriesAdapterHandle* m;
    CortexStreamHandle* w;
    int bad;
} RaceArg;

static void* race_thread(void* p) {
    RaceArg* a = (RaceArg*)p;
    for (int i = 0; i < 400; ++i) {
        uint64_t seq = 0;
        int32_t rc =
            qel_memories_store(a->m, "{\"id\":1,\"content\":\"r\",\"tags\":[],\"source\":\"\",\"now_ns\":1}", &seq);
        if (rc != 0 && rc != -8) a->bad = rc;
        char* json = NULL;
        size_t len = 0;
        rc = qel_memories_list(a->m, "{\"limit\":3}", &json, &len);
        if (rc == 0)
            qel_free_string(json);
        else if (rc != -8)
            a->bad = rc;
        rc = qel_memories_wait_for_token(a->m, 77, seq, 0);
        if (rc != 0 && rc != 1 && rc != -8) a->bad = rc;
        rc = qel_memories_watch_next(a->w, 1, &json, &len);
        if (rc == 0)
            qel_free_string(json);
        else if (rc != 1 && rc != -8)
            a->bad = rc;
    }
    return NULL;
}

/* Threads keep calling while the handles they use are freed: every call answers 0 (or its normal
   code) before the free and -8 after it, never anything else. */
static void test_race_with_free(RedexHandle* redex) {
    MemoriesAdapterHandle* m = NULL;
    CHECK_EQ_INT(qel_memories_adapter_open(redex, 77, 0, &m), 0);
    char* json = NULL;
    size_t len = 0;
    CortexStreamHandle* w = NULL;
    CHECK_EQ_INT(qel_memories_snapshot_and_watch(m, NULL, &json, &len, &w), 0);
    qel_free_string(json);
    RaceArg args[4];
    pthread_t th[4];
    for (int i = 0; i < 4; ++i) {
        args[i] = (RaceArg){m, w, 0};
        CHECK(pthread_create(&th[i], NULL, race_thread, &args[i]) == 0);
    }
    sleep_ms(30);
    qel_memories_watch_free(w);
    sleep_ms(10);
    qel_memories_adapter_free(m);
    for (int i = 0; i < 4; ++i) {
        pthread_join(th[i], NULL);
        CHECK_EQ_INT(args[i].bad, 0);
    }
}

int main(void) {
    CHECK(mkdtemp(g_dir) != NULL);
    RedexHandle* redex = qel_redex_new(g_dir);
    CHECK(redex != NULL);
    test_adapter_handles(redex);
    MemoriesAdapterHandle* m = NULL;
    CHECK_EQ_INT(qel_memories_adapter_open(redex, kOrigin, 1, &m), 0);
    test_memory_inputs(m);
    test_memory_lists(m);
    qel_memories_adapter_free(m);
    RedexHandle* mem = qel_redex_new(NULL);
    TasksAdapterHandle* t = NULL;
    CHECK_EQ_INT(qel_tasks_adapter_open(mem, kOrigin, 0, &t), 0);
    test_tasks(t);
    qel_tasks_adapter_free(t);
    test_waits(mem);
    test_watches(mem);
    test_watches_end_with_the_model(mem);
    test_close_right_after_own_wait();
    test_token_queue(mem);
    test_tails(mem);
    test_race_with_free(mem);
    qel_redex_free(mem);
    qel_redex_free(redex);
    char cmd[128];
    snprintf(cmd, sizeof cmd, "rm -rf %s", g_dir);
    CHECK(system(cmd) == 0);
    printf("cortex models: ok\n");
    return 0;
}
