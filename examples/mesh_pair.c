/* Mesh pair in C: two mesh nodes meet over an encrypted session on 127.0.0.1, through qel.h and
 * libqel.so alone. The C twin of mesh_pair.py, in one process: node B accepts (on a thread, before
 * start) while node A connects with B's address, public key and node id; both start; each sends
 * stream messages to the other; B publishes once on a channel A subscribed to; each prints what
 * arrived, and both shut down.
 *
 * Build it against an installed library (see the README):
 *     cc -std=c11 mesh_pair.c $(pkg-config --cflags --libs qel) -lpthread -o mesh_pair
 *
 * Both nodes must hold the same pre-shared key (64 hexadecimal digits): QEL_MESH_PSK sets it; the
 * default is a demonstration value only. */
#define _POSIX_C_SOURCE 200809L
#include <qel.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define SHARDS 4
#define CHANNEL "demo/news"

/* The C interface has no call that reports a node's bound address, so each node is given a port:
   one the system reports free a moment before (another program may take it meanwhile: retried). */
static int free_udp_port(void) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, (struct sockaddr*)&a, sizeof a) == 0 && getsockname(fd, (struct sockaddr*)&a, &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

/* A node bound to 127.0.0.1 (not started); its address goes into addr. */
static ZereHandle* new_node(const char* psk, char* addr, size_t addr_size) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        const int port = free_udp_port();
        if (port < 0) break;
        char config[256];
        snprintf(config, sizeof config, "{\"bind_addr\": \"127.0.0.1:%d\", \"psk_hex\": \"%s\", \"num_shards\": %d}",
                 port, psk, SHARDS);
        ZereHandle* node = NULL;
        const int32_t rc = qel_zere_new(config, &node);
        if (rc == QEL_OK) {
            snprintf(addr, addr_size, "127.0.0.1:%d", port);
            return node;
        }
        if (rc != QEL_ERR_ZERE_BUILD) {
            fprintf(stderr, "qel_zere_new: %d (is QEL_MESH_PSK 64 hexadecimal digits?)\n", (int)rc);
            return NULL;
        }
    }
    fprintf(stderr, "qel_zere_new: no free port on 127.0.0.1\n");
    return NULL;
}

struct accept_call {
    ZereHandle* node;
    uint64_t peer_node_id;
    int32_t rc;
    char* peer_addr; /* from the library: qel_free_string */
};

/* accept waits (up to three times 5 s) for the peer's handshake, so it runs on a thread of its own
   while the other node connects. */
static void* run_accept(void* arg) {
    struct accept_call* call = arg;
    uint64_t len = 0;
    call->rc = qel_zere_accept(call->node, call->peer_node_id, &call->peer_addr, &len);
    return NULL;
}

static int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

/* Decodes the base64 text from `in` up to its closing quote into out (NUL-terminated); the length. */
static size_t base64_decode(const char* in, char* out, size_t out_size) {
    size_t n = 0;
    unsigned bits = 0;
    int count = 0;
    for (; *in != '\0' && *in != '"'; ++in) {
        const int v = base64_value(*in);
        if (v < 0) continue; /* padding */
        bits = (bits << 6) | (unsigned)v;
        count += 6;
        if (count >= 8) {
            count -= 8;
            if (n + 1 < out_size) out[n++] = (char)((bits >> count) & 0xFF);
        }
    }
    out[n] = '\0';
    return n;
}

/* Takes what waits on every inbound shard of node (stream messages land on shard stream id mod
   shards, channel messages on the channel's shard) and prints each payload; returns their number. */
static int print_arrivals(ZereHandle* node, const char* who) {
    int got = 0;
    for (uint16_t shard = 0; shard < SHARDS; ++shard) {
        char* events = NULL;
        uint64_t len = 0;
        if (qel_zere_recv_shard(node, shard, 100, &events, &len) != QEL_OK) continue;
        /* [{"id":..,"payload_b64":"...","insertion_ts":..,"shard_id":..}, ...] */
        for (const char* p = strstr(events, "\"payload_b64\":\""); p != NULL; p = strstr(p + 1, "\"payload_b64\":\"")) {
            char payload[256];
            base64_decode(p + strlen("\"payload_b64\":\""), payload, sizeof payload);
            printf("%s received \"%s\" (shard %u)\n", who, payload, (unsigned)shard);
            ++got;
        }
        qel_free_string(events);
    }
    return got;
}

/* Polls node until `count` messages arrived, or 10 s passed. */
static int wait_for(ZereHandle* node, const char* who, int count) {
    int got = 0;
    for (int i = 0; i < 1000 && got < count; ++i) {
        got += print_arrivals(node, who);
        if (got < count) nanosleep(&(struct timespec){0, 10 * 1000 * 1000}, NULL);
    }
    return got;
}

static int send_text(StreamHandle* stream, ZereHandle* node, const char* text) {
    const uint8_t* payload = (const uint8_t*)text;
    const uint64_t len = strlen(text);
    return qel_zere_send_blocking(stream, &payload, &len, 1, node);
}

int main(void) {
    const char* psk = getenv("QEL_MESH_PSK");
    if (psk == NULL) psk = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";

    /* 1. Two nodes: bound, keyed, not started. Each has a node id and a Noise public key. */
    char addr_a[64], addr_b[64];
    ZereHandle* a = new_node(psk, addr_a, sizeof addr_a);
    ZereHandle* b = a != NULL ? new_node(psk, addr_b, sizeof addr_b) : NULL;
    if (b == NULL) return 1;
    const uint64_t id_a = qel_zere_node_id(a), id_b = qel_zere_node_id(b);
    char* key_b = NULL;
    uint64_t key_len = 0;
    if (qel_zere_public_key_hex(b, &key_b, &key_len) != QEL_OK) return 1;
    printf("A: node %#018llx at %s\n", (unsigned long long)id_a, addr_a);
    printf("B: node %#018llx at %s, public key %.16s...\n", (unsigned long long)id_b, addr_b, key_b);

    /* 2. They meet: B accepts A's handshake (before start: afterwards the node's receive loop owns the
          socket), while A connects with B's address, public key and node id. */
    struct accept_call call = {b, id_a, 0, NULL};
    pthread_t acceptor;
    if (pthread_create(&acceptor, NULL, run_accept, &call) != 0) return 1;
    const int32_t connected = qel_zere_connect(a, addr_b, key_b, id_b);
    pthread_join(acceptor, NULL);
    qel_free_string(key_b);
    if (connected != QEL_OK || call.rc != QEL_OK) {
        fprintf(stderr, "handshake failed: connect %d, accept %d\n", (int)connected, (int)call.rc);
        return 1;
    }
    printf("B accepted A's session from %s\n", call.peer_addr);
    qel_free_string(call.peer_addr);
    if (qel_zere_start(a) != QEL_OK || qel_zere_start(b) != QEL_OK) return 1;

    /* 3. A channel: B registers it (a node accepts subscriptions only to channels it registered), A
          subscribes to it at B. */
    if (qel_zere_register_channel(b, "{\"name\": \"" CHANNEL "\"}") != QEL_OK ||
        qel_zere_subscribe_channel(a, id_b, CHANNEL) != QEL_OK) {
        fprintf(stderr, "channel setup failed\n");
        return 1;
    }

    /* 4. Streams: A -> B on stream 1 (reliable), B -> A on stream 2 (default: fire and forget). */
    StreamHandle* to_b = NULL;
    StreamHandle* to_a = NULL;
    if (qel_zere_open_stream(a, id_b, 1, "{\"reliability\": \"reliable\"}", &to_b) != QEL_OK ||
        qel_zere_open_stream(b, id_a, 2, NULL, &to_a) != QEL_OK) {
        fprintf(stderr, "open_stream failed\n");
        return 1;
    }
    if (send_text(to_b, a, "hello from A") != QEL_OK || send_text(to_b, a, "a second message") != QEL_OK ||
        send_text(to_a, b, "hello from B") != QEL_OK) {
        fprintf(stderr, "send failed\n");
        return 1;
    }

    /* 5. B publishes once to every subscriber of its channel. */
    char* report = NULL;
    size_t report_len = 0;
    const char* news = "news for every subscriber";
    if (qel_zere_publish(b, CHANNEL, (const uint8_t*)news, strlen(news), NULL, &report, &report_len) != QEL_OK) {
        fprintf(stderr, "publish failed\n");
        return 1;
    }
    printf("B published on %s: %s\n", CHANNEL, report);
    qel_free_string(report);

    /* 6. What arrived: A's two stream messages at B; B's stream message and the channel message at A. */
    const int at_b = wait_for(b, "B", 2);
    const int at_a = wait_for(a, "A", 2);

    qel_zere_stream_free(to_b);
    qel_zere_stream_free(to_a);
    qel_zere_shutdown(a);
    qel_zere_shutdown(b);
    qel_zere_free(a);
    qel_zere_free(b);
    if (at_b != 2 || at_a != 2) {
        fprintf(stderr, "expected 2 messages at each node, got %d at A and %d at B\n", at_a, at_b);
        return 1;
    }
    printf("both nodes shut down\n");
    return 0;
}
