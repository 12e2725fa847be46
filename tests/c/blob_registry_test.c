/* Blob adapters registered from C (file-system and callback adapters: the registry's codes and
   lifetimes) and the blob fetch exports on a mesh node without a transfer engine. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "zere_support.h"

static int32_t cb_store(void* u, const char* uri, const uint8_t* hash, uint64_t size, const uint8_t* data, size_t len) {
    (void)u, (void)uri, (void)hash, (void)size, (void)data, (void)len;
    return 0;
}
static int32_t cb_fetch(void* u, const char* uri, const uint8_t* hash, uint64_t size, uint8_t** out, size_t* len) {
    (void)u, (void)uri, (void)hash, (void)size, (void)out, (void)len;
    return -113;
}
static int32_t cb_fetch_range(void* u, const char* uri, const uint8_t* hash, uint64_t size, uint64_t start,
                              uint64_t end, uint8_t** out, size_t* len) {
    (void)u, (void)uri, (void)hash, (void)size, (void)start, (void)end, (void)out, (void)len;
    return -113;
}
static int32_t cb_exists(void* u, const char* uri, const uint8_t* hash, uint64_t size, int32_t* out) {
    (void)u, (void)uri, (void)hash, (void)size, (void)out;
    return 0;
}
static int g_freed;
static void cb_free(void* u, uint8_t* p, size_t len) {
    (void)u, (void)p, (void)len;
    ++g_freed;
}

static void test_registry(void) {
    static const struct {
        const char* id;
        const char* root;
        int32_t code;
    } regs[] = {
        {"fs-a", "/nonexistent/root", 0},
        {"fs-a", "/tmp", -111},
        {"", "/tmp", 0},
        {NULL, "/tmp", -2},
        {"fs-b", NULL, -2},
        {"\xff", "/tmp", -2},
        {"fs-b", "\xc3", -2},
    };
    for (size_t i = 0; i < sizeof regs / sizeof regs[0]; ++i)
        CHECK_EQ_INT(qel_blob_register_fs_adapter(regs[i].id, regs[i].root), regs[i].code);
    CHECK_EQ_INT(qel_blob_adapter_registered("fs-a"), 1);
    CHECK_EQ_INT(qel_blob_adapter_registered("FS-A"), 0);
    CHECK_EQ_INT(qel_blob_adapter_registered(""), 1);
    CHECK_EQ_INT(qel_blob_adapter_registered("fs-b"), 0);
    CHECK_EQ_INT(qel_blob_adapter_registered(NULL), -2);
    CHECK_EQ_INT(qel_blob_unregister_adapter("fs-a"), 1);
    CHECK_EQ_INT(qel_blob_unregister_adapter("fs-a"), 0);
    CHECK_EQ_INT(qel_blob_unregister_adapter("never"), 0);
    CHECK_EQ_INT(qel_blob_unregister_adapter(NULL), -2);
    CHECK_EQ_INT(qel_blob_adapter_registered("fs-a"), 0);
    CHECK_EQ_INT(qel_blob_register_fs_adapter("fs-a", "/tmp"), 0);
    CHECK_EQ_INT(qel_blob_unregister_adapter(""), 1);

    QelBlobCallbacks table = {cb_store, cb_fetch, cb_fetch_range, cb_exists, cb_free};
    int user = 0;
    CHECK_EQ_INT(qel_blob_register_callback_adapter("cb", NULL, &user), -1);
    CHECK_EQ_INT(qel_blob_register_callback_adapter(NULL, &table, &user), -2);
    QelBlobCallbacks partial = table;
    partial.free_buffer = NULL;
    CHECK_EQ_INT(qel_blob_register_callback_adapter("cb", &partial, &user), -115);
    partial = table;
    partial.store = NULL;
    CHECK_EQ_INT(qel_blob_register_callback_adapter("cb", &partial, &user), -115);
    CHECK_EQ_INT(qel_blob_adapter_registered("cb"), 0);
    CHECK_EQ_INT(qel_blob_register_callback_adapter("cb", &table, &user), 0);
    /* An id is one namespace for every kind of adapter. */
    CHECK_EQ_INT(qel_blob_register_callback_adapter("fs-a", &table, NULL), -111);
    CHECK_EQ_INT(qel_blob_register_fs_adapter("cb", "/tmp"), -111);
    CHECK_EQ_INT(qel_blob_adapter_registered("cb"), 1);
    CHECK_EQ_INT(qel_blob_unregister_adapter("cb"), 1);
    CHECK_EQ_INT(qel_blob_unregister_adapter("fs-a"), 1);
    /* Registration calls nothing. */
    CHECK_EQ_INT(g_freed, 0);
}

static void test_fetch_without_engine(void) {
    char config[512];
    snprintf(config, sizeof config, "{\"bind_addr\":\"127.0.0.1:%d\",\"psk_hex\":\"" ZT_PSK "\"}", zt_free_port());
    ZereHandle* node = NULL;
    CHECK_EQ_INT(qel_zere_new(config, &node), 0);
    uint8_t hash[32];
    memset(hash, 0xAB, sizeof hash);
    uint8_t* data = (uint8_t*)1;
    size_t len = 9;
    CHECK_EQ_INT(qel_fetch_blob(node, 7, hash, &data, &len), -206);
    CHECK(data == NULL && len == 0);
    char* why = qel_last_error_detail(); /* the code's cause, in the transfer's words */
    CHECK(why != NULL && strstr(why, "engine not installed") != NULL);
    qel_free_string(why);
    data = (uint8_t*)1;
    len = 9;
    CHECK_EQ_INT(qel_fetch_blob_discovered(node, hash, &data, &len), -202);
    CHECK(data == NULL && len == 0);
    /* NULL pointers: -204 and the other out-pointer untouched. */
    data = (uint8_t*)1;
    CHECK_EQ_INT(qel_fetch_blob(node, 7, hash, &data, NULL), -204);
    CHECK(data == (uint8_t*)1);
    len = 9;
    CHECK_EQ_INT(qel_fetch_blob(node, 7, NULL, NULL, &len), -204);
    CHECK_EQ_INT(len, 9);
    CHECK_EQ_INT(qel_fetch_blob(NULL, 7, hash, &data, &len), -204);
    CHECK_EQ_INT(qel_fetch_blob_discovered(NULL, hash, &data, &len), -204);
    /* Another kind of handle is refused as NULL is. */
    RedexHandle* redex = qel_redex_new(NULL);
    CHECK_EQ_INT(qel_fetch_blob((ZereHandle*)redex, 7, hash, &data, &len), -204);
    qel_redex_free(redex);
    qel_zere_free(node);
    data = (uint8_t*)1;
    len = 9;
    CHECK_EQ_INT(qel_fetch_blob(node, 7, hash, &data, &len), -205);
    CHECK(data == NULL && len == 0);
    CHECK_EQ_INT(qel_fetch_blob_discovered(node, hash, &data, &len), -205);
}

int main(void) {
    test_registry();
    test_fetch_without_engine();
    printf("blob registry: ok\n");
    return 0;
}
