/* RedEX files through the C interface: opening and configuration codes, appends and range reads,
   handle lifetimes, replication switches, and a persistent file that survives its writer being
   killed. The row checksums are checked against the xxhsum tool. */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "zere_support.h"

/* The payload of entry `seq` in the crash scenario: a length and bytes both derived from seq. */
static size_t crash_payload(uint64_t seq, uint8_t* out) {
    size_t len = (size_t)((seq * 37) % 301);
    for (size_t i = 0; i < len; ++i) out[i] = (uint8_t)(seq * 131 + i * 7);
    return len;
}

static int crash_child(const char* dir, int fd) {
    RedexHandle* redex = qel_redex_new(dir);
    RedexFileHandle* file = NULL;
    if (qel_redex_open_file(redex, "crash/log", "{\"persistent\":true,\"fsync_every_n\":1}", &file) != 0) return 2;
    uint8_t buf[512];
    for (;;) {
        uint64_t seq = 0;
        size_t len = crash_payload(qel_redex_file_len(file), buf);
        if (qel_redex_file_append(file, buf, len, &seq) != 0) return 3;
        if (qel_redex_file_sync(file) != 0) return 4;
        if (write(fd, &seq, sizeof seq) != (ssize_t)sizeof seq) return 5;
    }
}

/* The low 28 bits of XXH3-64 of `data` as the xxhsum tool computes it. */
static uint32_t xxhsum_checksum(const uint8_t* data, size_t len) {
    char path[] = "/tmp/qel_redex_xxh_XXXXXX";
    int fd = mkstemp(path);
    CHECK(fd >= 0);
    CHECK(write(fd, data, len) == (ssize_t)len);
    close(fd);
    char cmd[128];
    snprintf(cmd, sizeof cmd, "xxhsum -H3 %s", path);
    FILE* p = popen(cmd, "r");
    CHECK(p != NULL);
    char line[256] = {0};
    CHECK(fgets(line, sizeof line, p) != NULL);
    pclose(p);
    unlink(path);
    /* "XXH3 (path) = 78af5f94892f3950" */
    char* eq = strrchr(line, '=');
    CHECK(eq != NULL);
    unsigned long long h = strtoull(eq + 1, NULL, 16);
    return (uint32_t)(h & 0x0FFFFFFFu);
}

static char* read_range(RedexFileHandle* f, uint64_t start, uint64_t end) {
    char* text = NULL;
    size_t len = 0;
    CHECK_EQ_INT(qel_redex_file_read_range(f, start, end, &text, &len), 0);
    CHECK(text != NULL);
    CHECK_EQ_INT(len, strlen(text));
    return text;
}

static void test_config_codes(void) {
    RedexHandle* mem = qel_redex_new(NULL);
    CHECK(mem != NULL);
    static const struct {
        const char* name;
        const char* config;
        int32_t code;
    } cases[] = {
        {"cfg/a", "{}", 0},
        {"cfg/b", NULL, 0},
        {"cfg/c", "{\"unknown\":[1,{\"x\":null}],\"unknown\":2}", 0},
        {"cfg/d", "[false,null,null,null,null,null,null]", 0},
        {"cfg/e", "{\"replication\":null}", 0},
        {"cfg/f", "{\"fsync_interval_ms\":250,\"retention_max_events\":10}", 0},
        {"cfg/g", "", -3},
        {"cfg/g", "null", -3},
        {"cfg/g", "{\"persistent\":null}", -3},
        {"cfg/g", "{\"fsync_every_n\":1,\"fsync_every_n\":1}", -3},
        {"cfg/g", "{} x", -3},
        {"cfg/g", "{\"fsync_every_n\":1.5}", -3},
        {"cfg/g", "{\"fsync_every_n\":-1}", -3},
        {"cfg/g", "{\"retention_max_events\":18446744073709551616}", -3},
        {"cfg/g", "{\"replication\":{\"factor\":300}}", -3},
        {"cfg/g", "{\"persistent\":true}", -103},
        {"cfg/g", "{\"fsync_every_n\":1,\"fsync_interval_ms\":5}", -103},
        {"cfg/g", "{\"fsync_every_n\":0}", -103},
        {"cfg/g", "{\"fsync_interval_ms\":0}", -103},
        {"cfg/g", "{\"retention_max_events\":0}", -103},
        {"cfg/g", "{\"retention_max_bytes\":0}", -103},
        {"cfg/g", "{\"retention_max_age_ms\":0}", -103},
        {"cfg/g", "{\"replication\":{}}", -103},
        {"cfg/g", "{\"replication\":{\"factor\":0}}", -103},
        {"cfg/g", "{\"replication\":{\"factor\":17}}", -103},
        {"cfg/g", "{\"replication\":{\"placement\":\"pinned\"}}", -103},
        {"cfg/g", "{\"replication\":{\"placement\":\"pinned\",\"pinned_nodes\":[]}}", -103},
        {"cfg/g", "{\"replication\":{\"placement\":\"Standard\"}}", -103},
        {"cfg/g", "{\"replication\":{\"on_under_capacity\":\"evict\"}}", -103},
        {"", "{}", -103},
        {"Cfg/g", "{}", -103},
        {"cfg//g", "{}", -103},
        {"cfg/g", "\xff", -2},
        {"cfg/\xff", "{}", -2},
        /* The name is judged before the configuration is read. */
        {"", "not json", -103},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        RedexFileHandle* f = (RedexFileHandle*)0x1;
        int32_t rc = qel_redex_open_file(mem, cases[i].name, cases[i].config, &f);
        if (rc != cases[i].code) {
            fprintf(stderr, "case %zu (%s, %s): %d, expected %d\n", i, cases[i].name,
                    cases[i].config ? cases[i].config : "NULL", rc, cases[i].code);
            exit(1);
        }
        CHECK((rc == 0) == (f != NULL));
        qel_redex_file_free(f);
    }
    /* A path that is not UTF-8 makes a memory-only manager, too. */
    RedexHandle* bad_path = qel_redex_new("/tmp/\xff");
    RedexFileHandle* f = NULL;
    CHECK_EQ_INT(qel_redex_open_file(bad_path, "p/x", "{\"persistent\":true}", &f), -103);
    CHECK(f == NULL);
    qel_redex_free(bad_path);
    qel_redex_free(mem);
}

static void test_append_and_read(void) {
    RedexHandle* redex = qel_redex_new(NULL);
    RedexFileHandle* a = NULL;
    RedexFileHandle* b = NULL;
    CHECK_EQ_INT(qel_redex_open_file(redex, "rows/one", NULL, &a), 0);
    CHECK_EQ_INT(qel_redex_open_file(redex, "rows/one", "{\"retention_max_events\":1}", &b), 0);
    CHECK(a != b);

    uint64_t seq = 99;
    const uint8_t empty = 0;
    CHECK_EQ_INT(qel_redex_file_append(a, &empty, 0, &seq), 0);
    CHECK_EQ_INT(seq, 0);
    CHECK_EQ_INT(qel_redex_file_append(a, NULL, 0, &seq), -1);
    CHECK_EQ_INT(qel_redex_file_append(a, &empty, 0, NULL), -1);
    CHECK_EQ_INT(qel_redex_file_append(a, &empty, (size_t)1 << 63, &seq), -3);
    CHECK_EQ_INT(seq, 0);
    /* Both handles draw from one sequence. */
    for (int i = 1; i <= 4; ++i) {
        uint8_t byte = (uint8_t)i;
        CHECK_EQ_INT(qel_redex_file_append(i % 2 ? b : a, &byte, 1, &seq), 0);
        CHECK_EQ_INT(seq, i);
    }
    const uint8_t row[3] = {0x00, 0xAB, 0x10};
    CHECK_EQ_INT(qel_redex_file_append(a, row, 3, &seq), 0);
    CHECK_EQ_INT(seq, 5);
    const uint8_t big[40] = {1, 2, 3};
    CHECK_EQ_INT(qel_redex_file_append(a, big, sizeof big, &seq), 0);
    CHECK_EQ_INT(qel_redex_file_len(a), 7);
    CHECK_EQ_INT(qel_redex_file_len(b), 7);

    char expected[512];
    char* text = read_range(a, 5, 6);
    snprintf(expected, sizeof expected, "[{\"seq\":5,\"payload_hex\":\"00ab10\",\"checksum\":%u,\"is_inline\":false}]",
             (unsigned)xxhsum_checksum(row, 3));
    CHECK_EQ_STR(text, expected);
    qel_free_string(text);
    text = read_range(b, 0, 1);
    snprintf(expected, sizeof expected,
             "[{\"seq\":0,\"payload_hex\":\"\",\"checksum\":%u,\"is_inline\":", (unsigned)xxhsum_checksum(&empty, 0));
    CHECK(strncmp(text, expected, strlen(expected)) == 0);
    qel_free_string(text);
    text = read_range(a, 6, 100);
    CHECK(strstr(text, "\"seq\":6,\"payload_hex\":\"010203000000") != NULL);
    snprintf(expected, sizeof expected, "\"checksum\":%u,\"is_inline\":false}]", (unsigned)xxhsum_checksum(big, 40));
    CHECK(strstr(text, expected) != NULL);
    qel_free_string(text);
    text = read_range(a, 2, 4);
    CHECK(strncmp(text, "[{\"seq\":2,\"payload_hex\":\"02\",", 29) == 0);
    CHECK(strstr(text, "},{\"seq\":3,\"payload_hex\":\"03\",") != NULL);
    qel_free_string(text);
    for (int i = 0; i < 3; ++i) {
        static const uint64_t ranges[3][2] = {{3, 3}, {4, 2}, {100, 200}};
        text = read_range(a, ranges[i][0], ranges[i][1]);
        CHECK_EQ_STR(text, "[]");
        qel_free_string(text);
    }

    /* Close ends the file for every holder; reads and the length still answer. */
    CHECK_EQ_INT(qel_redex_file_close(b), 0);
    CHECK_EQ_INT(qel_redex_file_close(a), 0);
    CHECK_EQ_INT(qel_redex_file_append(a, row, 3, &seq), -103);
    CHECK_EQ_INT(seq, 6);
    CHECK_EQ_INT(qel_redex_file_len(a), 7);
    CHECK_EQ_INT(qel_redex_file_sync(a), 0);
    text = read_range(a, 5, 6);
    CHECK(strncmp(text, "[{\"seq\":5,", 10) == 0);
    qel_free_string(text);

    /* A freed file handle is closed; the other handle keeps working. */
    qel_redex_file_free(b);
    qel_redex_file_free(b);
    CHECK_EQ_INT(qel_redex_file_append(b, row, 3, &seq), -8);
    CHECK_EQ_INT(qel_redex_file_close(b), -8);
    CHECK_EQ_INT(qel_redex_file_sync(b), -8);
    CHECK_EQ_INT(qel_redex_file_len(b), 0);
    char* out = (char*)0x1;
    size_t out_len = 7;
    CHECK_EQ_INT(qel_redex_file_read_range(b, 0, 10, &out, &out_len), -8);
    CHECK(out == (char*)0x1 && out_len == 7);
    CHECK_EQ_INT(qel_redex_file_len(a), 7);

    /* A freed manager refuses opens; the files opened through it stay usable. */
    RedexFileHandle* c = NULL;
    CHECK_EQ_INT(qel_redex_open_file(redex, "rows/two", NULL, &c), 0);
    qel_redex_free(redex);
    CHECK_EQ_INT(qel_redex_open_file(redex, "rows/three", NULL, &c), -8);
    CHECK(c == NULL);
    CHECK_EQ_INT(qel_redex_open_file(redex, "rows/two", NULL, &c), -8);
    CHECK_EQ_INT(qel_redex_replication_runtime_count(redex), 0);
    CHECK(qel_redex_replication_prometheus_text(redex) == NULL);
    qel_redex_file_free(a);
    qel_redex_file_free(c);
}

static void test_bad_handles(void) {
    RedexHandle* redex = qel_redex_new(NULL);
    RedexFileHandle* file = NULL;
    CHECK_EQ_INT(qel_redex_open_file(redex, "kinds/x", NULL, &file), 0);
    uint64_t seq = 0;
    char* out = NULL;
    size_t len = 0;
    const uint8_t byte = 1;
    /* NULL pointers, then blocks of the other kind: both refused as NULL is. */
    RedexFileHandle* wrong_file = (RedexFileHandle*)redex;
    RedexHandle* wrong_redex = (RedexHandle*)file;
    CHECK_EQ_INT(qel_redex_open_file(NULL, "kinds/x", NULL, &file), -1);
    CHECK_EQ_INT(qel_redex_open_file(redex, NULL, NULL, &file), -1);
    CHECK_EQ_INT(qel_redex_open_file(redex, "kinds/x", NULL, NULL), -1);
    CHECK_EQ_INT(qel_redex_open_file(wrong_redex, "kinds/x", NULL, &file), -1);
    CHECK_EQ_INT(qel_redex_file_append(NULL, &byte, 1, &seq), -1);
    CHECK_EQ_INT(qel_redex_file_append(wrong_file, &byte, 1, &seq), -1);
    CHECK_EQ_INT(qel_redex_file_close(NULL), -1);
    CHECK_EQ_INT(qel_redex_file_close(wrong_file), -1);
    CHECK_EQ_INT(qel_redex_file_sync(wrong_file), -1);
    CHECK_EQ_INT(qel_redex_file_len(wrong_file), 0);
    CHECK_EQ_INT(qel_redex_file_read_range(wrong_file, 0, 1, &out, &len), -1);
    CHECK_EQ_INT(qel_redex_file_read_range(file, 0, 1, NULL, &len), -1);
    CHECK_EQ_INT(qel_redex_file_read_range(file, 0, 1, &out, NULL), -1);
    CHECK_EQ_INT(qel_redex_replication_runtime_count(wrong_redex), 0);
    CHECK(qel_redex_replication_prometheus_text(wrong_redex) == NULL);
    CHECK_EQ_INT(qel_redex_enable_replication(NULL, NULL), -1);
    CHECK_EQ_INT(qel_redex_enable_replication(wrong_redex, NULL), -1);
    /* Frees of the wrong kind do nothing: both handles still work. */
    qel_redex_free(wrong_redex);
    qel_redex_file_free(wrong_file);
    qel_redex_free(NULL);
    qel_redex_file_free(NULL);
    CHECK_EQ_INT(qel_redex_file_append(file, &byte, 1, &seq), 0);
    CHECK_EQ_INT(qel_redex_open_file(redex, "kinds/y", NULL, &file), 0);
    qel_redex_file_free(file);
    qel_redex_free(redex);
}

static void test_replication_switches(void) {
    RedexHandle* redex = qel_redex_new(NULL);
    char* text = qel_redex_replication_prometheus_text(redex);
    CHECK_EQ_STR(text, "");
    qel_free_string(text);
    CHECK_EQ_INT(qel_redex_replication_runtime_count(redex), 0);

    ZereHandle* node = NULL;
    CHECK_EQ_INT(qel_zere_new("{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":"
                              "\"4242424242424242424242424242424242424242424242424242424242424242\"}",
                              &node),
                 0);
    /* A live box with a NULL manager is taken over and released. */
    CHECK_EQ_INT(qel_redex_enable_replication(NULL, qel_zere_arc_clone(node)), -1);
    CHECK_EQ_INT(qel_redex_enable_replication(redex, qel_zere_arc_clone(node)), 0);
    CHECK_EQ_INT(qel_redex_enable_replication(redex, qel_zere_arc_clone(node)), 0);
    text = qel_redex_replication_prometheus_text(redex);
    CHECK(strstr(text, "# HELP dataforts_replication_lag_seconds") != NULL);
    CHECK(strstr(text, "# TYPE dataforts_replication_announce_divergence_total counter") != NULL);
    qel_free_string(text);

    static const struct {
        const char* config;
        int32_t code;
    } cases[] = {
        {"{\"replication\":{\"heartbeat_ms\":99}}", -103},
        {"{\"replication\":{\"heartbeat_ms\":100,\"factor\":1}}", 0},
        {"{\"replication\":{\"replication_budget_fraction\":0}}", -103},
        {"{\"replication\":{\"replication_budget_fraction\":1,\"factor\":1}}", 0},
        {"{\"replication\":{\"placement\":\"pinned\",\"pinned_nodes\":[1,1]}}", -103},
        {"{\"replication\":{\"placement\":\"pinned\",\"pinned_nodes\":[1,2],\"leader_pinned\":3}}", -103},
        {"{\"replication\":{\"placement\":\"pinned\",\"pinned_nodes\":[1,2],\"leader_pinned\":2}}", 0},
        {"{\"replication\":{\"leader_pinned\":3,\"placement\":\"colocation-strict\"}}", 0},
        /* The array forms: the file's seven values and the replication's seven, in their order. */
        {"{\"replication\":[3,500,\"pinned\",[1,2],2,\"evict_oldest\",0.5]}", 0},
        {"[false,null,null,null,null,null,[1,100,\"standard\",null,null,\"withdraw\",1]]", 0},
        {"{\"replication\":[3,500,\"standard\"]}", -3},
        {"{\"replication\":[3,99,\"standard\",null,null,null,null]}", -103},
        /* The default placement chooses among this node and its connected peers: none here. */
        {"{\"replication\":{\"factor\":2}}", -103},
    };
    uint64_t opened = 0;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        char name[32];
        snprintf(name, sizeof name, "repl/c%zu", i);
        RedexFileHandle* f = NULL;
        int32_t rc = qel_redex_open_file(redex, name, cases[i].config, &f);
        if (rc != cases[i].code) {
            fprintf(stderr, "replication case %zu: %d, expected %d\n", i, rc, cases[i].code);
            exit(1);
        }
        if (rc == 0) ++opened;
        qel_redex_file_free(f);
    }
    CHECK_EQ_INT(qel_redex_replication_runtime_count(redex), opened);
    /* A reopen without a replication request takes the first open's; one that changes it is refused. */
    RedexFileHandle* f = NULL;
    CHECK_EQ_INT(qel_redex_open_file(redex, "repl/c1", NULL, &f), 0);
    qel_redex_file_free(f);
    f = NULL;
    CHECK_EQ_INT(qel_redex_open_file(redex, "repl/c1", "{\"replication\":{\"heartbeat_ms\":200,\"factor\":1}}", &f),
                 -103);
    CHECK_EQ_INT(qel_redex_open_file(redex, "repl/c1", "{\"replication\":{\"heartbeat_ms\":100,\"factor\":1}}", &f), 0);
    qel_redex_file_free(f);

    qel_redex_free(redex);
    CHECK_EQ_INT(qel_redex_enable_replication(redex, qel_zere_arc_clone(node)), -8);
    qel_zere_free(node);
}

static void test_killed_writer(const char* self) {
    char dir[] = "/tmp/qel_redex_crash_XXXXXX";
    CHECK(mkdtemp(dir) != NULL);
    int fds[2];
    CHECK(pipe(fds) == 0);
    pid_t child = fork();
    CHECK(child >= 0);
    if (child == 0) {
        /* A fresh image: the child must not inherit this process's library state. */
        close(fds[0]);
        char fd_text[16];
        snprintf(fd_text, sizeof fd_text, "%d", fds[1]);
        execl(self, self, "--crash-child", dir, fd_text, (char*)NULL);
        _exit(127);
    }
    close(fds[1]);
    enum { kReported = 200 };
    uint64_t reported[kReported];
    size_t got = 0;
    while (got < kReported) {
        ssize_t n = read(fds[0], &reported[got], sizeof reported[0]);
        if (n < 0 && errno == EINTR) continue;
        CHECK(n == (ssize_t)sizeof reported[0]);
        CHECK_EQ_INT(reported[got], got);
        ++got;
    }
    CHECK(kill(child, SIGKILL) == 0);
    int status = 0;
    CHECK(waitpid(child, &status, 0) == child);
    CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    close(fds[0]);

    RedexHandle* redex = qel_redex_new(dir);
    RedexFileHandle* file = NULL;
    CHECK_EQ_INT(qel_redex_open_file(redex, "crash/log", "{\"persistent\":true}", &file), 0);
    CHECK(qel_redex_file_len(file) >= kReported);
    uint8_t payload[512];
    char* hex = malloc(2 * sizeof payload + 1);
    CHECK(hex != NULL);
    for (size_t i = 0; i < kReported; ++i) {
        char* text = read_range(file, reported[i], reported[i] + 1);
        size_t len = crash_payload(reported[i], payload);
        for (size_t k = 0; k < len; ++k) snprintf(hex + 2 * k, 3, "%02x", payload[k]);
        hex[2 * len] = '\0';
        char prefix[64];
        snprintf(prefix, sizeof prefix, "[{\"seq\":%llu,\"payload_hex\":\"", (unsigned long long)reported[i]);
        CHECK(strncmp(text, prefix, strlen(prefix)) == 0);
        CHECK(strncmp(text + strlen(prefix), hex, 2 * len) == 0);
        CHECK(text[strlen(prefix) + 2 * len] == '"');
        qel_free_string(text);
    }
    free(hex);
    CHECK_EQ_INT(qel_redex_file_close(file), 0);
    qel_redex_file_free(file);
    qel_redex_free(redex);
    char cmd[128];
    snprintf(cmd, sizeof cmd, "rm -rf %s", dir);
    CHECK(system(cmd) == 0);
}

/* Eight threads call on a file handle and on a dedup handle while the main thread frees both: every
   call either completes or is refused as closed, the free returns, and nothing crashes or reads freed
   state (the sanitizer build runs this too). */
struct Callers {
    RedexFileHandle* file;
    RedisDedupHandle* dedup;
    atomic_int started;
    atomic_int refused;
};

static void* call_until_refused(void* arg) {
    struct Callers* c = (struct Callers*)arg;
    atomic_fetch_add(&c->started, 1);
    int file_open = 1;
    int dedup_open = 1;
    for (uint64_t i = 0; file_open || dedup_open; ++i) {
        if (file_open) {
            const uint8_t byte = (uint8_t)i;
            uint64_t seq = 0;
            const int32_t rc = qel_redex_file_append(c->file, &byte, 1, &seq);
            if (rc == QEL_ERR_HANDLE_CLOSED) {
                file_open = 0;
            } else {
                CHECK_EQ_INT(rc, 0);
                char* rows = NULL;
                size_t len = 0;
                const int32_t read = qel_redex_file_read_range(c->file, seq, seq + 1, &rows, &len);
                CHECK(read == 0 || read == QEL_ERR_HANDLE_CLOSED);
                if (rows) qel_free_string(rows);
                (void)qel_redex_file_len(c->file);
            }
        }
        if (dedup_open) {
            char id[32];
            snprintf(id, sizeof id, "%llu-0", (unsigned long long)(i % 300));
            const int32_t rc = qel_redis_dedup_is_duplicate(c->dedup, id);
            if (rc == -1) {
                dedup_open = 0;
                CHECK_EQ_INT(qel_redis_dedup_len(c->dedup), 0);
            } else {
                CHECK(rc == 0 || rc == 1);
                CHECK(qel_redis_dedup_len(c->dedup) <= 256);
            }
        }
    }
    atomic_fetch_add(&c->refused, 1);
    return NULL;
}

static void test_free_while_calling(void) {
    for (int round = 0; round < 5; ++round) {
        RedexHandle* redex = qel_redex_new(NULL);
        struct Callers c = {NULL, qel_redis_dedup_new(256), 0, 0};
        CHECK_EQ_INT(qel_redex_open_file(redex, "free/while/calling", "{\"retention_max_events\":1000}", &c.file), 0);
        pthread_t threads[8];
        for (int i = 0; i < 8; ++i) CHECK(pthread_create(&threads[i], NULL, call_until_refused, &c) == 0);
        while (atomic_load(&c.started) < 8) usleep(100);  // poll step: the callers have started
        usleep(20000 * (round + 1));                      // the free lands while the callers are mid-call
        qel_redex_file_free(c.file);
        qel_redis_dedup_free(c.dedup);
        for (int i = 0; i < 8; ++i) CHECK(pthread_join(threads[i], NULL) == 0);
        CHECK_EQ_INT(atomic_load(&c.refused), 8);
        uint64_t seq = 0;
        CHECK_EQ_INT(qel_redex_file_append(c.file, (const uint8_t*)"x", 1, &seq), QEL_ERR_HANDLE_CLOSED);
        CHECK_EQ_INT(qel_redis_dedup_is_duplicate(c.dedup, "1-0"), -1);
        qel_redex_free(redex);
    }
}

/* Four linked nodes, three copies: the node of the largest id reads the channel outside the list,
   holding an entry of its own at seq 0 from an earlier open. Once it finds the members' log differs
   there, its range reads fail (-103, the difference in the thread's text) instead of returning what it
   holds; the members read on. */
static void test_outside_reader_with_differing_copy(void) {
    char dir[] = "/tmp/qel_redex_outside_XXXXXX";
    CHECK(mkdtemp(dir) != NULL);
    RedexHandle* earlier = qel_redex_new(dir);
    RedexFileHandle* f = NULL;
    uint64_t seq = 0;
    CHECK_EQ_INT(qel_redex_open_file(earlier, "app/log", "{\"persistent\":true}", &f), 0);
    CHECK_EQ_INT(qel_redex_file_append(f, (const uint8_t*)"own", 3, &seq), 0);
    CHECK_EQ_INT(qel_redex_file_close(f), 0);
    qel_redex_file_free(f);
    qel_redex_free(earlier);

    ZereHandle* nodes[4];
    int ports[4];
    for (int i = 0; i < 4; ++i)
        nodes[i] = zt_node("{\"bind_addr\":\"127.0.0.1:%d\",\"psk_hex\":\"" ZT_PSK "\"}", &ports[i]);
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j) zt_link(nodes[i], nodes[j], ports[j]);
    int outside = 0;
    for (int i = 0; i < 4; ++i) {
        CHECK_EQ_INT(qel_zere_start(nodes[i]), 0);
        if (qel_zere_node_id(nodes[i]) > qel_zere_node_id(nodes[outside])) outside = i;
    }
    RedexHandle* managers[4];
    RedexFileHandle* files[4];
    for (int i = 0; i < 4; ++i) {
        managers[i] = qel_redex_new(i == outside ? dir : NULL);
        CHECK_EQ_INT(qel_redex_enable_replication(managers[i], qel_zere_arc_clone(nodes[i])), 0);
        const char* cfg = i == outside ? "{\"persistent\":true,\"replication\":{\"factor\":3,\"heartbeat_ms\":100}}"
                                       : "{\"replication\":{\"factor\":3,\"heartbeat_ms\":100}}";
        CHECK_EQ_INT(qel_redex_open_file(managers[i], "app/log", cfg, &files[i]), 0);
    }
    /* Whichever member leads takes the entry (the others are not leader, or wait for an election). */
    int appended = 0;
    for (const double until = zt_now_ms() + 30000; !appended && zt_now_ms() < until;) {
        for (int i = 0; i < 4 && !appended; ++i)
            if (i != outside && qel_redex_file_append(files[i], (const uint8_t*)"entry", 5, &seq) == 0) appended = 1;
        if (!appended) zt_sleep_ms(20);
    }
    CHECK(appended);
    char* out = NULL;
    size_t len = 0;
    int32_t rc = 0;
    for (const double until = zt_now_ms() + 30000; zt_now_ms() < until; zt_sleep_ms(20)) {
        rc = qel_redex_file_read_range(files[outside], 0, 10, &out, &len);
        if (rc != 0) break;
        qel_free_string(out);
    }
    CHECK_EQ_INT(rc, QEL_ERR_REDEX);
    CHECK(out == NULL);
    char* text = qel_last_error_detail();
    CHECK(text != NULL);
    CHECK(
        strstr(text, "channel error: replication: this node's copy of 'app/log' differs from the log of its members") !=
        NULL);
    CHECK(strstr(text, "at seq 0: it reads no more") != NULL);
    qel_free_string(text);
    for (int i = 0; i < 4; ++i) {
        if (i == outside) continue;
        CHECK_EQ_INT(qel_redex_file_read_range(files[i], 0, 10, &out, &len), 0);
        qel_free_string(out);
    }
    for (int i = 0; i < 4; ++i) {
        qel_redex_file_free(files[i]);
        qel_redex_free(managers[i]);
        qel_zere_free(nodes[i]);
    }
    char cmd[128];
    snprintf(cmd, sizeof cmd, "rm -rf %s", dir);
    CHECK(system(cmd) == 0);
}

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "--crash-child") == 0) return crash_child(argv[2], atoi(argv[3]));
    test_killed_writer(argv[0]);
    test_config_codes();
    test_append_and_read();
    test_bad_handles();
    test_replication_switches();
    test_free_while_calling();
    test_outside_reader_with_differing_copy();
    printf("redex files: ok\n");
    return 0;
}
