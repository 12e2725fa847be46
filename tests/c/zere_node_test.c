/* Mesh-node exports on one node: creation from JSON and its status codes, the accessors and
   reference cells, start and shutdown, handles after free, and the argument and local checks of the
   connection, stream, receive and channel exports (none of which needs a peer). */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>

#include "zere_support.h"

#define SEED_A "0101010101010101010101010101010101010101010101010101010101010101"
#define HEX64 "abababababababababababababababababababababababababababababababab"

static char g_base[256];

/* An object holding the required keys for a port that nothing binds (creation fails only where the
   row says so), plus `extra` members. */
static int32_t new_with(const char* extra, ZereHandle** out) {
    char text[2048];
    snprintf(text, sizeof text, "{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" ZT_PSK "\"%s%s}", extra[0] ? "," : "",
             extra);
    return qel_zere_new(text, out);
}

static void creation_codes(void) {
    struct Row {
        const char* extra;
        int32_t code;
    } rows[] = {
        {"", 0},
        {"\"num_shards\":65536", QEL_ERR_MALFORMED},
        {"\"num_shards\":-1", QEL_ERR_MALFORMED},
        {"\"num_shards\":4.0", QEL_ERR_MALFORMED},
        {"\"num_shards\":\"4\"", QEL_ERR_MALFORMED},
        {"\"heartbeat_ms\":1,\"heartbeat_ms\":2", QEL_ERR_MALFORMED},
        {"\"try_port_mapping\":null", QEL_ERR_MALFORMED},
        {"\"reflex_override\":null,\"x\":{\"y\":[1,{\"z\":null}]}", 0},
        {"\"heartbeat_ms\":0", QEL_ERR_MALFORMED},
        {"\"session_timeout_ms\":0", QEL_ERR_MALFORMED},
        /* The zero settings are refused before the subnet settings are looked at. */
        {"\"call_deadline_ms\":0,\"subnet\":[256]", QEL_ERR_MALFORMED},
        {"\"subnet\":[256]", QEL_ERR_ZERE_BUILD},
        {"\"subnet_attachment\":[256]", QEL_ERR_MALFORMED},
        {"\"subnet_policy\":{\"rules\":null}", QEL_ERR_MALFORMED},
        {"\"subnet_policy\":{}", 0},
        {"\"subnet_policy\":{\"rules\":[{\"tag_prefix\":\"r:\",\"level\":4}]}", QEL_ERR_ZERE_BUILD},
        {"\"subnet_policy\":{\"rules\":[{\"tag_prefix\":\"r:\",\"level\":1,\"values\":{\"a\":0,\"a\":2}}]}", 0},
        {"\"subnet_exports\":[{\"name\":\"n\",\"access\":\"granted\",\"binding\":{\"subnet\":{\"authority_hex\":"
         "\"" HEX64 "\",\"path\":[[10,2]]},\"topology_epoch\":1}}]",
         0},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        ZereHandle* h = NULL;
        const int32_t rc = new_with(rows[i].extra, &h);
        if (rc != rows[i].code) fprintf(stderr, "row %zu: %s\n", i, rows[i].extra);
        CHECK_EQ_INT(rc, rows[i].code);
        CHECK((h != NULL) == (rc == 0));
        qel_zere_free(h);
    }

    ZereHandle* untouched = (ZereHandle*)g_base;
    ZereHandle* h = untouched;
    CHECK_EQ_INT(qel_zere_new(NULL, &h), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_zere_new("{}", NULL), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_zere_new("{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"\xff\"}", &h), QEL_ERR_INVALID_UTF8);
    const char* malformed[] = {"", "  \n", "{} x", "{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":null}",
                               "{\"bind_addr\":\"127.0.0.1:0\"}"};
    for (size_t i = 0; i < sizeof malformed / sizeof malformed[0]; ++i)
        CHECK_EQ_INT(qel_zere_new(malformed[i], &h), QEL_ERR_MALFORMED);
    /* The key is checked before the zero heartbeat. */
    CHECK_EQ_INT(qel_zere_new("{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"zz\",\"heartbeat_ms\":0}", &h),
                 QEL_ERR_ZERE_BUILD);
    CHECK_EQ_INT(qel_zere_new("{\"bind_addr\":\"localhost:9000\",\"psk_hex\":\"" ZT_PSK "\"}", &h), QEL_ERR_ZERE_BUILD);
    /* 13 and 19 values (the 18th is "call_deadline_ms"). */
    CHECK_EQ_INT(
        qel_zere_new("[\"127.0.0.1:0\",\"" ZT_PSK "\",null,null,null,null,null,null,null,null,null,null,null]", &h),
        QEL_ERR_MALFORMED);
    CHECK_EQ_INT(
        qel_zere_new("[\"127.0.0.1:0\",\"" ZT_PSK
                     "\",null,null,null,null,null,null,null,null,null,null,null,null,null,false,null,null,null]",
                     &h),
        QEL_ERR_MALFORMED);
    /* A call deadline of 0 is refused, as a zero heartbeat is. */
    CHECK_EQ_INT(qel_zere_new("{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" ZT_PSK "\",\"call_deadline_ms\":0}", &h),
                 QEL_ERR_MALFORMED);
    CHECK(h == untouched);

    /* A port in use: -110, the out-pointer untouched. */
    int port = 0;
    ZereHandle* first = zt_node("{\"bind_addr\":\"127.0.0.1:%d\",\"psk_hex\":\"" ZT_PSK "\"}", &port);
    char text[256];
    snprintf(text, sizeof text, "{\"bind_addr\":\"127.0.0.1:%d\",\"psk_hex\":\"" ZT_PSK "\"}", port);
    CHECK_EQ_INT(qel_zere_new(text, &h), QEL_ERR_ZERE_BUILD);
    CHECK(h == untouched);
    qel_zere_free(first);
}

static void accessors_and_free(void) {
    ZereHandle* a = NULL;
    ZereHandle* b = NULL;
    CHECK_EQ_INT(new_with("\"identity_seed_hex\":\"" SEED_A "\"", &a), 0);
    CHECK_EQ_INT(new_with("\"identity_seed_hex\":\"" SEED_A "\"", &b), 0);
    uint8_t ida[32], idb[32];
    CHECK_EQ_INT(qel_zere_entity_id(a, ida), 0);
    CHECK_EQ_INT(qel_zere_entity_id(b, idb), 0);
    CHECK(memcmp(ida, idb, 32) == 0);
    CHECK(qel_zere_node_id(a) != 0);
    CHECK(qel_zere_node_id(a) == qel_zere_node_id(b));
    CHECK_EQ_INT(qel_zere_entity_id(a, NULL), QEL_ERR_NULL_POINTER);

    char* hex = NULL;
    uint64_t len = 0;
    CHECK_EQ_INT(qel_zere_public_key_hex(a, &hex, &len), 0);
    CHECK_EQ_INT(len, 64);
    CHECK_EQ_INT(strspn(hex, "0123456789abcdef"), 64);
    qel_free_string(hex);
    CHECK_EQ_INT(qel_zere_public_key_hex(a, NULL, &len), QEL_ERR_NULL_POINTER);

    /* Start, start again, shutdown twice; shutdown of a node never started. */
    CHECK_EQ_INT(qel_zere_shutdown(b), 0);
    CHECK_EQ_INT(qel_zere_start(a), 0);
    CHECK_EQ_INT(qel_zere_start(a), 0);
    CHECK_EQ_INT(qel_zere_shutdown(a), 0);
    CHECK_EQ_INT(qel_zere_shutdown(a), 0);
    CHECK_EQ_INT(qel_zere_start(a), QEL_ERR_ZERE_FAILED); /* a shut-down node does not start again */
    CHECK(qel_zere_node_id(a) != 0);                      /* the handle still answers after shutdown */
    CHECK_EQ_INT(qel_zere_start(NULL), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_zere_shutdown(NULL), QEL_ERR_NULL_POINTER);

    /* A reference cell keeps the node after the free; every export refuses the tombstone. */
    ZereNodeRef* ref = qel_zere_arc_clone(a);
    ChannelConfigsRef* cref = qel_zere_channel_configs_arc_clone(a);
    CHECK(ref != NULL && cref != NULL);
    qel_zere_free(a);
    qel_zere_free(a);
    CHECK_EQ_INT(qel_zere_node_id(a), 0);
    CHECK(qel_zere_arc_clone(a) == NULL);
    CHECK(qel_zere_channel_configs_arc_clone(a) == NULL);
    memset(idb, 7, sizeof idb);
    CHECK_EQ_INT(qel_zere_entity_id(a, idb), QEL_ERR_HANDLE_CLOSED);
    CHECK_EQ_INT(idb[0], 7);
    CHECK_EQ_INT(qel_zere_public_key_hex(a, &hex, &len), QEL_ERR_HANDLE_CLOSED);
    CHECK_EQ_INT(qel_zere_start(a), QEL_ERR_HANDLE_CLOSED);
    CHECK_EQ_INT(qel_zere_shutdown(a), QEL_ERR_HANDLE_CLOSED);
    CHECK_EQ_INT(qel_zere_connect(a, "127.0.0.1:1", HEX64, 1), QEL_ERR_HANDLE_CLOSED);
    CHECK_EQ_INT(qel_zere_connect(a, "127.0.0.1:1", NULL, 1), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_zere_recv_shard(a, 0, 1, &hex, &len), QEL_ERR_HANDLE_CLOSED);
    CHECK_EQ_INT(qel_zere_recv_shard(a, 0, 1, &hex, NULL), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_zere_register_channel(a, "{\"name\":\"x\"}"), QEL_ERR_HANDLE_CLOSED);
    CHECK_EQ_INT(qel_zere_subscribe_channel(a, 1, "x"), QEL_ERR_HANDLE_CLOSED);
    StreamHandle* s = NULL;
    CHECK_EQ_INT(qel_zere_open_stream(a, 1, 1, NULL, &s), QEL_ERR_HANDLE_CLOSED);
    qel_zere_arc_free(ref);
    qel_zere_channel_configs_arc_free(cref);
    qel_zere_arc_free(NULL);
    qel_zere_channel_configs_arc_free(NULL);
    qel_zere_free(NULL);
    qel_zere_free(b);
}

static void local_checks(void) {
    ZereHandle* z = NULL;
    CHECK_EQ_INT(new_with("\"identity_seed_hex\":\"" SEED_A "\"", &z), 0);
    char* text = NULL;
    uint64_t len = 0;
    char buf[512];

    /* Connections: no name lookup, keys of 64 digits, the address before the key. */
    CHECK_EQ_INT(qel_zere_connect(z, "localhost:9000", HEX64, 1), QEL_ERR_ZERE_CONNECTION);
    CHECK_EQ_INT(qel_zere_connect(z, "127.0.0.1:9", "abc", 1), QEL_ERR_ZERE_CONNECTION);
    CHECK_EQ_INT(qel_zere_connect(z, "127.0.0.1:9", HEX64 "ab", 1), QEL_ERR_ZERE_CONNECTION);
    CHECK_EQ_INT(qel_zere_connect(z, "127.0.0.1:9", "zz" HEX64, 1), QEL_ERR_ZERE_CONNECTION);
    CHECK_EQ_INT(qel_zere_connect(z, "\xff", "zz", 1), QEL_ERR_INVALID_UTF8);
    CHECK_EQ_INT(qel_zere_connect(z, "nowhere", "zz", 1), QEL_ERR_ZERE_CONNECTION);
    CHECK_EQ_INT(qel_zere_connect_direct(z, 1, "zz", 0), QEL_ERR_ZERE_CONNECTION);
    CHECK_EQ_INT(qel_zere_connect_direct(z, 1, "\xff", 0), QEL_ERR_INVALID_UTF8);
    CHECK_EQ_INT(qel_zere_connect_direct(z, 1, NULL, 0), QEL_ERR_NULL_POINTER);
    /* No reflex address known for the peer. */
    CHECK_EQ_INT(qel_zere_connect_direct(z, 42, HEX64, 0), QEL_ERR_ZERE_PEER_NOT_REACHABLE);
    CHECK_EQ_INT(qel_zere_accept(z, 1, NULL, &len), QEL_ERR_NULL_POINTER);

    /* Streams without a session; statistics of unknown streams. */
    StreamHandle* s = NULL;
    CHECK_EQ_INT(qel_zere_open_stream(z, 42, 1, NULL, &s), QEL_ERR_ZERE_CONNECTION);
    CHECK(s == NULL);
    const char* stream_bad[] = {"[\"reliable\",1]",
                                "[\"reliable\",1,1,1]",
                                "{\"fairness_weight\":256}",
                                "{\"window_bytes\":-1}",
                                "{\"window_bytes\":1,\"window_bytes\":1}",
                                ""};
    for (size_t i = 0; i < sizeof stream_bad / sizeof stream_bad[0]; ++i)
        CHECK_EQ_INT(qel_zere_open_stream(z, 42, 1, stream_bad[i], &s), QEL_ERR_MALFORMED);
    CHECK_EQ_INT(qel_zere_open_stream(z, 42, 1, "{\"reliability\":\"Reliable\"}", &s), QEL_ERR_ZERE_FAILED);
    CHECK_EQ_INT(qel_zere_open_stream(z, 42, 1, "\xff", &s), QEL_ERR_INVALID_UTF8);
    CHECK_EQ_INT(qel_zere_open_stream(z, 42, 1, NULL, NULL), QEL_ERR_NULL_POINTER);
    zt_take_text(qel_zere_stream_stats(z, 42, 1, &text, &len), &text, &len, buf, sizeof buf);
    CHECK_EQ_STR(buf, "null");
    CHECK_EQ_INT(qel_zere_close_stream(NULL), QEL_ERR_NULL_POINTER);
    qel_zere_stream_free(NULL);
    uint64_t one = 1;
    CHECK_EQ_INT(qel_zere_send(NULL, NULL, NULL, 0, z), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_zere_send_with_retry(NULL, NULL, &one, 1, 0, z), QEL_ERR_NULL_POINTER);

    /* Receiving: an empty shard, a shard beyond the count, limit 0. */
    zt_recv(z, 0, 10, buf, sizeof buf);
    CHECK_EQ_STR(buf, "[]");
    zt_recv(z, 65535, 10, buf, sizeof buf);
    CHECK_EQ_STR(buf, "[]");
    zt_recv(z, 1, 0, buf, sizeof buf);
    CHECK_EQ_STR(buf, "[]");

    /* Channel registration. */
    struct Row {
        const char* json;
        int32_t code;
    } reg[] = {
        {"{\"name\":\"demo/news\"}", 0},
        {"{\"name\":\"demo/news\",\"visibility\":null,\"reliability\":\"x\"}", 0},
        {"[\"demo/a\",\"exported\",true,false,null,7,0,null,{\"require_tags\":[\"x\"]}]", 0},
        {"{\"name\":\"demo/t\",\"token_roots\":[\"" HEX64 "\"],\"require_token\":false}", 0},
        {"{\"name\":\"demo/t\",\"token_roots\":[]}", 0},
        {"{\"name\":\"demo/t\",\"token_roots\":[\""
         "ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB"
         "\"]}",
         0},
        {"{\"name\":\"demo/c\",\"publish_caps\":{\"gpu_vendor\":\"NVIDIA\"},\"subscribe_caps\":{}}", 0},
        {"{}", QEL_ERR_MALFORMED},
        {"{\"name\":null}", QEL_ERR_MALFORMED},
        {"{\"name\":5}", QEL_ERR_MALFORMED},
        {"", QEL_ERR_MALFORMED},
        {"{\"name\":\"a\",\"name\":\"b\"}", QEL_ERR_MALFORMED},
        {"[\"demo/a\",\"global\",true,false,null,7,0,null]", QEL_ERR_MALFORMED},
        {"{\"name\":\"a\",\"priority\":256}", QEL_ERR_MALFORMED},
        {"{\"name\":\"a\",\"priority\":-1}", QEL_ERR_MALFORMED},
        {"{\"name\":\"a\",\"subscribe_caps\":{\"require_tags\":null}}", QEL_ERR_MALFORMED},
        {"{\"name\":\"a\",\"subscribe_caps\":{\"require_modalities\":[\"smell\"]}}", QEL_ERR_MALFORMED},
        {"{\"name\":\"Demo\"}", QEL_ERR_ZERE_CHANNEL},
        {"{\"name\":\"/demo\"}", QEL_ERR_ZERE_CHANNEL},
        {"{\"name\":\"a/../b\"}", QEL_ERR_ZERE_CHANNEL},
        {"{\"name\":\"a\",\"visibility\":\"Global\"}", QEL_ERR_ZERE_CHANNEL},
        {"{\"name\":\"a\",\"token_roots\":[\""
         "abababababababababababababababababababababababababababababab"
         "\"]}",
         QEL_ERR_ZERE_CHANNEL},
        {"{\"name\":\"a\",\"token_roots\":[\"" HEX64 "abab\"]}", QEL_ERR_ZERE_CHANNEL},
        {"{\"name\":\"a\",\"visibility\":\"x\",\"token_roots\":[\"zz\"]}", QEL_ERR_ZERE_CHANNEL},
        {"{\"name\":\"a\",\"visibility\":\"x\",\"publish_caps\":{\"require_modalities\":[\"smell\"]}}",
         QEL_ERR_ZERE_CHANNEL},
    };
    for (size_t i = 0; i < sizeof reg / sizeof reg[0]; ++i) {
        const int32_t rc = qel_zere_register_channel(z, reg[i].json);
        if (rc != reg[i].code) fprintf(stderr, "registration row %zu: %s\n", i, reg[i].json);
        CHECK_EQ_INT(rc, reg[i].code);
    }
    CHECK_EQ_INT(qel_zere_register_channel(z, "\xff"), QEL_ERR_INVALID_UTF8);
    CHECK_EQ_INT(qel_zere_register_channel(z, NULL), QEL_ERR_NULL_POINTER);

    /* Publishing without subscribers, and the option checks in their order. */
    CHECK_EQ_INT(qel_zere_start(z), 0);
    size_t plen = 0;
    const char* options_ok[] = {NULL, "{}", "{\"reliability\":null,\"on_failure\":null,\"max_inflight\":null}",
                                "[\"reliable\",\"collect\",0]", "{\"priority\":1}"};
    for (size_t i = 0; i < sizeof options_ok / sizeof options_ok[0]; ++i) {
        text = NULL;
        CHECK_EQ_INT(qel_zere_publish(z, "demo/news", (const uint8_t*)"p", 1, options_ok[i], &text, &plen), 0);
        CHECK_EQ_STR(text, "{\"attempted\":0,\"delivered\":0,\"errors\":[]}");
        CHECK_EQ_INT(strlen(text), plen);
        qel_free_string(text);
    }
    CHECK_EQ_INT(qel_zere_publish(z, "demo/news", NULL, 0, NULL, &text, &plen), 0);
    qel_free_string(text);
    struct Row pub[] = {
        {"", QEL_ERR_MALFORMED},
        {"{\"max_inflight\":-1}", QEL_ERR_MALFORMED},
        {"{\"max_inflight\":4294967296}", QEL_ERR_MALFORMED},
        {"[\"reliable\"]", QEL_ERR_MALFORMED},
        {"{\"on_failure\":\"collect\",\"on_failure\":\"collect\"}", QEL_ERR_MALFORMED},
        {"{\"reliability\":\"Reliable\"}", QEL_ERR_ZERE_CHANNEL},
        {"{\"on_failure\":\"failfast\"}", QEL_ERR_ZERE_CHANNEL},
        {"{\"reliability\":\"x\",\"on_failure\":\"y\"}", QEL_ERR_ZERE_CHANNEL},
    };
    for (size_t i = 0; i < sizeof pub / sizeof pub[0]; ++i)
        CHECK_EQ_INT(qel_zere_publish(z, "demo/news", (const uint8_t*)"p", 1, pub[i].json, &text, &plen), pub[i].code);
    CHECK_EQ_INT(qel_zere_publish(z, "Bad", (const uint8_t*)"p", 1, "{\"reliability\":\"x\"}", &text, &plen),
                 QEL_ERR_ZERE_CHANNEL);
    CHECK_EQ_INT(qel_zere_publish(z, "Bad", (const uint8_t*)"p", 1, "\xff", &text, &plen), QEL_ERR_ZERE_CHANNEL);
    CHECK_EQ_INT(qel_zere_publish(z, "demo/news", (const uint8_t*)"p", 1, "\xff", &text, &plen), QEL_ERR_INVALID_UTF8);
    CHECK_EQ_INT(qel_zere_publish(z, "demo/news", NULL, 1, NULL, &text, &plen), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_zere_publish(z, "demo/news", (const uint8_t*)"p", (size_t)1 << 63, NULL, &text, &plen),
                 QEL_ERR_MALFORMED);
    CHECK_EQ_INT(qel_zere_publish(z, "demo/news", (const uint8_t*)"p", 1, NULL, NULL, &plen), QEL_ERR_NULL_POINTER);

    /* Membership: names first, then the token's length; no session: -115 at once. */
    uint8_t token[170];
    memset(token, 0, sizeof token);
    CHECK_EQ_INT(qel_zere_subscribe_channel(z, 42, NULL), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_zere_subscribe_channel(z, 42, "\xff"), QEL_ERR_INVALID_UTF8);
    CHECK_EQ_INT(qel_zere_subscribe_channel(z, 42, ""), QEL_ERR_ZERE_CHANNEL);
    CHECK_EQ_INT(qel_zere_unsubscribe_channel(z, 42, "a//b"), QEL_ERR_ZERE_CHANNEL);
    CHECK_EQ_INT(qel_zere_subscribe_channel(z, 42, "demo/news"), QEL_ERR_ZERE_CHANNEL);
    CHECK_EQ_INT(qel_zere_subscribe_channel_with_token(z, 42, "demo/news", NULL, 169), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(qel_zere_subscribe_channel_with_token(z, 42, "\xff", token, 1), QEL_ERR_INVALID_UTF8);
    CHECK_EQ_INT(qel_zere_subscribe_channel_with_token(z, 42, "Bad", token, 1), QEL_ERR_ZERE_CHANNEL);
    CHECK_EQ_INT(qel_zere_subscribe_channel_with_token(z, 42, "demo/news", token, (size_t)1 << 63), QEL_ERR_MALFORMED);
    CHECK_EQ_INT(qel_zere_subscribe_channel_with_token(z, 42, "demo/news", token, 0), QEL_ERR_ZERE_TOKEN_LENGTH);
    CHECK_EQ_INT(qel_zere_subscribe_channel_with_token(z, 42, "demo/news", token, 168), QEL_ERR_ZERE_TOKEN_LENGTH);
    CHECK_EQ_INT(qel_zere_subscribe_channel_with_token(z, 42, "demo/news", token, 170), QEL_ERR_ZERE_TOKEN_LENGTH);
    CHECK_EQ_INT(qel_zere_subscribe_channel_with_token(z, 42, "demo/news", token, 169), QEL_ERR_ZERE_CHANNEL);

    /* Accept after start is refused at once and leaves the out-pointer alone. */
    char* addr = (char*)buf;
    CHECK_EQ_INT(qel_zere_accept(z, 42, &addr, &len), QEL_ERR_ZERE_FAILED);
    CHECK(addr == (char*)buf);
    CHECK_EQ_INT(qel_zere_shutdown(z), 0);
    qel_zere_free(z);
}

/* Frees a handle while another thread is inside a call on it: the free waits for the call. */
static void* start_and_stop(void* arg) {
    ZereHandle* z = (ZereHandle*)arg;
    for (int i = 0; i < 20; ++i) {
        const int32_t rc = qel_zere_start(z);
        if (rc == QEL_ERR_HANDLE_CLOSED || rc == QEL_ERR_ZERE_FAILED) break; /* freed, or shut down */
        CHECK_EQ_INT(rc, 0);
    }
    return NULL;
}

static void concurrent_free(void) {
    ZereHandle* z = NULL;
    CHECK_EQ_INT(new_with("", &z), 0);
    pthread_t t;
    CHECK(pthread_create(&t, NULL, start_and_stop, z) == 0);
    CHECK_EQ_INT(qel_zere_shutdown(z), 0);
    qel_zere_free(z);
    CHECK(pthread_join(t, NULL) == 0);
    CHECK_EQ_INT(qel_zere_node_id(z), 0);
}

int main(void) {
    creation_codes();
    accessors_and_free();
    local_checks();
    concurrent_free();
    printf("zere_node_test: ok\n");
    return 0;
}
