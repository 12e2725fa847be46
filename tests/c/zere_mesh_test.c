/* Two mesh nodes in one process on 127.0.0.1, driven through libqel.so only: creation (object and
   14-value array), accept on a thread while the other node connects, start, streams carrying batches
   to inbound shards, back-pressure and credit, stream handles, channels with subscription and
   publishing, and a connect to a silent port timing out. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdlib.h>

#include "zere_support.h"
/* Built with the test: a token from a fixed root identity to B's seeded identity, ZT_TOKEN_ROOT_HEX,
   the subject seed and the channel it grants. */
#include "zere_token.h"

#define SEED_A "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a"
#define SEED_B ZT_TOKEN_SUBJECT_SEED_HEX
#define ROOT_HEX "1111111111111111111111111111111111111111111111111111111111111111"

/* The shard of the channel "demo/news": XXH3-64 of the name with bit 48 set, modulo 4 shards. */
#define NEWS_SHARD 2

static ZereHandle* g_a;
static ZereHandle* g_b;
static int g_port_a;
static int g_port_b;

struct Accept {
    ZereHandle* node;
    uint64_t peer;
    int32_t rc;
    char addr[128];
};

static void* accept_thread(void* arg) {
    struct Accept* acc = (struct Accept*)arg;
    char* text = NULL;
    uint64_t len = 0;
    acc->rc = qel_zere_accept(acc->node, acc->peer, &text, &len);
    if (acc->rc == 0) {
        CHECK_EQ_INT(strlen(text), len);
        CHECK(len < sizeof acc->addr);
        memcpy(acc->addr, text, len + 1);
        qel_free_string(text);
    }
    return NULL;
}

/* A connect to a port where nobody answers: the handshake times out after its retries. */
static void* silent_connect_thread(void* arg) {
    ZereHandle* z = (ZereHandle*)arg;
    char addr[64];
    snprintf(addr, sizeof addr, "127.0.0.1:%d", zt_free_port());
    const double t0 = zt_now_ms();
    CHECK_EQ_INT(qel_zere_connect(z, addr, ROOT_HEX, 777), QEL_ERR_ZERE_CONNECTION);
    const double took = zt_now_ms() - t0;
    CHECK(took > 14000.0 && took < 25000.0);
    return NULL;
}

static void make_and_connect(void) {
    /* Heartbeats every 200 ms: a consumption smaller than a quarter of the window is granted back at
       the next heartbeat tick (see wait_grants). */
    g_a = zt_node("{\"bind_addr\":\"127.0.0.1:%d\",\"psk_hex\":\"" ZT_PSK
                  "\",\"heartbeat_ms\":200,\"num_shards\":4,\"identity_seed_hex\":\"" SEED_A "\"}",
                  &g_port_a);
    g_b = zt_node("[\"127.0.0.1:%d\",\"" ZT_PSK "\",200,null,4,null,null,null,null,null,null,null,null,\"" SEED_B "\"]",
                  &g_port_b);
    char* key_b = NULL;
    uint64_t len = 0;
    CHECK_EQ_INT(qel_zere_public_key_hex(g_b, &key_b, &len), 0);
    char addr_b[64];
    snprintf(addr_b, sizeof addr_b, "127.0.0.1:%d", g_port_b);

    struct Accept acc = {g_b, qel_zere_node_id(g_a), 1, {0}};
    pthread_t t;
    CHECK(pthread_create(&t, NULL, accept_thread, &acc) == 0);
    CHECK_EQ_INT(qel_zere_connect(g_a, addr_b, key_b, qel_zere_node_id(g_b)), 0);
    CHECK(pthread_join(t, NULL) == 0);
    CHECK_EQ_INT(acc.rc, 0);
    char expected[64];
    snprintf(expected, sizeof expected, "127.0.0.1:%d", g_port_a);
    CHECK_EQ_STR(acc.addr, expected);
    qel_free_string(key_b);

    CHECK_EQ_INT(qel_zere_start(g_a), 0);
    CHECK_EQ_INT(qel_zere_start(g_b), 0);
    CHECK_EQ_INT(qel_zere_start(g_a), 0);
}

/* Waits until B's stream from A holds `n` events in its inbound queue. */
static void wait_pending(uint64_t stream_id, unsigned n) {
    char want[64];
    snprintf(want, sizeof want, "\"inbound_pending\":%u,", n);
    const double deadline = zt_now_ms() + 5000.0;
    for (;;) {
        char* text = NULL;
        uint64_t len = 0;
        char buf[512];
        zt_take_text(qel_zere_stream_stats(g_b, qel_zere_node_id(g_a), stream_id, &text, &len), &text, &len, buf,
                     sizeof buf);
        if (strstr(buf, want) != NULL) return;
        CHECK(zt_now_ms() < deadline);
        zt_sleep_ms(2);
    }
}

static void streams_and_shards(void) {
    const uint64_t b_id = qel_zere_node_id(g_b);
    StreamHandle* s[5] = {0};
    for (uint64_t id = 1; id <= 4; ++id) CHECK_EQ_INT(qel_zere_open_stream(g_a, b_id, id, NULL, &s[id]), 0);

    /* Stream 1: five payloads of 0 to 4 bytes (a NULL pointer with length 0 is the empty one). */
    const uint8_t* payloads[5] = {NULL, (const uint8_t*)"a", (const uint8_t*)"ab", (const uint8_t*)"abc",
                                  (const uint8_t*)"abcd"};
    const uint64_t lens[5] = {0, 1, 2, 3, 4};
    CHECK_EQ_INT(qel_zere_send(s[1], payloads, lens, 5, g_a), 0);
    for (uint64_t id = 2; id <= 4; ++id) {
        char one[8];
        snprintf(one, sizeof one, "s%d", (int)id);
        const uint8_t* p = (const uint8_t*)one;
        const uint64_t l = strlen(one);
        CHECK_EQ_INT(qel_zere_send_blocking(s[id], &p, &l, 1, g_a), 0);
    }
    for (uint64_t id = 1; id <= 4; ++id) wait_pending(id, id == 1 ? 5 : 1);

    char buf[4096];
    zt_recv(g_b, 1, 0, buf, sizeof buf);
    CHECK_EQ_STR(buf, "[]");
    zt_recv(g_b, 1, 2, buf, sizeof buf);
    CHECK_EQ_INT(zt_count_events(buf), 2);
    CHECK(strncmp(buf, "[{\"id\":\"0:0\",\"payload_b64\":\"\",\"insertion_ts\":", 45) == 0);
    CHECK(strstr(buf, "{\"id\":\"0:1\",\"payload_b64\":\"YQ==\",\"insertion_ts\":") != NULL);
    CHECK(strstr(buf, ",\"shard_id\":1}") != NULL);
    zt_recv(g_b, 1, 10, buf, sizeof buf);
    CHECK_EQ_INT(zt_count_events(buf), 3);
    CHECK(strstr(buf, "\"id\":\"0:2\",\"payload_b64\":\"YWI=\"") != NULL);
    CHECK(strstr(buf, "\"payload_b64\":\"YWJj\"") != NULL);
    CHECK(strstr(buf, "\"payload_b64\":\"YWJjZA==\"") != NULL);
    zt_recv(g_b, 1, 10, buf, sizeof buf);
    CHECK_EQ_STR(buf, "[]");
    const char* b64[] = {"", "", "czI=", "czM=", "czQ="};
    for (uint64_t id = 2; id <= 4; ++id) {
        zt_recv(g_b, (uint16_t)(id % 4), 10, buf, sizeof buf);
        CHECK_EQ_INT(zt_count_events(buf), 1);
        CHECK(strstr(buf, b64[id]) != NULL);
    }
    zt_recv(g_b, 65535, 10, buf, sizeof buf);
    CHECK_EQ_STR(buf, "[]");

    /* Stream handles: another node's mesh handle, a second handle after the stream was closed, a
       closed handle, and argument checks. */
    const uint8_t* p = (const uint8_t*)"x";
    const uint64_t l = 1;
    CHECK_EQ_INT(qel_zere_send(s[2], &p, &l, 1, g_b), QEL_ERR_ZERE_WRONG_NODE);
    const uint8_t* null_payload = NULL;
    const uint64_t five = 5;
    CHECK_EQ_INT(qel_zere_send(s[2], &null_payload, &five, 1, g_a), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_zere_send(s[2], NULL, NULL, 1, g_a), QEL_ERR_NULL_POINTER);
    StreamHandle* again = NULL;
    CHECK_EQ_INT(qel_zere_open_stream(g_a, b_id, 3, "{\"reliability\":\"reliable\",\"window_bytes\":10}", &again), 0);
    CHECK_EQ_INT(qel_zere_close_stream(s[3]), 0);
    CHECK_EQ_INT(qel_zere_close_stream(s[3]), QEL_ERR_HANDLE_CLOSED);
    CHECK_EQ_INT(qel_zere_send(s[3], &p, &l, 1, g_a), QEL_ERR_HANDLE_CLOSED);
    CHECK_EQ_INT(qel_zere_send(again, &p, &l, 1, g_a), QEL_ERR_ZERE_NOT_CONNECTED);
    qel_zere_stream_free(again);
    qel_zere_stream_free(again);
    char* text = NULL;
    uint64_t len = 0;
    zt_take_text(qel_zere_stream_stats(g_a, b_id, 3, &text, &len), &text, &len, buf, sizeof buf);
    CHECK_EQ_STR(buf, "null");
    zt_take_text(qel_zere_stream_stats(g_a, b_id, 2, &text, &len), &text, &len, buf, sizeof buf);
    CHECK(strncmp(buf, "{\"tx_seq\":1,\"rx_seq\":", 21) == 0);
    for (int id = 1; id <= 4; ++id)
        if (id != 3) qel_zere_stream_free(s[id]);
}

/* The number after `"key":` in a stats text, or -1. */
static long long stat_of(const char* text, const char* key) {
    char k[64];
    snprintf(k, sizeof k, "\"%s\":", key);
    const char* p = strstr(text, k);
    return p ? strtoll(p + strlen(k), NULL, 10) : -1;
}

/* Waits until A's stream 5 has been granted credit at least `grants` times and holds its whole window
   again. B's side of the stream has the default 64 KiB window, so one 900-byte event is less than the
   quarter window that is granted at once: its credit goes back at B's next heartbeat tick, which the
   nodes' 200 ms heartbeats bring well within the deadline (with the default 5 s heartbeat the tick
   could fall after it). A grant is sent again while the sender may not have it, so the count can pass
   `grants` between two looks: it is a floor, and the credit itself says the consumption came back. */
static void wait_grants(int grants) {
    const double deadline = zt_now_ms() + 5000.0;
    for (;;) {
        char* text = NULL;
        uint64_t len = 0;
        char buf[512];
        zt_take_text(qel_zere_stream_stats(g_a, qel_zere_node_id(g_b), 5, &text, &len), &text, &len, buf, sizeof buf);
        const long long window = stat_of(buf, "tx_window");
        if (stat_of(buf, "credit_grants_received") >= grants && window > 0 &&
            stat_of(buf, "tx_credit_remaining") == window)
            return;
        if (zt_now_ms() >= deadline) fprintf(stderr, "no grant %d: the sender's stream %s\n", grants, buf);
        CHECK(zt_now_ms() < deadline);
        zt_sleep_ms(2);
    }
}

static void drain(uint16_t shard, int expected) {
    const double deadline = zt_now_ms() + 5000.0;
    int got = 0;
    char buf[8192];
    while (got < expected) {
        zt_recv(g_b, shard, 10, buf, sizeof buf);
        got += zt_count_events(buf);
        if (got < expected) {
            CHECK(zt_now_ms() < deadline);
            zt_sleep_ms(2);
        }
    }
    CHECK_EQ_INT(got, expected);
}

static void backpressure(void) {
    StreamHandle* s = NULL;
    CHECK_EQ_INT(qel_zere_open_stream(g_a, qel_zere_node_id(g_b), 5, "{\"window_bytes\":1024}", &s), 0);
    static uint8_t big[900];
    memset(big, 'z', sizeof big);
    const uint8_t* p = big;
    const uint64_t l = sizeof big;
    CHECK_EQ_INT(qel_zere_send(s, &p, &l, 1, g_a), 0);
    CHECK_EQ_INT(qel_zere_send(s, &p, &l, 1, g_a), QEL_ERR_ZERE_BACKPRESSURE);
    const double t0 = zt_now_ms();
    CHECK_EQ_INT(qel_zere_send_with_retry(s, &p, &l, 1, 3, g_a), QEL_ERR_ZERE_BACKPRESSURE);
    const double took = zt_now_ms() - t0;
    CHECK(took >= 70.0); /* the back-off pauses */
    /* It gave up after its retries: the refusals counted are the plain send's and the four attempts
       (the first and three retries). A count, not a time: a busy machine stretches the pauses. */
    {
        char* text = NULL;
        uint64_t len = 0;
        char buf[512];
        zt_take_text(qel_zere_stream_stats(g_a, qel_zere_node_id(g_b), 5, &text, &len), &text, &len, buf, sizeof buf);
        CHECK(strstr(buf, "\"backpressure_events\":5,") != NULL);
    }

    drain(5 % 4, 1);
    wait_grants(1);
    CHECK_EQ_INT(qel_zere_send(s, &p, &l, 1, g_a), 0);
    drain(5 % 4, 1);
    wait_grants(2);
    CHECK_EQ_INT(qel_zere_send_blocking(s, &p, &l, 1, g_a), 0);
    drain(5 % 4, 1);
    CHECK_EQ_INT(qel_zere_close_stream(s), 0);
}

static int find_payload(const char* b64) {
    const double deadline = zt_now_ms() + 5000.0;
    char buf[8192];
    for (;;) {
        zt_recv(g_b, NEWS_SHARD, 10, buf, sizeof buf);
        if (strstr(buf, b64) != NULL) return 1;
        if (zt_now_ms() > deadline) return 0;
        zt_sleep_ms(2);
    }
}

/* A batch whose credit fits the window but not what is left of it is refused whole and at once: -112,
   nothing of it sent (tx_seq unchanged), instead of its first packet leaving and the call waiting for
   the rest. Two 5000-byte events take a packet each. */
static void batch_all_or_nothing(void) {
    StreamHandle* s = NULL;
    CHECK_EQ_INT(qel_zere_open_stream(g_a, qel_zere_node_id(g_b), 7, "{\"window_bytes\":10176}", &s), 0);
    static uint8_t big[5000];
    memset(big, 'y', sizeof big);
    {
        /* Whatever earlier streams left in this shard goes first. */
        static char left[65536];
        do zt_recv(g_b, 7 % 4, 1000, left, sizeof left);
        while (zt_count_events(left) > 0);
    }
    const uint8_t* one[1] = {big};
    const uint64_t one_len[1] = {sizeof big};
    CHECK_EQ_INT(qel_zere_send(s, one, one_len, 1, g_a), 0);
    const uint8_t* two[2] = {big, big};
    const uint64_t two_len[2] = {sizeof big, sizeof big};
    const double t0 = zt_now_ms();
    CHECK_EQ_INT(qel_zere_send(s, two, two_len, 2, g_a), QEL_ERR_ZERE_BACKPRESSURE);
    CHECK(zt_now_ms() - t0 < 10000.0); /* not the 30 s credit wait of a batch sent piecewise */
    {
        char* text = NULL;
        uint64_t len = 0;
        char buf[512];
        zt_take_text(qel_zere_stream_stats(g_a, qel_zere_node_id(g_b), 7, &text, &len), &text, &len, buf, sizeof buf);
        CHECK(strstr(buf, "\"tx_seq\":1,") != NULL);
        CHECK(strstr(buf, "\"tx_credit_remaining\":5088,") != NULL);
    }
    {
        /* The one event sent arrives; nothing of the refused batch follows it. */
        static char buf[65536];
        int got = 0;
        const double deadline = zt_now_ms() + 5000.0;
        while (got < 1) {
            zt_recv(g_b, 7 % 4, 10, buf, sizeof buf);
            got += zt_count_events(buf);
            if (got < 1) {
                CHECK(zt_now_ms() < deadline);
                zt_sleep_ms(2);
            }
        }
        zt_sleep_ms(50);
        zt_recv(g_b, 7 % 4, 10, buf, sizeof buf);
        got += zt_count_events(buf);
        CHECK_EQ_INT(got, 1);
    }
    CHECK_EQ_INT(qel_zere_close_stream(s), 0);
}

/* The base64 text of `n` bytes (a multiple of 3) that are all `c`. */
static char* base64_of_repeated(uint8_t c, size_t n) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const uint32_t v = (uint32_t)c << 16 | (uint32_t)c << 8 | c;
    const char group[4] = {alphabet[v >> 18], alphabet[v >> 12 & 63], alphabet[v >> 6 & 63], alphabet[v & 63]};
    char* out = malloc(n / 3 * 4 + 1);
    CHECK(out != NULL);
    for (size_t i = 0; i < n / 3; ++i) memcpy(out + 4 * i, group, 4);
    out[n / 3 * 4] = '\0';
    return out;
}

/* One batch larger than any one copy block of the export (several large payloads with empty ones
   between them): every event arrives whole, with its own bytes, in order. */
static void large_batch_intact(void) {
    enum { kEvents = 24, kLen = 7998 };
    StreamHandle* s = NULL;
    CHECK_EQ_INT(qel_zere_open_stream(g_a, qel_zere_node_id(g_b), 8,
                                      "{\"reliability\":\"reliable\",\"window_bytes\":262144}", &s),
                 0);
    static uint8_t bodies[kEvents][kLen];
    const uint8_t* payloads[kEvents];
    uint64_t lens[kEvents];
    for (int i = 0; i < kEvents; ++i) {
        memset(bodies[i], 'a' + i, kLen);
        payloads[i] = bodies[i];
        lens[i] = i % 5 == 4 ? 0 : kLen;
    }
    CHECK_EQ_INT(qel_zere_send_blocking(s, payloads, lens, kEvents, g_a), 0);
    wait_pending(8, kEvents);
    const size_t cap = (size_t)kEvents * (kLen / 3 * 4 + 128) + 64;
    char* buf = malloc(cap);
    CHECK(buf != NULL);
    zt_recv(g_b, 0, kEvents, buf, cap);
    CHECK_EQ_INT(zt_count_events(buf), kEvents);
    const char* at = buf;
    for (int i = 0; i < kEvents; ++i) {
        char* b64 = lens[i] == 0 ? NULL : base64_of_repeated((uint8_t)('a' + i), kLen);
        const char* const want = ",\"payload_b64\":\"";
        at = strstr(at, want);
        CHECK(at != NULL);
        at += strlen(want);
        if (b64 != NULL) {
            CHECK(strncmp(at, b64, strlen(b64)) == 0);
            at += strlen(b64);
            free(b64);
        }
        CHECK(strncmp(at, "\",\"insertion_ts\":", 17) == 0);
    }
    free(buf);
    qel_zere_stream_free(s);
}

static void channels(void) {
    CHECK_EQ_INT(qel_zere_register_channel(g_a, "{\"name\":\"demo/news\"}"), 0);
    CHECK_EQ_INT(qel_zere_register_channel(
                     g_a, "{\"name\":\"" ZT_TOKEN_CHANNEL "\",\"token_roots\":[\"" ZT_TOKEN_ROOT_HEX "\"]}"),
                 0);
    const uint64_t a_id = qel_zere_node_id(g_a);
    CHECK_EQ_INT(qel_zere_subscribe_channel(g_b, a_id, "demo/news"), 0);

    const char* policies[] = {"{\"on_failure\":\"best_effort\"}", "{\"on_failure\":\"fail_fast\"}",
                              "[\"reliable\",\"collect\",4]"};
    const char* payloads[] = {"one", "two", "three"};
    const char* b64[] = {"\"b25l\"", "\"dHdv\"", "\"dGhyZWU=\""};
    for (int i = 0; i < 3; ++i) {
        char* report = NULL;
        size_t len = 0;
        CHECK_EQ_INT(qel_zere_publish(g_a, "demo/news", (const uint8_t*)payloads[i], strlen(payloads[i]), policies[i],
                                      &report, &len),
                     0);
        CHECK_EQ_STR(report, "{\"attempted\":1,\"delivered\":1,\"errors\":[]}");
        CHECK_EQ_INT(strlen(report), len);
        qel_free_string(report);
        CHECK(find_payload(b64[i]));
    }
    CHECK_EQ_INT(qel_zere_unsubscribe_channel(g_b, a_id, "demo/news"), 0);
    char* report = NULL;
    size_t len = 0;
    CHECK_EQ_INT(qel_zere_publish(g_a, "demo/news", (const uint8_t*)"x", 1, NULL, &report, &len), 0);
    CHECK_EQ_STR(report, "{\"attempted\":0,\"delivered\":0,\"errors\":[]}");
    qel_free_string(report);

    /* The token channel refuses B without a token; a token of the wrong length never leaves; a
       token the root did not sign is refused. */
    CHECK_EQ_INT(qel_zere_subscribe_channel(g_b, a_id, ZT_TOKEN_CHANNEL), QEL_ERR_ZERE_UNAUTHORIZED);
    CHECK_EQ_INT(qel_zere_subscribe_channel_with_token(g_b, a_id, ZT_TOKEN_CHANNEL, zt_token, 168),
                 QEL_ERR_ZERE_TOKEN_LENGTH);
    uint8_t forged[sizeof zt_token];
    memcpy(forged, zt_token, sizeof forged);
    forged[sizeof forged - 1] ^= 1;
    CHECK_EQ_INT(qel_zere_subscribe_channel_with_token(g_b, a_id, ZT_TOKEN_CHANNEL, forged, sizeof forged),
                 QEL_ERR_ZERE_UNAUTHORIZED);
    /* The refusal says what a publisher admits: one token, issued by a root. */
    char* why = qel_last_error_detail();
    CHECK(why != NULL && strstr(why, "channel: unauthorized: the publisher refused the token") == why);
    CHECK(strstr(why, "token roots issued it") != NULL && strstr(why, "delegated") != NULL);
    qel_free_string(why);
    /* The token names the identity B runs under. */
    uint8_t entity_b[32];
    CHECK_EQ_INT(qel_zere_entity_id(g_b, entity_b), 0);
    char entity_hex[65];
    for (int i = 0; i < 32; ++i) snprintf(entity_hex + 2 * i, 3, "%02x", entity_b[i]);
    CHECK_EQ_STR(entity_hex, ZT_TOKEN_SUBJECT_ENTITY_HEX);
    /* No session with the publisher named. */
    CHECK_EQ_INT(qel_zere_subscribe_channel(g_b, 12345, "demo/news"), QEL_ERR_ZERE_CHANNEL);
}

int main(void) {
    make_and_connect();
    pthread_t silent;
    CHECK(pthread_create(&silent, NULL, silent_connect_thread, g_a) == 0);
    streams_and_shards();
    backpressure();
    batch_all_or_nothing();
    large_batch_intact();
    channels();
    CHECK(pthread_join(silent, NULL) == 0);
    CHECK_EQ_INT(qel_zere_shutdown(g_a), 0);
    CHECK_EQ_INT(qel_zere_shutdown(g_b), 0);
    qel_zere_free(g_a);
    qel_zere_free(g_b);
    CHECK_EQ_INT(qel_zere_start(g_a), QEL_ERR_HANDLE_CLOSED);
    printf("zere_mesh_test: ok\n");
    return 0;
}
