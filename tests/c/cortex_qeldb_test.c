/* The combined database through the C interface: open configurations, model accessors, close and
   free, snapshot bundles and their strict decoder, and a database that survives its writer being
   killed: a child writes tasks and memories on a persistent manager and reports each write's id on a
   pipe until it is SIGKILLed; this process then opens the database plainly and from a bundle and
   finds every reported write. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "cortex_support.h"

static void test_configs(void) {
    static const struct {
        const char* config;
        int32_t code;
        int tasks;    /* qel_qeldb_tasks: 0 or -102 */
        int memories; /* qel_qeldb_memories: 0 or -102 */
    } cases[] = {
        {"{\"origin_hash\":7}", 0, -102, -102},
        {"{\"origin_hash\":7,\"with_tasks\":true}", 0, 0, -102},
        {"{\"origin_hash\":7,\"with_memories\":true,\"persistent_dir\":\"/x\"}", 0, -102, 0},
        {"{\"origin_hash\":7,\"with_tasks\":true,\"with_memories\":true,\"persistent\":false}", 0, 0, 0},
        {"[7,false,true]", 0, 0, -102},
        {"[7,null,null,true]", 0, -102, 0},
        {"[]", -3, 0, 0},
        {"[7,false,true,true,1]", -3, 0, 0},
        {"{}", -3, 0, 0},
        {"{\"origin_hash\":\"7\"}", -3, 0, 0},
        {"{\"origin_hash\":-7}", -3, 0, 0},
        {"{\"origin_hash\":null}", -3, 0, 0},
        {"{\"origin_hash\":7,\"with_tasks\":true,\"with_tasks\":false}", -3, 0, 0},
        {"{\"origin_hash\":7,\"with_tasks\":1}", -3, 0, 0},
        {"{\"origin_hash\":7} {}", -3, 0, 0},
        {"{\"origin_hash\":7,\"x\":\"\xff\"}", -2, 0, 0},
    };
    RedexHandle* redex = qel_redex_new(NULL);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        QelDbHandle* db = (QelDbHandle*)1;
        int32_t rc = qel_qeldb_open(redex, cases[i].config, &db);
        if (rc != cases[i].code) fprintf(stderr, "config %s gave %d\n", cases[i].config, rc);
        CHECK_EQ_INT(rc, cases[i].code);
        if (rc != 0) {
            CHECK(db == NULL);
            continue;
        }
        TasksAdapterHandle* t = (TasksAdapterHandle*)1;
        MemoriesAdapterHandle* m = (MemoriesAdapterHandle*)1;
        CHECK_EQ_INT(qel_qeldb_tasks(db, &t), cases[i].tasks);
        CHECK_EQ_INT(qel_qeldb_memories(db, &m), cases[i].memories);
        CHECK((t != NULL) == (cases[i].tasks == 0));
        CHECK((m != NULL) == (cases[i].memories == 0));
        qel_tasks_adapter_free(t);
        qel_memories_adapter_free(m);
        qel_qeldb_free(db);
    }
    QelDbHandle* db = NULL;
    CHECK_EQ_INT(qel_qeldb_open(NULL, "{\"origin_hash\":1}", &db), -1);
    CHECK_EQ_INT(qel_qeldb_open(redex, "{\"origin_hash\":1}", NULL), -1);
    CHECK_EQ_INT(qel_qeldb_open(redex, NULL, &db), -1);
    CHECK_EQ_INT(qel_qeldb_tasks(NULL, NULL), -1);

    /* Two accessor calls: two handles over one adapter. */
    CHECK_EQ_INT(qel_qeldb_open(redex, "{\"origin_hash\":9,\"with_tasks\":true,\"with_memories\":true}", &db), 0);
    TasksAdapterHandle* a = NULL;
    TasksAdapterHandle* b = NULL;
    CHECK_EQ_INT(qel_qeldb_tasks(db, &a), 0);
    CHECK_EQ_INT(qel_qeldb_tasks(db, &b), 0);
    CHECK(a != b);
    uint64_t seq = create_task(a, 1, "one", 1);
    CHECK_EQ_INT(qel_tasks_wait_for_seq(b, seq, 0), 0);
    CHECK_EQ_INT(qel_tasks_wait_for_token(b, 9, seq, 100), 0);
    char ids[64];
    tasks_ids(b, NULL, ids, sizeof ids);
    CHECK_EQ_STR(ids, "1");
    /* The config is read before the manager handle is entered; a freed manager is -8, and the open
       database keeps working. */
    qel_redex_free(redex);
    QelDbHandle* late = (QelDbHandle*)1;
    CHECK_EQ_INT(qel_qeldb_open(redex, "{\"origin_hash\":1", &late), -3);
    CHECK_EQ_INT(qel_qeldb_open(redex, "{\"origin_hash\":1}", &late), -8);
    CHECK(late == NULL);
    CHECK_EQ_INT(qel_tasks_wait_for_seq(a, create_task(a, 2, "two", 2), 0), 0);
    /* Close closes the models, the handle stays usable. */
    CHECK_EQ_INT(qel_qeldb_close(db), 0);
    CHECK_EQ_INT(qel_qeldb_close(db), 0);
    CHECK_EQ_INT(qel_tasks_create(a, 3, "x", 3, &seq), -101);
    MemoriesAdapterHandle* m = NULL;
    CHECK_EQ_INT(qel_qeldb_memories(db, &m), 0);
    CHECK_EQ_INT(qel_memories_pin(m, 1, 1, &seq), -101);
    uint8_t* bundle = NULL;
    size_t len = 0;
    CHECK_EQ_INT(qel_qeldb_snapshot(db, &bundle, &len), 0);
    CHECK(len > 2);
    qel_qeldb_free_bundle(bundle, len);
    qel_qeldb_free(db);
    qel_qeldb_free(db);
    CHECK_EQ_INT(qel_qeldb_close(db), -8);
    CHECK_EQ_INT(qel_qeldb_tasks(db, &a), -8);
    CHECK_EQ_INT(qel_qeldb_snapshot(db, &bundle, &len), -8);
    /* Handles taken earlier keep their adapter. */
    tasks_ids(b, "{\"order_by\":\"id_asc\"}", ids, sizeof ids);
    CHECK_EQ_STR(ids, "1,2");
    qel_tasks_adapter_free(a);
    qel_tasks_adapter_free(b);
    qel_memories_adapter_free(m);
    qel_qeldb_free_bundle(NULL, 5);
}

static int32_t open_bundle(RedexHandle* redex, const char* config, const uint8_t* bytes, size_t n, QelDbHandle** db) {
    *db = (QelDbHandle*)1;
    int32_t rc = qel_qeldb_open_from_snapshot(redex, config, bytes, n, db);
    if (rc != 0) CHECK(*db == NULL);
    return rc;
}

static void test_bundles(void) {
    RedexHandle* redex = qel_redex_new(NULL);
    QelDbHandle* db = NULL;
    CHECK_EQ_INT(qel_qeldb_open(redex, "{\"origin_hash\":3}", &db), 0);
    uint8_t* bundle = NULL;
    size_t len = 0;
    CHECK_EQ_INT(qel_qeldb_snapshot(NULL, &bundle, &len), -1);
    CHECK_EQ_INT(qel_qeldb_snapshot(db, &bundle, &len), 0);
    CHECK_EQ_INT(len, 2);
    CHECK(bundle[0] == 0 && bundle[1] == 0);
    QelDbHandle* restored = NULL;
    CHECK_EQ_INT(open_bundle(redex, "{\"origin_hash\":3,\"with_tasks\":true}", bundle, len, &restored), 0);
    qel_qeldb_free_bundle(bundle, len);
    TasksAdapterHandle* t = NULL;
    CHECK_EQ_INT(qel_qeldb_tasks(restored, &t), 0);
    uint64_t seq = create_task(t, 5, "five", 5);
    CHECK_EQ_INT(qel_tasks_wait_for_seq(t, seq, 0), 0);
    qel_qeldb_free(db);

    /* A real tasks entry, to build bundles whose only fault is elsewhere. */
    CHECK_EQ_INT(qel_qeldb_snapshot(restored, &bundle, &len), 0);
    CHECK(bundle[0] == 1 && bundle[len - 1] == 0);
    size_t at = 1, state_len = 0;
    for (int shift = 0;; shift += 7) {
        state_len |= (size_t)(bundle[at] & 0x7F) << shift;
        if ((bundle[at++] & 0x80) == 0) break;
    }
    const size_t entry_end = at + state_len; /* the last_seq tag */
    CHECK(bundle[entry_end] == 1);
    uint8_t max_seq[256];
    CHECK(entry_end + 12 <= sizeof max_seq);
    memcpy(max_seq, bundle, entry_end + 1);
    memset(max_seq + entry_end + 1, 0xFF, 9);
    max_seq[entry_end + 10] = 0x01;
    max_seq[entry_end + 11] = 0x00;
    const size_t max_seq_len = entry_end + 12;

    static const uint8_t one[] = {0x01};
    static const uint8_t bad_tag[] = {0x02, 0x00};
    static const uint8_t foreign[] = {0x01, 0x03, 0xAA, 0xBB, 0xCC, 0x01, 0xAC, 0x02, 0x00};
    static const uint8_t trailing[] = {0x00, 0x00, 0x07, 0xFF};
    static const uint8_t short_memories[] = {0x00, 0x01, 0x05, 0xAA};
    static const uint8_t long_varint[] = {0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00};
    static const uint8_t tenth_byte[] = {0x00, 0x01, 0x00, 0x01, 0xFF, 0xFF, 0xFF,
                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02};
    const char* tasks_on = "{\"origin_hash\":3,\"with_tasks\":true}";
    const char* tasks_off = "{\"origin_hash\":3,\"with_memories\":true}";
    const struct {
        const uint8_t* bytes;
        size_t len;
        const char* config;
        int32_t code;
    } cases[] = {
        {one, sizeof one, tasks_off, -102},
        {bad_tag, sizeof bad_tag, tasks_off, -102},
        {foreign, sizeof foreign, tasks_off, 0},
        {foreign, sizeof foreign, tasks_on, -102},
        {trailing, sizeof trailing, tasks_on, 0},
        {short_memories, sizeof short_memories, tasks_on, -102},
        {long_varint, sizeof long_varint, tasks_off, -102},
        {tenth_byte, sizeof tenth_byte, tasks_on, -102},
        {max_seq, max_seq_len, tasks_on, -102},
        {max_seq, max_seq_len, tasks_off, 0},
        {bundle, len, tasks_on, 0},
        {bundle, len, "{\"origin_hash\":3", -3},
        {bundle, len, "\xff", -2},
        {one, 0, tasks_on, 0},
        {NULL, 0, tasks_on, 0},
        {NULL, 3, tasks_on, -1},
        {one, (size_t)1 << 63, tasks_on, -3},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        int32_t rc = open_bundle(redex, cases[i].config, cases[i].bytes, cases[i].len, &db);
        if (rc != cases[i].code) fprintf(stderr, "bundle case %zu gave %d\n", i, rc);
        CHECK_EQ_INT(rc, cases[i].code);
        if (rc == 0) {
            qel_qeldb_close(db);
            qel_qeldb_free(db);
        }
    }
    /* The bundle is decoded before the manager handle is entered. */
    RedexHandle* gone = qel_redex_new(NULL);
    qel_redex_free(gone);
    CHECK_EQ_INT(open_bundle(gone, tasks_on, one, sizeof one, &db), -102);
    CHECK_EQ_INT(open_bundle(gone, tasks_on, bundle, len, &db), -8);
    CHECK_EQ_INT(qel_qeldb_open_from_snapshot(redex, tasks_on, bundle, len, NULL), -1);

    /* A restore resumes after last_seq: what the bundle covered is not applied again, later records are. */
    create_task(t, 6, "six", 6);
    seq = create_task(t, 7, "seven", 7);
    CHECK_EQ_INT(qel_tasks_wait_for_seq(t, seq, 0), 0);
    CHECK_EQ_INT(open_bundle(redex, tasks_on, bundle, len, &db), 0);
    TasksAdapterHandle* r = NULL;
    CHECK_EQ_INT(qel_qeldb_tasks(db, &r), 0);
    char ids[64];
    tasks_ids(r, "{\"order_by\":\"id_asc\"}", ids, sizeof ids);
    CHECK_EQ_STR(ids, "5,6,7");
    /* Writes continue the snapshot's numbering and fold in. */
    seq = create_task(r, 8, "eight", 8);
    CHECK_EQ_INT(qel_tasks_wait_for_seq(t, seq, 0), 0);
    tasks_ids(t, "{\"order_by\":\"id_asc\"}", ids, sizeof ids);
    CHECK_EQ_STR(ids, "5,6,7,8");
    qel_tasks_adapter_free(r);
    qel_qeldb_free(db);
    qel_qeldb_free_bundle(bundle, len);
    qel_tasks_adapter_free(t);
    qel_qeldb_free(restored);
    qel_redex_free(redex);
}

/* ---- a writer killed mid-stream ---- */

static const char* kDbConfig = "{\"origin_hash\":11,\"persistent\":true,\"with_tasks\":true,\"with_memories\":true}";

static int crash_child(const char* dir, int fd) {
    RedexHandle* redex = qel_redex_new(dir);
    QelDbHandle* db = NULL;
    if (qel_qeldb_open(redex, kDbConfig, &db) != 0) return 2;
    TasksAdapterHandle* t = NULL;
    MemoriesAdapterHandle* m = NULL;
    if (qel_qeldb_tasks(db, &t) != 0 || qel_qeldb_memories(db, &m) != 0) return 3;
    for (uint64_t id = 1;; ++id) {
        uint64_t seq = 0;
        if (qel_tasks_create(t, id, "crash", id, &seq) != 0) return 4;
        char json[160];
        snprintf(json, sizeof json, "{\"id\":%llu,\"content\":\"m\",\"tags\":[\"t\"],\"source\":\"c\",\"now_ns\":%llu}",
                 (unsigned long long)id, (unsigned long long)id);
        if (qel_memories_store(m, json, &seq) != 0) return 5;
        if (write(fd, &id, sizeof id) != (ssize_t)sizeof id) return 6;
    }
}

static void check_all_listed(QelDbHandle* db, uint64_t reported) {
    TasksAdapterHandle* t = NULL;
    MemoriesAdapterHandle* m = NULL;
    CHECK_EQ_INT(qel_qeldb_tasks(db, &t), 0);
    CHECK_EQ_INT(qel_qeldb_memories(db, &m), 0);
    char filter[96];
    snprintf(filter, sizeof filter, "{\"order_by\":\"id_asc\",\"created_before_ns\":%llu}",
             (unsigned long long)reported);
    char* json = NULL;
    size_t len = 0;
    CHECK_EQ_INT(qel_tasks_list(t, filter, &json, &len), 0);
    /* Ids 1..reported, in order, each once. */
    const char* p = json;
    for (uint64_t id = 1; id <= reported; ++id) {
        char row[40];
        snprintf(row, sizeof row, "{\"id\":%llu,", (unsigned long long)id);
        p = strstr(p, row);
        CHECK(p != NULL);
    }
    qel_free_string(json);
    CHECK_EQ_INT(qel_memories_list(m, filter, &json, &len), 0);
    p = json;
    for (uint64_t id = 1; id <= reported; ++id) {
        char row[40];
        snprintf(row, sizeof row, "{\"id\":%llu,", (unsigned long long)id);
        p = strstr(p, row);
        CHECK(p != NULL);
    }
    qel_free_string(json);
    qel_tasks_adapter_free(t);
    qel_memories_adapter_free(m);
}

static void test_killed_writer(void) {
    char dir[] = "/tmp/qel_qeldb_crash_XXXXXX";
    CHECK(mkdtemp(dir) != NULL);
    int fds[2];
    CHECK(pipe(fds) == 0);
    pid_t pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        close(fds[0]);
        _exit(crash_child(dir, fds[1]));
    }
    close(fds[1]);
    uint64_t reported = 0, id = 0;
    while (reported < 200 && read(fds[0], &id, sizeof id) == (ssize_t)sizeof id) reported = id;
    CHECK(kill(pid, SIGKILL) == 0);
    int status = 0;
    CHECK(waitpid(pid, &status, 0) == pid);
    CHECK(WIFSIGNALED(status));
    CHECK_EQ_INT(reported, 200);
    close(fds[0]);

    RedexHandle* redex = qel_redex_new(dir);
    QelDbHandle* db = NULL;
    CHECK_EQ_INT(qel_qeldb_open(redex, kDbConfig, &db), 0);
    check_all_listed(db, reported);
    uint8_t* bundle = NULL;
    size_t len = 0;
    CHECK_EQ_INT(qel_qeldb_snapshot(db, &bundle, &len), 0);
    QelDbHandle* restored = NULL;
    CHECK_EQ_INT(qel_qeldb_open_from_snapshot(redex, kDbConfig, bundle, len, &restored), 0);
    qel_qeldb_free_bundle(bundle, len);
    check_all_listed(restored, reported);
    qel_qeldb_close(restored);
    qel_qeldb_free(restored);
    qel_qeldb_free(db);
    qel_redex_free(redex);
    char cmd[96];
    snprintf(cmd, sizeof cmd, "rm -rf %s", dir);
    CHECK(system(cmd) == 0);
}

int main(void) {
    /* First, while this process has no library threads: the writer is a fork of it. */
    test_killed_writer();
    test_configs();
    test_bundles();
    printf("cortex qeldb: ok\n");
    return 0;
}
