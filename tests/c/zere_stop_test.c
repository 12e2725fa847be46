/* The end of a mesh node through libqel.so: after qel_zere_shutdown nothing new starts and calls
   that wait end at once, a free ends the calls waiting on its handle, a node's port is its own,
   lengths are checked before any byte of the caller's buffers is read, and a heartbeat period of
   centuries leaves the node idle. */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>

#include "zere_support.h"

#define NODE_JSON "{\"bind_addr\":\"127.0.0.1:%d\",\"psk_hex\":\"" ZT_PSK "\",\"num_shards\":4}"

/* Two started nodes, a connected to b. */
static void pair(ZereHandle** a, ZereHandle** b) {
    int port_b = 0;
    *a = zt_node(NODE_JSON, NULL);
    *b = zt_node(NODE_JSON, &port_b);
    zt_link(*a, *b, port_b);
    CHECK_EQ_INT(qel_zere_start(*a), 0);
    CHECK_EQ_INT(qel_zere_start(*b), 0);
}

/* A stream from a to b whose 1024-byte window is already full. */
static StreamHandle* full_stream(ZereHandle* a, ZereHandle* b, uint64_t id) {
    StreamHandle* s = NULL;
    CHECK_EQ_INT(qel_zere_open_stream(a, qel_zere_node_id(b), id, "{\"window_bytes\":1024}", &s), 0);
    static uint8_t big[900];
    const uint8_t* p = big;
    const uint64_t l = sizeof big;
    CHECK_EQ_INT(qel_zere_send(s, &p, &l, 1, a), 0);
    CHECK_EQ_INT(qel_zere_send(s, &p, &l, 1, a), QEL_ERR_ZERE_BACKPRESSURE);
    return s;
}

struct Waiter {
    StreamHandle* stream;
    ZereHandle* node;
    int32_t rc;
    double ended_ms;
};

/* Retries far longer than the test runs: only a shutdown or a free ends it. */
static void* retrying_send(void* arg) {
    struct Waiter* w = (struct Waiter*)arg;
    static uint8_t big[900];
    const uint8_t* p = big;
    const uint64_t l = sizeof big;
    w->rc = qel_zere_send_with_retry(w->stream, &p, &l, 1, 1000000, w->node);
    w->ended_ms = zt_now_ms();
    return NULL;
}

struct Connecting {
    ZereHandle* node;
    int32_t rc;
    double ended_ms;
};

/* A handshake with a port where nobody answers: left alone it runs its 15 s. */
static void* silent_connect(void* arg) {
    struct Connecting* c = (struct Connecting*)arg;
    char addr[64];
    snprintf(addr, sizeof addr, "127.0.0.1:%d", zt_free_port());
    c->rc = qel_zere_connect(c->node, addr, "1111111111111111111111111111111111111111111111111111111111111111", 777);
    c->ended_ms = zt_now_ms();
    return NULL;
}

static void shutdown_ends_everything(void) {
    ZereHandle* a = NULL;
    ZereHandle* b = NULL;
    pair(&a, &b);
    StreamHandle* s = full_stream(a, b, 5);

    struct Waiter w = {s, a, 1, 0};
    struct Connecting c = {a, 1, 0};
    pthread_t tw, tc;
    CHECK(pthread_create(&tw, NULL, retrying_send, &w) == 0);
    CHECK(pthread_create(&tc, NULL, silent_connect, &c) == 0);
    zt_sleep_ms(300);
    const double t0 = zt_now_ms();
    CHECK_EQ_INT(qel_zere_shutdown(a), 0);
    CHECK(pthread_join(tw, NULL) == 0);
    CHECK(pthread_join(tc, NULL) == 0);
    CHECK_EQ_INT(w.rc, QEL_ERR_ZERE_NOT_CONNECTED);
    CHECK_EQ_INT(c.rc, QEL_ERR_ZERE_CONNECTION);
    CHECK(w.ended_ms - t0 < 1000.0);
    CHECK(c.ended_ms - t0 < 1000.0);

    /* Nothing new: no start, no send, no stream, no connect, and none of them waits. */
    const double t1 = zt_now_ms();
    CHECK_EQ_INT(qel_zere_start(a), QEL_ERR_ZERE_FAILED);
    static uint8_t one[1] = {'x'};
    const uint8_t* p = one;
    const uint64_t l = 1;
    CHECK_EQ_INT(qel_zere_send(s, &p, &l, 1, a), QEL_ERR_ZERE_NOT_CONNECTED);
    CHECK_EQ_INT(qel_zere_send_blocking(s, &p, &l, 1, a), QEL_ERR_ZERE_NOT_CONNECTED);
    StreamHandle* s2 = NULL;
    CHECK_EQ_INT(qel_zere_open_stream(a, qel_zere_node_id(b), 6, NULL, &s2), QEL_ERR_ZERE_CONNECTION);
    struct Connecting again = {a, 1, 0};
    silent_connect(&again);
    CHECK_EQ_INT(again.rc, QEL_ERR_ZERE_CONNECTION);
    char* report = NULL;
    size_t report_len = 0;
    CHECK_EQ_INT(qel_zere_publish(a, "demo/news", one, 1, NULL, &report, &report_len), QEL_ERR_ZERE_CHANNEL);
    /* Membership requests fail at once too, instead of waiting out the publisher's 5 s Ack. */
    CHECK_EQ_INT(qel_zere_subscribe_channel(a, qel_zere_node_id(b), "demo/news"), QEL_ERR_ZERE_CHANNEL);
    CHECK_EQ_INT(qel_zere_unsubscribe_channel(a, qel_zere_node_id(b), "demo/news"), QEL_ERR_ZERE_CHANNEL);
    static uint8_t token[169];
    CHECK_EQ_INT(qel_zere_subscribe_channel_with_token(a, qel_zere_node_id(b), "demo/news", token, sizeof token),
                 QEL_ERR_ZERE_CHANNEL);
    CHECK(zt_now_ms() - t1 < 1000.0);
    CHECK(qel_zere_node_id(a) != 0); /* the handle still answers its accessors */

    qel_zere_stream_free(s);
    CHECK_EQ_INT(qel_zere_shutdown(b), 0);
    qel_zere_free(a);
    qel_zere_free(b);
}

static void free_ends_waits(void) {
    ZereHandle* a = NULL;
    ZereHandle* b = NULL;
    pair(&a, &b);
    StreamHandle* s = full_stream(a, b, 9);
    struct Waiter w = {s, a, 1, 0};
    pthread_t tw;
    CHECK(pthread_create(&tw, NULL, retrying_send, &w) == 0);
    zt_sleep_ms(300);
    const double t0 = zt_now_ms();
    qel_zere_free(a);
    CHECK(zt_now_ms() - t0 < 1000.0);
    CHECK(pthread_join(tw, NULL) == 0);
    CHECK(w.rc == QEL_ERR_ZERE_NOT_CONNECTED || w.rc == QEL_ERR_HANDLE_CLOSED);
    CHECK(w.ended_ms - t0 < 1000.0);
    qel_zere_stream_free(s);
    CHECK_EQ_INT(qel_zere_shutdown(b), 0);
    qel_zere_free(b);
}

/* Lengths no event can have are refused before the buffer behind them is read: the 8-byte buffer
   below is passed with lengths of 4 GiB and more. */
static void lengths_checked_first(void) {
    ZereHandle* a = NULL;
    ZereHandle* b = NULL;
    pair(&a, &b);
    StreamHandle* s = NULL;
    CHECK_EQ_INT(qel_zere_open_stream(a, qel_zere_node_id(b), 11, NULL, &s), 0);
    static uint8_t small[8];
    const uint8_t* p = small;
    const uint64_t lens[] = {4294967296ULL, 1ULL << 40, 8105};
    for (size_t i = 0; i < sizeof lens / sizeof lens[0]; ++i)
        CHECK_EQ_INT(qel_zere_send(s, &p, &lens[i], 1, a), QEL_ERR_ZERE_FAILED);
    /* The largest event a packet carries goes through. */
    uint8_t* largest = calloc(8104, 1);
    CHECK(largest != NULL);
    const uint8_t* q = largest;
    const uint64_t ql = 8104;
    CHECK_EQ_INT(qel_zere_send(s, &q, &ql, 1, a), 0);
    free(largest);

    CHECK_EQ_INT(qel_zere_register_channel(a, "{\"name\":\"demo/news\"}"), 0);
    char* report = NULL;
    size_t report_len = 0;
    CHECK_EQ_INT(qel_zere_publish(a, "demo/news", small, (size_t)4294967296ULL, NULL, &report, &report_len),
                 QEL_ERR_ZERE_CHANNEL);
    qel_zere_stream_free(s);
    CHECK_EQ_INT(qel_zere_shutdown(a), 0);
    CHECK_EQ_INT(qel_zere_shutdown(b), 0);
    qel_zere_free(a);
    qel_zere_free(b);
}

/* A second node on a port that a node holds is refused: it would otherwise receive its datagrams. */
static void port_is_own(void) {
    int port = 0;
    ZereHandle* a = zt_node(NODE_JSON, &port);
    char text[256];
    snprintf(text, sizeof text, NODE_JSON, port);
    ZereHandle* second = NULL;
    CHECK_EQ_INT(qel_zere_new(text, &second), QEL_ERR_ZERE_BUILD);
    CHECK(second == NULL);
    qel_zere_free(a);
    /* Free again once the holder is gone. */
    CHECK_EQ_INT(qel_zere_new(text, &second), 0);
    qel_zere_free(second);
}

static double cpu_ms(void) {
    struct rusage u;
    CHECK(getrusage(RUSAGE_SELF, &u) == 0);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
           (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

/* A heartbeat period whose deadline would overflow the clock: the node sleeps instead of spinning. */
static void long_heartbeat_idles(void) {
    ZereHandle* a = zt_node("{\"bind_addr\":\"127.0.0.1:%d\",\"psk_hex\":\"" ZT_PSK
                            "\",\"num_shards\":4,\"heartbeat_ms\":18000000000000}",
                            NULL);
    CHECK_EQ_INT(qel_zere_start(a), 0);
    zt_sleep_ms(100);
    const double before = cpu_ms();
    zt_sleep_ms(1000);
    const double used = cpu_ms() - before;
    /* A spinning loop takes a whole core (about 1000 ms here). */
    CHECK(used < 400.0);
    CHECK_EQ_INT(qel_zere_shutdown(a), 0);
    qel_zere_free(a);
}

int main(void) {
    port_is_own();
    long_heartbeat_idles();
    lengths_checked_first();
    shutdown_ends_everything();
    free_ends_waits();
    printf("zere_stop_test: ok\n");
    return 0;
}
