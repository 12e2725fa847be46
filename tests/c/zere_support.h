/* Helpers of the mesh-node C programs: free loopback ports, node creation with a retry when the port
   was taken meanwhile, the direct handshake between two nodes, and waiting with a bound. */
#ifndef QEL_TEST_ZERE_SUPPORT_H
#define QEL_TEST_ZERE_SUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "check.h"

#define ZT_PSK "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"

/* A UDP port on 127.0.0.1 that was free a moment ago. */
static inline int zt_free_port(void) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    CHECK(fd >= 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CHECK(bind(fd, (struct sockaddr*)&a, sizeof a) == 0);
    socklen_t len = sizeof a;
    CHECK(getsockname(fd, (struct sockaddr*)&a, &len) == 0);
    close(fd);
    return ntohs(a.sin_port);
}

static inline double zt_now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

static inline void zt_sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);  // the C tests' poll step and pacing (the C++ wait kit is out of reach)
}

/* Builds a node from `format` (a printf format whose one %d is the port); picks another free port
   when the chosen one was taken in between (-110). */
static inline ZereHandle* zt_node(const char* format, int* port_out) {
    char text[2048];
    for (int attempt = 0; attempt < 20; ++attempt) {
        const int port = zt_free_port();
        snprintf(text, sizeof text, format, port);
        ZereHandle* h = NULL;
        const int32_t rc = qel_zere_new(text, &h);
        if (rc == 0) {
            if (port_out) *port_out = port;
            return h;
        }
        CHECK_EQ_INT(rc, QEL_ERR_ZERE_BUILD);
    }
    CHECK(!"no free port");
    return NULL;
}

struct ZtAccept {
    ZereHandle* node;
    uint64_t peer;
    int32_t rc;
};

static inline void* zt_accept_thread(void* arg) {
    struct ZtAccept* acc = (struct ZtAccept*)arg;
    char* text = NULL;
    uint64_t len = 0;
    acc->rc = qel_zere_accept(acc->node, acc->peer, &text, &len);
    if (acc->rc == 0) qel_free_string(text);
    return NULL;
}

/* `from` makes the direct handshake with `to` (on 127.0.0.1:`to_port`), which accepts it on a thread
   of its own; both ends must succeed. Neither node needs to be started. */
static inline void zt_link(ZereHandle* from, ZereHandle* to, int to_port) {
    char* key = NULL;
    uint64_t len = 0;
    CHECK_EQ_INT(qel_zere_public_key_hex(to, &key, &len), 0);
    char addr[64];
    snprintf(addr, sizeof addr, "127.0.0.1:%d", to_port);
    struct ZtAccept acc = {to, qel_zere_node_id(from), 1};
    pthread_t t;
    CHECK(pthread_create(&t, NULL, zt_accept_thread, &acc) == 0);
    CHECK_EQ_INT(qel_zere_connect(from, addr, key, qel_zere_node_id(to)), 0);
    CHECK(pthread_join(t, NULL) == 0);
    CHECK_EQ_INT(acc.rc, 0);
    qel_free_string(key);
}

/* The JSON text handed out by `rc = call(..., &text, &len)`, checked and copied into `buf`. The
   pointers are read here, after the call (argument evaluation order is unspecified). */
static inline void zt_take_text(int32_t rc, char** text, uint64_t* len, char* buf, size_t cap) {
    CHECK_EQ_INT(rc, 0);
    CHECK(*text != NULL);
    CHECK_EQ_INT(strlen(*text), *len);
    CHECK(*len < cap);
    memcpy(buf, *text, *len + 1);
    qel_free_string(*text);
    *text = NULL;
}

static inline void zt_recv(ZereHandle* z, uint16_t shard, uint32_t limit, char* buf, size_t cap) {
    char* text = NULL;
    uint64_t len = 0;
    zt_take_text(qel_zere_recv_shard(z, shard, limit, &text, &len), &text, &len, buf, cap);
}

/* Counts the events of a recv_shard JSON array. */
static inline int zt_count_events(const char* json) {
    int n = 0;
    for (const char* p = json; (p = strstr(p, "\"payload_b64\"")) != NULL; ++p) ++n;
    return n;
}

#endif
