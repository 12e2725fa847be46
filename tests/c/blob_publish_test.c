/* Blob publish and resolve from C: a file-system adapter (hashes checked against b3sum, schemes,
   inline payloads, argument codes) and callback adapters that fail, hand back wrong or odd buffers,
   and block while other calls go on. */
#define _GNU_SOURCE
#include <pthread.h>
#include <semaphore.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "check.h"

static char g_dir[64];

/* BLAKE3 of `data` as 64 hex digits, from the b3sum tool. */
static void b3sum_hex(const uint8_t* data, size_t len, char out[65]) {
    char path[128];
    snprintf(path, sizeof path, "%s/b3in", g_dir);
    FILE* f = fopen(path, "wb");
    CHECK(f != NULL);
    CHECK(len == 0 || fwrite(data, 1, len, f) == len);
    fclose(f);
    char cmd[256];
    snprintf(cmd, sizeof cmd, "b3sum --no-names '%s'", path);
    FILE* p = popen(cmd, "r");
    CHECK(p != NULL);
    CHECK(fgets(out, 65, p) != NULL);
    CHECK(pclose(p) == 0);
    CHECK_EQ_INT(strlen(out), 64);
}

static void to_hex(const uint8_t* b, size_t n, char* out) {
    for (size_t i = 0; i < n; ++i) sprintf(out + 2 * i, "%02x", b[i]);
}

static uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

/* Checks an encoded Small reference against the content and URI. */
static void check_small_ref(const uint8_t* ref, size_t ref_len, const uint8_t* data, size_t len, const char* uri) {
    CHECK_EQ_INT(ref_len, 45 + strlen(uri));
    static const uint8_t magic[4] = {0xB0, 0xB1, 0xB2, 0xB3};
    CHECK(memcmp(ref, magic, 4) == 0);
    CHECK_EQ_INT(ref[4], 1);
    char want[65], got[65];
    b3sum_hex(data, len, want);
    to_hex(ref + 5, 32, got);
    CHECK_EQ_STR(got, want);
    CHECK_EQ_INT(le64(ref + 37), len);
    CHECK(memcmp(ref + 45, uri, strlen(uri)) == 0);
}

static void test_fs_adapter(void) {
    char root[96];
    snprintf(root, sizeof root, "%s/fs", g_dir);
    CHECK_EQ_INT(qel_blob_register_fs_adapter("fs", root), 0);
    uint8_t* out = (uint8_t*)1;
    size_t n = 9;
    uint8_t* ref = NULL;
    size_t ref_len = 0;

    uint8_t data[3000];
    for (size_t i = 0; i < sizeof data; ++i) data[i] = (uint8_t)(i * 7 + 3);
    CHECK_EQ_INT(qel_blob_publish("fs", "file:payload", data, sizeof data, &ref, &ref_len), 0);
    check_small_ref(ref, ref_len, data, sizeof data, "file:payload");
    CHECK_EQ_INT(qel_blob_resolve("fs", ref, ref_len, &out, &n), 0);
    CHECK_EQ_INT(n, sizeof data);
    CHECK(memcmp(out, data, n) == 0);
    qel_blob_free_buffer(out, (int64_t)n);
    qel_blob_free_buffer(ref, (int64_t)ref_len);

    /* Empty content, data NULL: a reference to the hash of no bytes with size 0. */
    CHECK_EQ_INT(qel_blob_publish("fs", "file:empty", NULL, 0, &ref, &ref_len), 0);
    check_small_ref(ref, ref_len, (const uint8_t*)"", 0, "file:empty");
    out = (uint8_t*)1;
    CHECK_EQ_INT(qel_blob_resolve("fs", ref, ref_len, &out, &n), 0);
    CHECK(out == NULL && n == 0);
    qel_blob_free_buffer(ref, (int64_t)ref_len);

    /* Schemes: only the text before the first colon counts, and it must be "file". */
    static const struct {
        const char* uri;
        int32_t code;
    } schemes[] = {{"http://x", -116}, {"nocolon", -116}, {"FILE:x", -116}, {"file:", 0}, {"file:a:b", 0}};
    for (size_t i = 0; i < sizeof schemes / sizeof schemes[0]; ++i) {
        ref = (uint8_t*)1;
        ref_len = 9;
        CHECK_EQ_INT(qel_blob_publish("fs", schemes[i].uri, data, 10, &ref, &ref_len), schemes[i].code);
        if (schemes[i].code != 0) CHECK(ref == NULL && ref_len == 0);
        qel_blob_free_buffer(ref, (int64_t)ref_len);
    }

    /* Inline payloads come back as they are; the magic alone does not decode. */
    static const uint8_t short3[] = {0xB0, 0xB1, 0xB2};
    static const uint8_t plain[] = "hello, not a reference";
    static const uint8_t magic[] = {0xB0, 0xB1, 0xB2, 0xB3};
    CHECK_EQ_INT(qel_blob_resolve("fs", short3, 3, &out, &n), 0);
    CHECK(n == 3 && memcmp(out, short3, 3) == 0);
    qel_blob_free_buffer(out, (int64_t)n);
    CHECK_EQ_INT(qel_blob_resolve("fs", plain, sizeof plain, &out, &n), 0);
    CHECK(n == sizeof plain && memcmp(out, plain, n) == 0);
    qel_blob_free_buffer(out, (int64_t)n);
    out = (uint8_t*)1;
    CHECK_EQ_INT(qel_blob_resolve("fs", NULL, 0, &out, &n), 0);
    CHECK(out == NULL && n == 0);
    out = (uint8_t*)1;
    CHECK_EQ_INT(qel_blob_resolve("fs", magic, 4, &out, &n), -110);
    CHECK(out == NULL && n == 0);
    /* The id must be registered even for an inline payload. */
    CHECK_EQ_INT(qel_blob_resolve("nobody", short3, 3, &out, &n), -112);
    CHECK_EQ_INT(qel_blob_publish("nobody", "file:x", data, 1, &out, &n), -112);

    /* Argument codes, in order. */
    const size_t huge = (size_t)INT64_MAX + 1;
    CHECK_EQ_INT(qel_blob_publish("fs", "file:x", data, 1, NULL, &n), -1);
    CHECK_EQ_INT(qel_blob_publish("fs", "file:x", data, 1, &out, NULL), -1);
    CHECK_EQ_INT(qel_blob_publish(NULL, "file:x", data, 1, &out, &n), -2);
    CHECK_EQ_INT(qel_blob_publish("fs", NULL, data, 1, &out, &n), -2);
    CHECK_EQ_INT(qel_blob_publish("fs", "file:\xff", data, 1, &out, &n), -2);
    CHECK_EQ_INT(qel_blob_publish("fs", "file:x", NULL, 5, &out, &n), -1);
    CHECK_EQ_INT(qel_blob_publish("fs", "file:x", data, huge, &out, &n), -3);
    CHECK_EQ_INT(qel_blob_publish("nobody", "file:x", data, huge, &out, &n), -3);
    CHECK_EQ_INT(qel_blob_resolve("fs", plain, 1, NULL, &n), -1);
    CHECK_EQ_INT(qel_blob_resolve(NULL, plain, 1, &out, &n), -2);
    CHECK_EQ_INT(qel_blob_resolve("fs", NULL, 5, &out, &n), -1);
    CHECK_EQ_INT(qel_blob_resolve("fs", plain, huge, &out, &n), -3);
    CHECK(out == NULL && n == 0);
    CHECK_EQ_INT(qel_blob_unregister_adapter("fs"), 1);
}

/* A callback adapter whose behaviour each case sets. Content is kept in one slot. */
enum Mode { M_OK, M_FAIL, M_OTHER_BYTES, M_NULL_LEN5, M_EMPTY_PTR, M_HUGE_LEN, M_LONG_LEN, M_BLOCK };
static struct {
    enum Mode mode;
    int32_t fail_status;
    uint8_t stored[64];
    size_t stored_len;
    char last_uri[64];
    uint8_t last_hash[32];
    uint64_t last_size;
    int stores, fetches, frees;
    sem_t entered, release;
} g_cb;
static pthread_mutex_t g_cb_mu = PTHREAD_MUTEX_INITIALIZER;

static int32_t cb_store(void* u, const char* uri, const uint8_t* hash, uint64_t size, const uint8_t* data, size_t len) {
    CHECK(u == &g_cb);
    if (g_cb.mode == M_BLOCK) {
        sem_post(&g_cb.entered);
        sem_wait(&g_cb.release);
    }
    pthread_mutex_lock(&g_cb_mu);
    ++g_cb.stores;
    snprintf(g_cb.last_uri, sizeof g_cb.last_uri, "%s", uri);
    memcpy(g_cb.last_hash, hash, 32);
    g_cb.last_size = size;
    CHECK(len <= sizeof g_cb.stored);
    if (len) memcpy(g_cb.stored, data, len);
    g_cb.stored_len = len;
    pthread_mutex_unlock(&g_cb_mu);
    return 0;
}

static int32_t cb_fetch(void* u, const char* uri, const uint8_t* hash, uint64_t size, uint8_t** out, size_t* len) {
    (void)u, (void)uri, (void)hash, (void)size;
    CHECK(*out == NULL && *len == 0);
    ++g_cb.fetches;
    switch (g_cb.mode) {
        case M_FAIL: return g_cb.fail_status;
        case M_NULL_LEN5: *len = 5; return 0;
        case M_EMPTY_PTR:
            *out = malloc(1);
            *len = 0;
            return 0;
        case M_HUGE_LEN: /* a length no copy can take: refused unread, and the buffer still comes back */
            *out = malloc(1);
            *len = (size_t)1 << 62;
            return 0;
        case M_LONG_LEN: /* a length past the end of the buffer that a copy could take: never read */
            *out = malloc(g_cb.stored_len);
            memcpy(*out, g_cb.stored, g_cb.stored_len);
            *len = g_cb.stored_len + 4096;
            return 0;
        case M_OTHER_BYTES:
            *out = malloc(g_cb.stored_len);
            memcpy(*out, g_cb.stored, g_cb.stored_len);
            (*out)[0] ^= 1;
            *len = g_cb.stored_len;
            return 0;
        default:
            *out = malloc(g_cb.stored_len ? g_cb.stored_len : 1);
            memcpy(*out, g_cb.stored, g_cb.stored_len);
            *len = g_cb.stored_len;
            return 0;
    }
}

static int32_t cb_fetch_range(void* u, const char* uri, const uint8_t* hash, uint64_t size, uint64_t start,
                              uint64_t end, uint8_t** out, size_t* len) {
    (void)u, (void)uri, (void)hash, (void)size, (void)start, (void)end, (void)out, (void)len;
    return -113;
}

static int32_t cb_exists(void* u, const char* uri, const uint8_t* hash, uint64_t size, int32_t* out) {
    (void)u, (void)uri, (void)hash, (void)size;
    *out = 7;
    return 0;
}

static void cb_free(void* u, uint8_t* p, size_t len) {
    (void)u, (void)len;
    ++g_cb.frees;
    free(p);
}

static void test_callback_adapter(void) {
    QelBlobCallbacks table = {cb_store, cb_fetch, cb_fetch_range, cb_exists, cb_free};
    CHECK_EQ_INT(qel_blob_register_callback_adapter("cb", &table, &g_cb), 0);
    static const uint8_t data[] = "callback content";
    uint8_t* ref = NULL;
    size_t ref_len = 0;
    /* Any scheme reaches store, with the content's hash and length. */
    CHECK_EQ_INT(qel_blob_publish("cb", "s3://bucket/key", data, sizeof data, &ref, &ref_len), 0);
    CHECK_EQ_INT(g_cb.stores, 1);
    CHECK_EQ_STR(g_cb.last_uri, "s3://bucket/key");
    CHECK(memcmp(g_cb.last_hash, ref + 5, 32) == 0);
    CHECK_EQ_INT(g_cb.last_size, sizeof data);
    check_small_ref(ref, ref_len, data, sizeof data, "s3://bucket/key");

    uint8_t* out = NULL;
    size_t n = 0;
    CHECK_EQ_INT(qel_blob_resolve("cb", ref, ref_len, &out, &n), 0);
    CHECK(n == sizeof data && memcmp(out, data, n) == 0);
    qel_blob_free_buffer(out, (int64_t)n);
    CHECK_EQ_INT(g_cb.frees, 1);

    /* Failing and misbehaving fetches; free_buffer after every non-NULL buffer of a successful call,
       also when it is refused. A stated length above the reference's size is refused before a byte is
       read (the sanitizer build would report a read past the buffer, or fail the 2^62 allocation). */
    static const struct {
        enum Mode mode;
        int32_t status;
        int32_t code;
        int frees;
    } cases[] = {
        {M_FAIL, -113, -113, 0},  {M_FAIL, -116, -116, 0},     {M_FAIL, -110, -110, 0},   {M_FAIL, -114, -115, 0},
        {M_FAIL, 7, -115, 0},     {M_OTHER_BYTES, 0, -114, 1}, {M_NULL_LEN5, 0, -115, 0}, {M_EMPTY_PTR, 0, -114, 1},
        {M_HUGE_LEN, 0, -115, 1}, {M_LONG_LEN, 0, -115, 1},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        g_cb.mode = cases[i].mode;
        g_cb.fail_status = cases[i].status;
        g_cb.frees = 0;
        out = (uint8_t*)1;
        n = 9;
        CHECK_EQ_INT(qel_blob_resolve("cb", ref, ref_len, &out, &n), cases[i].code);
        CHECK(out == NULL && n == 0);
        CHECK_EQ_INT(g_cb.frees, cases[i].frees);
    }
    qel_blob_free_buffer(ref, (int64_t)ref_len);

    /* Empty content: a non-NULL pointer with length 0 is the empty content, given back once. */
    g_cb.mode = M_OK;
    CHECK_EQ_INT(qel_blob_publish("cb", "x", NULL, 0, &ref, &ref_len), 0);
    g_cb.mode = M_EMPTY_PTR;
    g_cb.frees = 0;
    out = (uint8_t*)1;
    CHECK_EQ_INT(qel_blob_resolve("cb", ref, ref_len, &out, &n), 0);
    CHECK(out == NULL && n == 0);
    CHECK_EQ_INT(g_cb.frees, 1);
    qel_blob_free_buffer(ref, (int64_t)ref_len);
    g_cb.mode = M_OK;

    /* A Tree reference (depth 1, 100 bytes, URI "t") is refused before any callback runs. */
    uint8_t tree[4 + 1 + 1 + 2 + 1 + 32 + 1 + 1] = {0xB0, 0xB1, 0xB2, 0xB3, 3, 1, 1, 't', 0};
    memset(tree + 9, 0x5A, 32);
    tree[41] = 100;
    tree[42] = 1;
    const int stores = g_cb.stores, fetches = g_cb.fetches;
    g_cb.frees = 0;
    out = (uint8_t*)1;
    n = 9;
    CHECK_EQ_INT(qel_blob_resolve("cb", tree, sizeof tree, &out, &n), -115);
    CHECK(out == NULL && n == 0);
    CHECK(g_cb.stores == stores && g_cb.fetches == fetches && g_cb.frees == 0);
}

struct Publish {
    const char* id;
    int32_t rc;
};

static void* publish_thread(void* arg) {
    struct Publish* p = (struct Publish*)arg;
    uint8_t* ref = NULL;
    size_t len = 0;
    p->rc = qel_blob_publish(p->id, "blocked", (const uint8_t*)"abc", 3, &ref, &len);
    qel_blob_free_buffer(ref, (int64_t)len);
    return NULL;
}

/* A store that blocks holds up only its own call: another adapter's publish and the registry go on,
   and unregistering the blocked adapter does not end the call in flight. */
static void test_blocked_store(void) {
    CHECK(sem_init(&g_cb.entered, 0, 0) == 0);
    CHECK(sem_init(&g_cb.release, 0, 0) == 0);
    QelBlobCallbacks table = {cb_store, cb_fetch, cb_fetch_range, cb_exists, cb_free};
    CHECK_EQ_INT(qel_blob_register_callback_adapter("slow", &table, &g_cb), 0);
    char root[96];
    snprintf(root, sizeof root, "%s/fs2", g_dir);
    CHECK_EQ_INT(qel_blob_register_fs_adapter("quick", root), 0);
    g_cb.mode = M_BLOCK;
    struct Publish slow = {"slow", 1};
    pthread_t t;
    CHECK(pthread_create(&t, NULL, publish_thread, &slow) == 0);
    CHECK(sem_wait(&g_cb.entered) == 0);
    uint8_t* ref = NULL;
    size_t len = 0;
    CHECK_EQ_INT(qel_blob_publish("quick", "file:q", (const uint8_t*)"q", 1, &ref, &len), 0);
    qel_blob_free_buffer(ref, (int64_t)len);
    CHECK_EQ_INT(qel_blob_adapter_registered("slow"), 1);
    CHECK_EQ_INT(qel_blob_register_fs_adapter("other", root), 0);
    CHECK_EQ_INT(qel_blob_unregister_adapter("slow"), 1);
    CHECK_EQ_INT(slow.rc, 1);
    CHECK(sem_post(&g_cb.release) == 0);
    CHECK(pthread_join(t, NULL) == 0);
    CHECK_EQ_INT(slow.rc, 0);
    CHECK_EQ_STR(g_cb.last_uri, "blocked");
    g_cb.mode = M_OK;
    CHECK_EQ_INT(qel_blob_unregister_adapter("quick"), 1);
    CHECK_EQ_INT(qel_blob_unregister_adapter("other"), 1);
}

int main(void) {
    snprintf(g_dir, sizeof g_dir, "/tmp/qel_blob_publish_XXXXXX");
    CHECK(mkdtemp(g_dir) != NULL);
    test_fs_adapter();
    test_callback_adapter();
    test_blocked_store();
    char cmd[128];
    snprintf(cmd, sizeof cmd, "rm -rf '%s'", g_dir);
    CHECK(system(cmd) == 0);
    printf("blob publish: ok\n");
    return 0;
}
