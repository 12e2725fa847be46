/* The registry and fold-query client exports against a fake aggregator daemon: a helper process
   (QEL_FAKE_DAEMON) runs its own mesh node on 127.0.0.1 serving "aggregator.registry" and
   "fold.query"; this program's node connects to it and calls it through libqel.so only. Every
   registry code with its last-error text, group JSON, deadlines and a silent daemon timing out; fold
   queries with the cache (hits send nothing), TTL 0, invalidation, summarize-now, failures and the
   result JSON; NULL and closed handles. */
#define _POSIX_C_SOURCE 200809L
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include "zere_support.h"

#define SEED_A "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a"

static ZereHandle* g_a;
static uint64_t g_daemon;
static pid_t g_pid;
static FILE* g_from_daemon;
static FILE* g_to_daemon;

/* Starts the daemon, reads its address line, connects A to it and waits for "ready". */
static void start_daemon(void) {
    int port_a = 0;
    g_a = zt_node("{\"bind_addr\":\"127.0.0.1:%d\",\"psk_hex\":\"" ZT_PSK "\",\"identity_seed_hex\":\"" SEED_A "\"}",
                  &port_a);
    uint8_t entity[32];
    CHECK_EQ_INT(qel_zere_entity_id(g_a, entity), 0);
    char entity_hex[65];
    for (int i = 0; i < 32; ++i) snprintf(entity_hex + 2 * i, 3, "%02x", entity[i]);
    char node_id[32];
    snprintf(node_id, sizeof node_id, "%llu", (unsigned long long)qel_zere_node_id(g_a));

    int out_pipe[2], in_pipe[2];
    CHECK(pipe(out_pipe) == 0 && pipe(in_pipe) == 0);
    g_pid = fork();
    CHECK(g_pid >= 0);
    if (g_pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(in_pipe[0], 0);
        close(out_pipe[0]);
        close(in_pipe[1]);
        execl(QEL_FAKE_DAEMON, QEL_FAKE_DAEMON, node_id, entity_hex, (char*)NULL);
        _exit(127);
    }
    close(out_pipe[1]);
    close(in_pipe[0]);
    g_from_daemon = fdopen(out_pipe[0], "r");
    g_to_daemon = fdopen(in_pipe[1], "w");
    CHECK(g_from_daemon != NULL && g_to_daemon != NULL);

    unsigned port = 0;
    char key[65];
    unsigned long long id = 0;
    CHECK_EQ_INT(fscanf(g_from_daemon, "%u %64s %llu", &port, key, &id), 3);
    g_daemon = id;
    char addr[64];
    snprintf(addr, sizeof addr, "127.0.0.1:%u", port);
    CHECK_EQ_INT(qel_zere_connect(g_a, addr, key, g_daemon), 0);
    CHECK_EQ_INT(qel_zere_start(g_a), 0);
    char word[16];
    CHECK_EQ_INT(fscanf(g_from_daemon, "%15s", word), 1);
    CHECK_EQ_STR(word, "ready");
}

static void stop_daemon(void) {
    fclose(g_to_daemon); /* the daemon ends when its stdin closes */
    int status = 0;
    CHECK(waitpid(g_pid, &status, 0) == g_pid);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    fclose(g_from_daemon);
    CHECK_EQ_INT(qel_zere_shutdown(g_a), 0);
    qel_zere_free(g_a);
}

/* Takes a returned text: compares it and frees it. */
static void expect_text(char* text, const char* expected) {
    CHECK_EQ_STR(text, expected);
    qel_free_string(text);
}

static void expect_prefix(char* text, const char* prefix) {
    CHECK(text != NULL);
    if (strncmp(text, prefix, strlen(prefix)) != 0) {
        fprintf(stderr, "\"%s\" does not start with \"%s\"\n", text, prefix);
        exit(1);
    }
    qel_free_string(text);
}

/* The first summary's generation counts the daemon's fold requests. */
static char* fold_json(uint64_t requests) {
    static char buf[512];
    snprintf(buf, sizeof buf,
             "[{\"fold_kind\":3,\"source_subnet\":\"global\",\"generation\":%llu,\"buckets\":[]},"
             "{\"fold_kind\":3,\"source_subnet\":\"10.20\",\"generation\":9,\"buckets\":"
             "[{\"name\":\"gpu\",\"count\":4},{\"name\":\"cpu\",\"count\":11}]}]",
             (unsigned long long)requests);
    return buf;
}

static void fold_queries(void) {
    CHECK(qel_fold_query_client_new(NULL) == NULL);
    FoldQueryClientHandle* c = qel_fold_query_client_new(g_a);
    CHECK(c != NULL);
    int32_t code = -5;
    CHECK(qel_fold_query_last_error_detail(c) == NULL);

    /* A miss goes to the daemon (request 1); a hit sends nothing and returns the same text. */
    char* first = qel_fold_query_client_query_latest(c, g_daemon, 3, &code);
    if (first == NULL) {
        char* detail = qel_fold_query_last_error_detail(c);
        fprintf(stderr, "first fold query failed: code %d: %s\n", (int)code, detail ? detail : "(none)");
        exit(1);
    }
    expect_text(first, fold_json(1));
    CHECK_EQ_INT(code, 0);
    expect_text(qel_fold_query_client_query_latest(c, g_daemon, 3, &code), fold_json(1));

    /* TTL 0: every query goes out, nothing is stored; the earlier entry counts again once the TTL is
       raised. */
    qel_fold_query_client_set_ttl(c, 0);
    expect_text(qel_fold_query_client_query_latest(c, g_daemon, 3, &code), fold_json(2));
    expect_text(qel_fold_query_client_query_latest(c, g_daemon, 3, &code), fold_json(3));
    qel_fold_query_client_set_ttl(c, 600000);
    expect_text(qel_fold_query_client_query_latest(c, g_daemon, 3, &code), fold_json(1));

    /* Summarize-now bypasses the cache and leaves the entry as it was. */
    expect_text(qel_fold_query_client_query_summarize_now(c, g_daemon, 3, &code), fold_json(4));
    expect_text(qel_fold_query_client_query_latest(c, g_daemon, 3, &code), fold_json(1));

    /* Invalidation: another target's leaves the entry, the daemon's removes it. */
    qel_fold_query_client_invalidate_target(c, g_daemon + 1);
    expect_text(qel_fold_query_client_query_latest(c, g_daemon, 3, &code), fold_json(1));
    qel_fold_query_client_invalidate_target(c, g_daemon);
    expect_text(qel_fold_query_client_query_latest(c, g_daemon, 3, &code), fold_json(5));
    qel_fold_query_client_invalidate_cache(c);
    /* A NULL out_code returns at once and sends nothing: the next miss is request 6. */
    CHECK(qel_fold_query_client_query_latest(c, g_daemon, 3, NULL) == NULL);
    expect_text(qel_fold_query_client_query_latest(c, g_daemon, 3, &code), fold_json(6));

    /* No summaries: "[]", cached like any other answer. */
    expect_text(qel_fold_query_client_query_latest(c, g_daemon, 5, &code), "[]");
    expect_text(qel_fold_query_client_query_latest(c, g_daemon, 5, &code), "[]");
    expect_text(qel_fold_query_client_query_latest(c, g_daemon, 3, &code), fold_json(6));

    /* Failures: status and last-error text; a later success keeps the text. */
    CHECK(qel_fold_query_client_query_latest(c, g_daemon, 200, &code) == NULL);
    CHECK_EQ_INT(code, 7);
    expect_text(qel_fold_query_last_error_detail(c), "unknown fold kind: 0x00c8");
    CHECK(qel_fold_query_client_query_summarize_now(c, g_daemon, 9, &code) == NULL);
    CHECK_EQ_INT(code, 2);
    expect_text(qel_fold_query_last_error_detail(c), "server decode: bad mode");
    expect_text(qel_fold_query_client_query_latest(c, g_daemon, 3, &code), fold_json(6));
    CHECK_EQ_INT(code, 0);
    expect_text(qel_fold_query_last_error_detail(c), "server decode: bad mode");
    expect_text(qel_fold_query_last_error_detail(c), "server decode: bad mode");

    qel_fold_query_client_set_deadline(c, 0);
    CHECK(qel_fold_query_client_query_latest(NULL, g_daemon, 3, &code) == NULL);
    CHECK_EQ_INT(code, 99);

    /* Closed: every call gets the closed result; a second free does nothing. */
    qel_fold_query_client_free(c);
    code = -5;
    CHECK(qel_fold_query_client_query_latest(c, g_daemon, 3, &code) == NULL);
    CHECK_EQ_INT(code, 99);
    CHECK(qel_fold_query_client_query_summarize_now(c, g_daemon, 3, &code) == NULL);
    CHECK_EQ_INT(code, 99);
    CHECK(qel_fold_query_last_error_detail(c) == NULL);
    qel_fold_query_client_set_ttl(c, 1);
    qel_fold_query_client_invalidate_cache(c);
    qel_fold_query_client_free(c);
}

#define GROUP_G                                                                           \
    "{\"name\":\"g\",\"group_seed_fingerprint_hex\":\"0102030405060708\",\"replicas\":["  \
    "{\"generation\":1,\"healthy\":true,\"diagnostic\":null,\"placement_node_id\":1000}," \
    "{\"generation\":2,\"healthy\":false,\"diagnostic\":\"lagging\",\"placement_node_id\":null}]}"

struct Refusal {
    const char* template_name;
    const char* group_name;
    uint8_t count;
    int32_t code;
    const char* text; /* NULL: checked by prefix below */
};

static void registry_calls(void) {
    CHECK(qel_registry_client_new(NULL) == NULL);
    RegistryClientHandle* c = qel_registry_client_new(g_a);
    CHECK(c != NULL);
    int32_t code = -5;

    /* Argument checks: code 99 and nothing recorded. */
    CHECK(qel_registry_client_list(c, g_daemon, NULL) == NULL);
    CHECK(qel_registry_client_list(NULL, g_daemon, &code) == NULL);
    CHECK_EQ_INT(code, 99);
    code = -5;
    CHECK(qel_registry_client_spawn(NULL, g_daemon, NULL, "g", 1, &code) == NULL);
    CHECK_EQ_INT(code, 99);
    code = -5;
    CHECK(qel_registry_client_spawn(c, g_daemon, "\xff\xfe", "g", 1, &code) == NULL);
    CHECK_EQ_INT(code, 99);
    CHECK(qel_registry_client_spawn(c, g_daemon, "t", NULL, 1, NULL) == NULL);
    code = -5;
    CHECK_EQ_INT(qel_registry_client_unregister(c, g_daemon, NULL, &code), -1);
    CHECK_EQ_INT(code, 99);
    CHECK(qel_registry_last_error_detail(c) == NULL);

    /* No groups, then one. */
    expect_text(qel_registry_client_list(c, g_daemon, &code), "[]");
    CHECK_EQ_INT(code, 0);
    expect_text(qel_registry_client_spawn(c, g_daemon, "t", "g", 2, &code), GROUP_G);
    CHECK_EQ_INT(code, 0);
    expect_text(qel_registry_client_list(c, g_daemon, &code), "[" GROUP_G "]");

    /* Every refusal with its code and text. */
    const struct Refusal rows[] = {
        {"t", "g", 1, 4, "duplicate group name: g"},
        {"t", "big", 9, 5, "spawn rejected: quota"},
        {"nope", "x", 1, 3, "unknown template: nope"},
        {"readonly", "x", 1, 6, "daemon is read-only (no spawn handler installed)"},
        {"scale-rejected", "x", 1, 9, "scale rejected: busy"},
        {"scale-unsupported", "x", 1, 10, "daemon doesn't accept dynamic scale (no scaler installed)"},
        {"operator", "x", 1, 11, "caller is not an operator of the target daemon's aggregator registry"},
        {"decode", "x", 1, 2, "server decode: bad body"},
        {"wrong-kind", "x", 1, 2, NULL},
        /* A text that cannot be a C string is kept as a fixed text. */
        {"nul-reason", "x", 1, 5, "invalid utf-8 in error detail"},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        code = -5;
        CHECK(qel_registry_client_spawn(c, g_daemon, rows[i].template_name, rows[i].group_name, rows[i].count, &code) ==
              NULL);
        CHECK_EQ_INT(code, rows[i].code);
        if (rows[i].text)
            expect_text(qel_registry_last_error_detail(c), rows[i].text);
        else
            expect_prefix(qel_registry_last_error_detail(c), "unexpected response for Spawn: Unregistered");
    }

    /* Unregister: found, not found, refused. */
    CHECK_EQ_INT(qel_registry_client_unregister(c, g_daemon, "g", &code), 1);
    CHECK_EQ_INT(code, 0);
    CHECK_EQ_INT(qel_registry_client_unregister(c, g_daemon, "g", &code), 0);
    CHECK_EQ_INT(code, 0);
    CHECK_EQ_INT(qel_registry_client_unregister(c, g_daemon, "locked", &code), -1);
    CHECK_EQ_INT(code, 8);
    expect_text(qel_registry_last_error_detail(c), "unknown group: locked");
    /* A success keeps the text of the failure before it. */
    expect_text(qel_registry_client_list(c, g_daemon, &code), "[]");
    expect_text(qel_registry_last_error_detail(c), "unknown group: locked");

    /* A daemon that stops answering: code 1 after the deadline. */
    qel_registry_client_set_deadline(c, 0);
    qel_registry_client_set_deadline(c, 1500);
    CHECK(qel_registry_client_spawn(c, g_daemon, "go-silent", "x", 1, &code) == NULL);
    CHECK_EQ_INT(code, 5);
    CHECK(qel_registry_client_list(c, g_daemon, &code) == NULL);
    CHECK_EQ_INT(code, 1);
    {
        /* The caller's timer and the daemon's enforcement of the same deadline end the call at the
           same instant; whichever comes first, the caller reports a timeout. */
        char* detail = qel_registry_last_error_detail(c);
        CHECK(detail != NULL);
        if (strncmp(detail, "timeout after ", 14) != 0 && strstr(detail, "deadline_ns exceeded") == NULL) {
            fprintf(stderr, "\"%s\" is no timeout\n", detail);
            exit(1);
        }
        qel_free_string(detail);
    }

    qel_registry_client_free(c);
    code = -5;
    CHECK(qel_registry_client_list(c, g_daemon, &code) == NULL);
    CHECK_EQ_INT(code, 99);
    code = -5;
    CHECK(qel_registry_client_spawn(c, g_daemon, "t", "y", 1, &code) == NULL);
    CHECK_EQ_INT(code, 99);
    CHECK_EQ_INT(qel_registry_client_unregister(c, g_daemon, "y", &code), -1);
    CHECK(qel_registry_last_error_detail(c) == NULL);
    qel_registry_client_set_deadline(c, 10);
    qel_registry_client_free(c);
}

int main(void) {
    signal(SIGPIPE, SIG_IGN);
    start_daemon();
    fold_queries();
    registry_calls();
    stop_daemon();
    printf("aggregator clients: ok\n");
    return 0;
}
