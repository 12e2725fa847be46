/* The calling thread's failure text (qel_last_error_detail): a replicated RedEX file opened with too
   few members says how many it needs, refused configurations and names say what was refused, the mesh
   node's connects and publishes name their fault, a success leaves no text, and each thread reads
   only its own. */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"

#define NODE_JSON \
    "{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"4242424242424242424242424242424242424242424242424242424242424242\"}"

/* The thread's text now, which must hold every needle given (NULL-terminated list). */
static void expect_text(int line, const char* const* needles) {
    char* text = qel_last_error_detail();
    if (text == NULL) {
        fprintf(stderr, "line %d: no error text\n", line);
        exit(1);
    }
    for (const char* const* n = needles; *n != NULL; ++n) {
        if (strstr(text, *n) == NULL) {
            fprintf(stderr, "line %d: error text \"%s\" lacks \"%s\"\n", line, text, *n);
            exit(1);
        }
    }
    /* Reading does not clear it. */
    char* again = qel_last_error_detail();
    CHECK(again != NULL && strcmp(again, text) == 0);
    qel_free_string(again);
    qel_free_string(text);
}
#define EXPECT_TEXT(...)                                           \
    do {                                                           \
        static const char* const needles_[] = {__VA_ARGS__, NULL}; \
        expect_text(__LINE__, needles_);                           \
    } while (0)

static void test_replicated_open_names_its_members(void) {
    ZereHandle* node = NULL;
    CHECK_EQ_INT(qel_zere_new(NODE_JSON, &node), 0);
    RedexHandle* redex = qel_redex_new(NULL);
    CHECK_EQ_INT(qel_redex_enable_replication(redex, qel_zere_arc_clone(node)), 0);
    CHECK(qel_last_error_detail() == NULL);

    RedexFileHandle* file = NULL;
    CHECK_EQ_INT(qel_redex_open_file(redex, "app/log", "{\"replication\":{\"factor\":2}}", &file), QEL_ERR_REDEX);
    CHECK(file == NULL);
    EXPECT_TEXT("replication", "'app/log'", "needs 2 members", "0 connected peers", "connect more nodes");

    /* A success on this thread leaves no text behind. */
    CHECK_EQ_INT(qel_redex_open_file(redex, "app/solo", "{\"replication\":{\"factor\":1}}", &file), 0);
    CHECK(qel_last_error_detail() == NULL);
    qel_redex_file_free(file);
    qel_redex_free(redex);
    qel_zere_free(node);
}

static void test_refusals_say_what(void) {
    RedexHandle* redex = qel_redex_new(NULL);
    static const struct {
        const char* name;
        const char* config;
        int32_t code;
        const char* needle;
    } cases[] = {
        {"cfg/a", "{\"fsync_every_n\":0}", QEL_ERR_REDEX, "fsync_every_n must be > 0"},
        {"cfg/a", "{\"fsync_every_n\":1,\"fsync_interval_ms\":5}", QEL_ERR_REDEX, "mutually exclusive"},
        {"cfg/a", "{\"retention_max_bytes\":0}", QEL_ERR_REDEX, "retention_max_bytes must be > 0"},
        {"cfg/a", "{\"replication\":{\"placement\":\"Standard\"}}", QEL_ERR_REDEX, "unknown replication placement"},
        {"cfg/a", "{\"replication\":{\"factor\":0}}", QEL_ERR_REDEX, "factor"},
        {"cfg/a", "{\"replication\":{}}", QEL_ERR_REDEX, "enable_replication"},
        {"cfg/a", "{\"persistent\":true}", QEL_ERR_REDEX, "persistent"},
        {"cfg/a", "{\"fsync_every_n\":1.5}", QEL_ERR_MALFORMED, "redex config: "},
        {"cfg/a", "\xff", QEL_ERR_INVALID_UTF8, "not UTF-8"},
        {"Cfg/a", "{}", QEL_ERR_REDEX, "channel name refused"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        RedexFileHandle* f = NULL;
        const int32_t rc = qel_redex_open_file(redex, cases[i].name, cases[i].config, &f);
        char* text = qel_last_error_detail();
        if (rc != cases[i].code || text == NULL || strstr(text, cases[i].needle) == NULL) {
            fprintf(stderr, "case %zu (%s): %d \"%s\", expected %d with \"%s\"\n", i, cases[i].config, rc,
                    text ? text : "(null)", cases[i].code, cases[i].needle);
            exit(1);
        }
        qel_free_string(text);
    }
    /* Argument faults get the code's own text. */
    CHECK_EQ_INT(qel_redex_open_file(redex, NULL, NULL, NULL), QEL_ERR_NULL_POINTER);
    EXPECT_TEXT("NULL");

    /* An append to a closed file says so. */
    RedexFileHandle* f = NULL;
    CHECK_EQ_INT(qel_redex_open_file(redex, "cfg/closed", NULL, &f), 0);
    CHECK_EQ_INT(qel_redex_file_close(f), 0);
    uint64_t seq = 0;
    CHECK_EQ_INT(qel_redex_file_append(f, (const uint8_t*)"x", 1, &seq), QEL_ERR_REDEX);
    EXPECT_TEXT("closed");
    qel_redex_file_free(f);
    CHECK_EQ_INT(qel_redex_file_append(f, (const uint8_t*)"x", 1, &seq), QEL_ERR_HANDLE_CLOSED);
    EXPECT_TEXT("closed");
    qel_redex_free(redex);
}

static void test_mesh_texts(void) {
    ZereHandle* node = NULL;
    CHECK_EQ_INT(qel_zere_new(NODE_JSON, &node), 0);
    const char* key = "0000000000000000000000000000000000000000000000000000000000000000";
    CHECK_EQ_INT(qel_zere_connect(node, "localhost:9", key, 7), QEL_ERR_ZERE_CONNECTION);
    EXPECT_TEXT("not an address", "localhost:9");

    static uint8_t big[8105];
    char* out = NULL;
    size_t out_len = 0;
    CHECK_EQ_INT(qel_zere_publish(node, "demo/big", big, sizeof big, NULL, &out, &out_len), QEL_ERR_ZERE_CHANNEL);
    EXPECT_TEXT("8105", "8104");
    CHECK_EQ_INT(qel_zere_publish(node, "demo/big", big, 1, "{\"reliability\":\"sure\"}", &out, &out_len),
                 QEL_ERR_ZERE_CHANNEL);
    EXPECT_TEXT("\"sure\"", "fire_and_forget");
    CHECK_EQ_INT(qel_zere_register_channel(node, "{\"name\":\"demo/x\",\"visibility\":\"everyone\"}"),
                 QEL_ERR_ZERE_CHANNEL);
    EXPECT_TEXT("visibility", "everyone");

    /* After a shutdown the membership requests say why they did nothing. */
    CHECK_EQ_INT(qel_zere_start(node), 0);
    CHECK_EQ_INT(qel_zere_shutdown(node), 0);
    CHECK_EQ_INT(qel_zere_subscribe_channel(node, 7, "demo/x"), QEL_ERR_ZERE_CHANNEL);
    EXPECT_TEXT("shut down");
    qel_zere_free(node);
}

struct ThreadSeen {
    int had_text_at_start;
    int own_text_ok;
};

static void* other_thread(void* arg) {
    struct ThreadSeen* seen = (struct ThreadSeen*)arg;
    char* text = qel_last_error_detail();
    seen->had_text_at_start = text != NULL;
    qel_free_string(text);
    RedexHandle* redex = qel_redex_new(NULL);
    RedexFileHandle* f = NULL;
    (void)qel_redex_open_file(redex, "other/thread", "{\"fsync_interval_ms\":0}", &f);
    text = qel_last_error_detail();
    seen->own_text_ok = text != NULL && strstr(text, "fsync_interval_ms") != NULL;
    qel_free_string(text);
    qel_redex_free(redex);
    return NULL;
}

static void test_texts_are_per_thread(void) {
    RedexHandle* redex = qel_redex_new(NULL);
    RedexFileHandle* f = NULL;
    CHECK_EQ_INT(qel_redex_open_file(redex, "main/thread", "{\"fsync_every_n\":0}", &f), QEL_ERR_REDEX);
    struct ThreadSeen seen = {1, 0};
    pthread_t t;
    CHECK(pthread_create(&t, NULL, other_thread, &seen) == 0);
    CHECK(pthread_join(t, NULL) == 0);
    CHECK_EQ_INT(seen.had_text_at_start, 0);
    CHECK_EQ_INT(seen.own_text_ok, 1);
    EXPECT_TEXT("fsync_every_n");
    qel_redex_free(redex);
}

int main(void) {
    test_replicated_open_names_its_members();
    test_refusals_say_what();
    test_mesh_texts();
    test_texts_are_per_thread();
    printf("last error texts: ok\n");
    return 0;
}
