/* Every call of the C face that waits on another node, with the bound of its wait, ends by that bound
   when the peer never answers: node A (started, "call_deadline_ms" 1500) is linked to node B, which
   is never started, so nothing A sends is ever answered. The rows run at once, each on its own
   thread, so the program takes about as long as its longest bound. Where the default is long the
   row runs with a short setting and the default is checked apart (the node's call deadline of 30 s
   by the configuration tests; the membership and aggregator defaults run here as they are).

   | call                                   | bound                          | here       |
   | qel_zere_subscribe_channel(_with_token)| membership Ack, 5 s            | B's failure|
   | qel_zere_unsubscribe_channel           | membership Ack, 5 s            | B's failure|
   | qel_registry_client_list/spawn/unreg.  | client deadline, 3 s           | 2 s / 1 s  |
   | qel_fold_query_client_query_*          | client deadline, 3 s           | 2 s / 1 s  |
   | qel_fetch_blob                         | call_deadline_ms, 30 s         | 1.5 s      |
   | qel_dir_manifest_read, qel_fetch_dir(_ex) | call_deadline_ms per blob   | 1.5 s      |
   | qel_zere_send_with_retry               | its max_retries (back-off)     | 6: 315 ms  |
   | qel_zere_send_blocking                 | call_deadline_ms, 30 s         | 1.5 s      |
   The membership requests, and the registry and fold-query calls under their 3 s default, end
   sooner, at A's failure of B: they (the calls through their reply subscriptions) wait on B, so A
   probes it, and a peer silent through its probes is failed about 2 s after it fell silent (the 1 s
   rows end by their own deadline first).
   qel_zere_connect waits its handshake (15 s in all; zere_stop_test ends one by a shutdown): it is not
   run here. A row still waiting well past its bound fails the program at once, without waiting for it
   to end. Once A holds B for failed, a send that finds no room and a blob fetch fail at once, with
   their families' peer failure (QEL_ERR_ZERE_PEER_FAILED, QEL_TRANSFER_PEER_FAILED) and the
   failure's text as the detail. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "zere_support.h"

#define DEADLINE_MS 1500
/* When A fails B, silent from the first request on: the probe's quiet time and bound (0.4 + 1.6 s). */
#define PEER_FAILED_MS 2000
#define NODE_A_JSON \
    "{\"bind_addr\":\"127.0.0.1:%d\",\"psk_hex\":\"" ZT_PSK "\",\"num_shards\":4,\"call_deadline_ms\":1500}"
#define NODE_B_JSON "{\"bind_addr\":\"127.0.0.1:%d\",\"psk_hex\":\"" ZT_PSK "\",\"num_shards\":4}"

static ZereHandle* g_a;
static uint64_t g_b;
static uint8_t* g_tok;
static size_t g_tok_len;
static char g_dest[256];
static StreamHandle* g_full;

static int32_t subscribe(void) { return qel_zere_subscribe_channel(g_a, g_b, "demo/news"); }
static int32_t unsubscribe(void) { return qel_zere_unsubscribe_channel(g_a, g_b, "demo/news"); }
static int32_t subscribe_token(void) {
    static uint8_t token[169];
    return qel_zere_subscribe_channel_with_token(g_a, g_b, "demo/news", token, sizeof token);
}

/* The registry and fold-query calls return their kind code (1: the RPC call failed). */
static int32_t registry_call(int which, uint64_t deadline_ms) {
    RegistryClientHandle* c = qel_registry_client_new(g_a);
    CHECK(c != NULL);
    if (deadline_ms) qel_registry_client_set_deadline(c, deadline_ms);
    int32_t code = -1;
    if (which == 0) {
        CHECK(qel_registry_client_list(c, g_b, &code) == NULL);
    } else if (which == 1) {
        CHECK(qel_registry_client_spawn(c, g_b, "tpl", "grp", 1, &code) == NULL);
    } else {
        CHECK_EQ_INT(qel_registry_client_unregister(c, g_b, "grp", &code), -1);
    }
    qel_registry_client_free(c);
    return code;
}
static int32_t registry_list(void) { return registry_call(0, 0); }
static int32_t registry_spawn(void) { return registry_call(1, 1000); }
static int32_t registry_unregister(void) { return registry_call(2, 1000); }

static int32_t fold_call(int summarize, uint64_t deadline_ms) {
    FoldQueryClientHandle* c = qel_fold_query_client_new(g_a);
    CHECK(c != NULL);
    if (deadline_ms) qel_fold_query_client_set_deadline(c, deadline_ms);
    int32_t code = -1;
    char* out = summarize ? qel_fold_query_client_query_summarize_now(c, g_b, 1, &code)
                          : qel_fold_query_client_query_latest(c, g_b, 1, &code);
    CHECK(out == NULL);
    qel_fold_query_client_free(c);
    return code;
}
static int32_t fold_latest(void) { return fold_call(0, 0); }
static int32_t fold_summarize(void) { return fold_call(1, 1000); }

static int32_t fetch_blob(void) {
    uint8_t hash[32];
    memset(hash, 0x5a, sizeof hash);
    uint8_t* data = NULL;
    size_t len = 0;
    const int32_t rc = qel_fetch_blob(g_a, g_b, hash, &data, &len);
    CHECK(data == NULL && len == 0);
    return rc;
}
static int32_t manifest_read(void) {
    char* json = NULL;
    size_t len = 0;
    const int32_t rc = qel_dir_manifest_read(g_a, g_b, g_tok, g_tok_len, &json, &len);
    CHECK(json == NULL);
    return rc;
}
static int32_t fetch_dir(void) {
    char dest[300];
    snprintf(dest, sizeof dest, "%s/one", g_dest);
    return qel_fetch_dir(g_a, g_b, g_tok, g_tok_len, dest, NULL, NULL);
}
static int32_t fetch_dir_ex(void) {
    char dest[300];
    snprintf(dest, sizeof dest, "%s/two", g_dest);
    return qel_fetch_dir_ex(g_a, g_b, g_tok, g_tok_len, dest, "{\"max_total_bytes\":1000000}", NULL, NULL);
}
/* Back-offs of 5, 10, 20, 40, 80 and 160 ms: 315 ms in all. */
static int32_t send_with_retry(void) {
    static uint8_t big[900];
    const uint8_t* p = big;
    const uint64_t l = sizeof big;
    return qel_zere_send_with_retry(g_full, &p, &l, 1, 6, g_a);
}

/* The same full stream: nothing of the batch leaves before the node's call deadline. */
static int32_t send_blocking(void) {
    static uint8_t big[900];
    const uint8_t* p = big;
    const uint64_t l = sizeof big;
    return qel_zere_send_blocking(g_full, &p, &l, 1, g_a);
}

struct Row {
    const char* name;
    int32_t (*call)(void);
    int32_t expected;
    double bound_ms;
    int32_t rc;
    double took_ms;
    int done;
};

static pthread_mutex_t g_done_mu = PTHREAD_MUTEX_INITIALIZER;

static void* run_row(void* arg) {
    struct Row* r = (struct Row*)arg;
    const double t0 = zt_now_ms();
    const int32_t rc = r->call();
    const double took = zt_now_ms() - t0;
    pthread_mutex_lock(&g_done_mu);
    r->rc = rc;
    r->took_ms = took;
    r->done = 1;
    pthread_mutex_unlock(&g_done_mu);
    return NULL;
}

int main(void) {
    int port_b = 0;
    g_a = zt_node(NODE_A_JSON, NULL);
    ZereHandle* b = zt_node(NODE_B_JSON, &port_b);
    zt_link(g_a, b, port_b);
    CHECK_EQ_INT(qel_zere_start(g_a), 0); /* b is never started: it reads nothing */
    g_b = qel_zere_node_id(b);

    /* A holds a tree of its own, so the directory calls carry a real token; they ask b for it. */
    RedexHandle* redex = qel_redex_new(NULL);
    ZereBlobAdapterHandle* blobs = qel_zere_blob_adapter_new(redex, "a", 0, NULL);
    CHECK(blobs != NULL);
    CHECK_EQ_INT(qel_serve_blob_transfer(g_a, blobs), 0);
    char tmpl[] = "/tmp/qel-waiting-XXXXXX";
    CHECK(mkdtemp(tmpl) != NULL);
    char src[128], file[160];
    snprintf(src, sizeof src, "%s/src", tmpl);
    CHECK(mkdir(src, 0700) == 0);
    snprintf(file, sizeof file, "%s/a.txt", src);
    FILE* f = fopen(file, "w");
    CHECK(f != NULL);
    fputs("hello\n", f);
    fclose(f);
    CHECK_EQ_INT(qel_store_dir(blobs, src, &g_tok, &g_tok_len), 0);
    snprintf(g_dest, sizeof g_dest, "%s", tmpl);

    /* A stream to b whose 1024-byte window is full: b never grants more. */
    CHECK_EQ_INT(qel_zere_open_stream(g_a, g_b, 7, "{\"window_bytes\":1024}", &g_full), 0);
    static uint8_t big[900];
    const uint8_t* p = big;
    const uint64_t l = sizeof big;
    CHECK_EQ_INT(qel_zere_send(g_full, &p, &l, 1, g_a), 0);

    struct Row rows[] = {
        {"qel_zere_subscribe_channel", subscribe, QEL_ERR_ZERE_CHANNEL, PEER_FAILED_MS, 0, 0, 0},
        {"qel_zere_unsubscribe_channel", unsubscribe, QEL_ERR_ZERE_CHANNEL, PEER_FAILED_MS, 0, 0, 0},
        {"qel_zere_subscribe_channel_with_token", subscribe_token, QEL_ERR_ZERE_CHANNEL, PEER_FAILED_MS, 0, 0, 0},
        {"qel_registry_client_list (default)", registry_list, QEL_REGISTRY_RPC, PEER_FAILED_MS, 0, 0, 0},
        {"qel_registry_client_spawn", registry_spawn, QEL_REGISTRY_RPC, 1000, 0, 0, 0},
        {"qel_registry_client_unregister", registry_unregister, QEL_REGISTRY_RPC, 1000, 0, 0, 0},
        {"qel_fold_query_client_query_latest (default)", fold_latest, QEL_FOLD_QUERY_RPC, PEER_FAILED_MS, 0, 0, 0},
        {"qel_fold_query_client_query_summarize_now", fold_summarize, QEL_FOLD_QUERY_RPC, 1000, 0, 0, 0},
        {"qel_fetch_blob", fetch_blob, QEL_TRANSFER_NOT_FOUND, DEADLINE_MS, 0, 0, 0},
        {"qel_dir_manifest_read", manifest_read, QEL_TRANSFER_NOT_FOUND, DEADLINE_MS, 0, 0, 0},
        {"qel_fetch_dir", fetch_dir, QEL_TRANSFER_NOT_FOUND, DEADLINE_MS, 0, 0, 0},
        {"qel_fetch_dir_ex", fetch_dir_ex, QEL_TRANSFER_NOT_FOUND, DEADLINE_MS, 0, 0, 0},
        {"qel_zere_send_with_retry", send_with_retry, QEL_ERR_ZERE_BACKPRESSURE, 315, 0, 0, 0},
        {"qel_zere_send_blocking", send_blocking, QEL_ERR_ZERE_BACKPRESSURE, DEADLINE_MS, 0, 0, 0},
    };
    enum { N = sizeof rows / sizeof rows[0] };
    pthread_t threads[N];
    double longest = 0;
    for (int i = 0; i < N; ++i) longest = rows[i].bound_ms > longest ? rows[i].bound_ms : longest;
    for (int i = 0; i < N; ++i) CHECK(pthread_create(&threads[i], NULL, run_row, &rows[i]) == 0);
    /* Every row has ended by the longest bound and a margin, or the program fails now. */
    const double give_up = zt_now_ms() + longest + 10000.0;
    for (;;) {
        int all = 1;
        pthread_mutex_lock(&g_done_mu);
        for (int i = 0; i < N; ++i) all = all && rows[i].done;
        pthread_mutex_unlock(&g_done_mu);
        if (all) break;
        if (zt_now_ms() > give_up) {
            pthread_mutex_lock(&g_done_mu);
            for (int i = 0; i < N; ++i)
                if (!rows[i].done)
                    printf("%-46s still waiting %.0f ms past its bound  <- wrong\n", rows[i].name,
                           longest + 10000.0 - rows[i].bound_ms);
            pthread_mutex_unlock(&g_done_mu);
            fflush(stdout);
            _exit(1);
        }
        zt_sleep_ms(20);
    }
    for (int i = 0; i < N; ++i) CHECK(pthread_join(threads[i], NULL) == 0);
    int failed = 0;
    for (int i = 0; i < N; ++i) {
        const struct Row* r = &rows[i];
        /* By its bound (not by a longer wait inside it), give or take the machine's load; never at once. */
        const int ok = r->rc == r->expected && r->took_ms >= 0.9 * r->bound_ms && r->took_ms < r->bound_ms + 1500.0;
        printf("%-46s rc %5d (want %5d)  %7.0f ms (bound %5.0f ms)%s\n", r->name, r->rc, r->expected, r->took_ms,
               r->bound_ms, ok ? "" : "  <- wrong");
        if (!ok) failed = 1;
    }
    CHECK(!failed);

    /* A holds b for failed now (the membership rows ended at its failure): a send that finds no room
       and a blob fetch fail at once with their families' peer failure, its text the detail. */
    char want[64];
    snprintf(want, sizeof want, "peer 0x%llx failed: ", (unsigned long long)g_b);
    for (int i = 0; i < 2; ++i) {
        const int32_t rc = i == 0 ? qel_zere_send(g_full, &p, &l, 1, g_a) : fetch_blob();
        const int32_t expected = i == 0 ? QEL_ERR_ZERE_PEER_FAILED : QEL_TRANSFER_PEER_FAILED;
        char* why = qel_last_error_detail();
        printf("%-46s rc %5d (want %5d) after the failure: %s\n", i == 0 ? "qel_zere_send" : "qel_fetch_blob", rc,
               expected, why ? why : "(no detail)");
        CHECK_EQ_INT(rc, expected);
        CHECK(why != NULL && strstr(why, want) != NULL);
        qel_free_string(why);
    }

    qel_zere_stream_free(g_full);
    qel_transport_free_buffer(g_tok, (int64_t)g_tok_len);
    qel_zere_blob_adapter_free(blobs);
    qel_redex_free(redex);
    CHECK_EQ_INT(qel_zere_shutdown(g_a), 0);
    qel_zere_free(g_a);
    qel_zere_free(b);
    snprintf(file, sizeof file, "rm -rf %s", tmpl);
    CHECK(system(file) == 0);
    printf("waiting_calls_test: ok\n");
    return 0;
}
