/* The mesh blob adapter from C: building it over a RedEX manager, whole-blob store, fetch and
   presence, handle rules, overflow settings and Prometheus text; then two nodes on 127.0.0.1, one
   serving its adapter and the other fetching from it by hash, from the holder and by discovery, and
   through its own adapter, which asks the peers for what it lacks. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "blob_support.h"
#include "check.h"
#include "zere_support.h"

static uint8_t* pattern(size_t n, unsigned seed) {
    uint8_t* b = malloc(n ? n : 1);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        b[i] = (uint8_t)(x >> 24);
    }
    return b;
}

static void test_new(RedexHandle* redex) {
    static const struct {
        const char* id;
        const char* overflow;
        int ok;
    } cases[] = {
        {"", NULL, 1},
        {"a", "", 1},
        {"a", "   ", 0},
        {NULL, NULL, 0},
        {"\xff", NULL, 0},
        {"a", "\xc3", 0},
        {"a", "{\"scope\":\"moon\"}", 0},
        {"a", "[true,0.9]", 1},
        {"a", "{\"enabled\":null}", 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        ZereBlobAdapterHandle* h = qel_zere_blob_adapter_new(redex, cases[i].id, 0, cases[i].overflow);
        CHECK_EQ_INT(h != NULL, cases[i].ok);
        qel_zere_blob_adapter_free(h);
    }
    CHECK(qel_zere_blob_adapter_new(NULL, "a", 0, NULL) == NULL);
    /* A handle of another kind is refused like NULL. */
    ZereBlobAdapterHandle* h = qel_zere_blob_adapter_new(redex, "a", 0, NULL);
    CHECK(qel_zere_blob_adapter_new((RedexHandle*)h, "a", 0, NULL) == NULL);
    qel_zere_blob_adapter_free(h);
    RedexHandle* gone = qel_redex_new(NULL);
    qel_redex_free(gone);
    CHECK(qel_zere_blob_adapter_new(gone, "a", 0, NULL) == NULL);
}

static void test_data(const char* dir) {
    RedexHandle* redex = qel_redex_new(dir);
    CHECK(redex != NULL);
    test_new(redex);
    ZereBlobAdapterHandle* a = qel_zere_blob_adapter_new(redex, "store-a", 5, NULL);
    CHECK(a != NULL);
    /* The adapter keeps its manager after the manager handle goes. */
    qel_redex_free(redex);

    const size_t big = 1 << 20;
    uint8_t* data = pattern(big, 1);
    struct Ref r = small_ref(data, big);
    int32_t present = 9;
    CHECK_EQ_INT(qel_zere_blob_adapter_exists(a, r.bytes, r.len, &present), 0);
    CHECK_EQ_INT(present, 0);
    uint8_t* out = (uint8_t*)1;
    size_t n = 9;
    CHECK_EQ_INT(qel_zere_blob_adapter_fetch(a, r.bytes, r.len, &out, &n), -113);
    CHECK(out == (uint8_t*)1 && n == 9);
    CHECK_EQ_INT(qel_zere_blob_adapter_store(a, r.bytes, r.len, data, big), 0);
    CHECK_EQ_INT(qel_zere_blob_adapter_exists(a, r.bytes, r.len, &present), 0);
    CHECK_EQ_INT(present, 1);
    CHECK_EQ_INT(qel_zere_blob_adapter_fetch(a, r.bytes, r.len, &out, &n), 0);
    CHECK(n == big && memcmp(out, data, big) == 0);
    qel_blob_free_buffer(out, (int64_t)n);
    /* A reference naming another size for the same hash fetches what is stored, whole: the fetch
       writes a blob into the caller's block only when the block is the stored length. The size field
       follows the magic, the version byte and the hash. */
    {
        uint8_t* odd = malloc(r.len);
        CHECK(odd != NULL);
        memcpy(odd, r.bytes, r.len);
        const uint64_t sizes[] = {big / 2, big + 1, ((uint64_t)16 << 20) + 1, (uint64_t)1 << 33, 1};
        for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
            for (int b = 0; b < 8; ++b) odd[37 + b] = (uint8_t)(sizes[i] >> (8 * b));
            out = NULL;
            n = 0;
            CHECK_EQ_INT(qel_zere_blob_adapter_fetch(a, odd, r.len, &out, &n), 0);
            CHECK(n == big && out != NULL && memcmp(out, data, big) == 0);
            qel_blob_free_buffer(out, (int64_t)n);
        }
        free(odd);
    }
    /* Content that is not what the reference names is refused. */
    data[0] ^= 1;
    CHECK_EQ_INT(qel_zere_blob_adapter_store(a, r.bytes, r.len, data, big), -114);

    /* A NULL payload is the empty payload: fine for an empty reference, refused for this one. */
    struct Ref empty = small_ref(NULL, 0);
    CHECK_EQ_INT(qel_zere_blob_adapter_store(a, empty.bytes, empty.len, NULL, 5), 0);
    out = (uint8_t*)1;
    CHECK_EQ_INT(qel_zere_blob_adapter_fetch(a, empty.bytes, empty.len, &out, &n), 0);
    CHECK(out == NULL && n == 0);
    CHECK_EQ_INT(qel_zere_blob_adapter_store(a, r.bytes, r.len, NULL, 5), -115);

    /* Bytes that are no reference: -110 from every data call. */
    static const uint8_t not_refs[][5] = {
        {0}, {0xB0}, {0xB0, 0xB1}, {0xB0, 0xB1, 0xB2}, {0xB0, 0xB1, 0xB2, 0xB4, 1}, {0xB0, 0xB1, 0xB2, 0xB3, 1}};
    static const size_t not_ref_len[] = {0, 1, 2, 3, 5, 5};
    for (size_t i = 0; i < sizeof not_ref_len / sizeof not_ref_len[0]; ++i) {
        CHECK_EQ_INT(qel_zere_blob_adapter_store(a, not_refs[i], not_ref_len[i], data, 1), -110);
        CHECK_EQ_INT(qel_zere_blob_adapter_fetch(a, not_refs[i], not_ref_len[i], &out, &n), -110);
        CHECK_EQ_INT(qel_zere_blob_adapter_exists(a, not_refs[i], not_ref_len[i], &present), -110);
    }

    /* Pointers and lengths, before the handle is looked at. */
    const size_t huge = (size_t)INT64_MAX + 1;
    CHECK_EQ_INT(qel_zere_blob_adapter_store(NULL, r.bytes, r.len, data, 1), -1);
    CHECK_EQ_INT(qel_zere_blob_adapter_store(a, NULL, r.len, data, 1), -1);
    CHECK_EQ_INT(qel_zere_blob_adapter_store(a, r.bytes, huge, data, 1), -3);
    CHECK_EQ_INT(qel_zere_blob_adapter_store(a, r.bytes, r.len, data, huge), -3);
    CHECK_EQ_INT(qel_zere_blob_adapter_fetch(a, r.bytes, r.len, &out, NULL), -1);
    CHECK_EQ_INT(qel_zere_blob_adapter_fetch(a, r.bytes, r.len, NULL, &n), -1);
    CHECK_EQ_INT(qel_zere_blob_adapter_fetch(a, r.bytes, huge, &out, &n), -3);
    CHECK_EQ_INT(qel_zere_blob_adapter_exists(a, r.bytes, r.len, NULL), -1);
    CHECK_EQ_INT(qel_zere_blob_adapter_exists(a, r.bytes, huge, &present), -3);
    /* Another kind of handle is NULL. */
    RedexHandle* other = qel_redex_new(NULL);
    CHECK_EQ_INT(qel_zere_blob_adapter_exists((ZereBlobAdapterHandle*)other, r.bytes, r.len, &present), -1);
    CHECK(qel_zere_blob_adapter_prometheus_text((ZereBlobAdapterHandle*)other) == NULL);
    qel_zere_blob_adapter_free((ZereBlobAdapterHandle*)other); /* ignored: not ours */
    ZereBlobAdapterHandle* still = qel_zere_blob_adapter_new(other, "still-open", 0, NULL);
    CHECK(still != NULL);
    qel_zere_blob_adapter_free(still);
    qel_redex_free(other);

    /* The counters saw one successful 1 MiB store, one empty store and one fetch of each. */
    char* text = qel_zere_blob_adapter_prometheus_text(a);
    CHECK(text != NULL);
    CHECK(strstr(text, "dataforts_blobs_stored_total{adapter=\"store-a\"} 2\n") != NULL);
    CHECK(strstr(text, "dataforts_blob_bytes_stored_total{adapter=\"store-a\"} 1048576\n") != NULL);
    qel_free_string(text);

    /* Freed: every call is -1 or NULL, a second free does nothing; lengths still come first. */
    qel_zere_blob_adapter_free(a);
    qel_zere_blob_adapter_free(a);
    CHECK_EQ_INT(qel_zere_blob_adapter_store(a, r.bytes, r.len, data, 1), -1);
    CHECK_EQ_INT(qel_zere_blob_adapter_store(a, r.bytes, huge, data, 1), -3);
    CHECK_EQ_INT(qel_zere_blob_adapter_fetch(a, r.bytes, r.len, &out, &n), -1);
    CHECK_EQ_INT(qel_zere_blob_adapter_exists(a, r.bytes, r.len, &present), -1);
    CHECK_EQ_INT(qel_zere_blob_adapter_overflow_enabled(a), -1);
    CHECK_EQ_INT(qel_zere_blob_adapter_set_overflow_enabled(a, 1), -1);
    CHECK_EQ_INT(qel_zere_blob_adapter_overflow_active(a), -1);
    CHECK(qel_zere_blob_adapter_overflow_config(a) == NULL);
    CHECK_EQ_INT(qel_zere_blob_adapter_set_overflow_config(a, "{}"), -1);
    CHECK_EQ_INT(qel_zere_blob_adapter_set_overflow_config(a, "{"), -3);
    CHECK(qel_zere_blob_adapter_prometheus_text(a) == NULL);
    drop_ref(r);
    drop_ref(empty);
    free(data);
}

#define DEFAULT_CONFIG                                                                                           \
    "{\"enabled\":false,\"high_water_ratio\":0.85,\"low_water_ratio\":0.7,\"max_pushes_per_tick\":16,\"scope\":" \
    "\"zere\",\"tick_interval_ms\":30000}"

static void check_config(ZereBlobAdapterHandle* a, const char* want) {
    char* text = qel_zere_blob_adapter_overflow_config(a);
    CHECK_EQ_STR(text, want);
    qel_free_string(text);
}

static void test_overflow(void) {
    RedexHandle* redex = qel_redex_new(NULL);
    ZereBlobAdapterHandle* a = qel_zere_blob_adapter_new(redex, "zere-app", 0, "");
    CHECK(a != NULL);
    CHECK_EQ_INT(qel_zere_blob_adapter_overflow_enabled(a), 0);
    CHECK_EQ_INT(qel_zere_blob_adapter_overflow_active(a), 0);
    check_config(a, DEFAULT_CONFIG);

    static const struct {
        const char* in;
        int32_t code;
        const char* out; /* NULL: unchanged */
    } cases[] = {
        {"{\"enabled\":true}", 0,
         "{\"enabled\":true,\"high_water_ratio\":0.85,\"low_water_ratio\":0.7,\"max_pushes_per_tick\":16,\"scope\":"
         "\"zere\",\"tick_interval_ms\":30000}"},
        {"{\"scope\":\"ReGiOn\",\"high_water_ratio\":1,\"low_water_ratio\":-2.5,\"max_pushes_per_tick\":0}", 0,
         "{\"enabled\":false,\"high_water_ratio\":1.0,\"low_water_ratio\":-2.5,\"max_pushes_per_tick\":0,\"scope\":"
         "\"region\",\"tick_interval_ms\":30000}"},
        {"[true, 0.9]", 0,
         "{\"enabled\":true,\"high_water_ratio\":0.9,\"low_water_ratio\":0.7,\"max_pushes_per_tick\":16,\"scope\":"
         "\"zere\",\"tick_interval_ms\":30000}"},
        {" [false,null,null,3,\"NODE\",0] ", 0,
         "{\"enabled\":false,\"high_water_ratio\":0.85,\"low_water_ratio\":0.7,\"max_pushes_per_tick\":3,\"scope\":"
         "\"node\",\"tick_interval_ms\":0}"},
        {"{\"enabled\":true,\"other\":{\"deep\":[1,2]}}", 0,
         "{\"enabled\":true,\"high_water_ratio\":0.85,\"low_water_ratio\":0.7,\"max_pushes_per_tick\":16,\"scope\":"
         "\"zere\",\"tick_interval_ms\":30000}"},
        {"", 0, DEFAULT_CONFIG},
        {"{\"scope\":\"\"}", -3, NULL},
        {"{\"scope\":\"moon\"}", -3, NULL},
        {"{\"enabled\":null}", -3, NULL},
        {"{\"enabled\":true,\"enabled\":false}", -3, NULL},
        {"{\"max_pushes_per_tick\":1.5}", -3, NULL},
        {"{\"max_pushes_per_tick\":1e3}", -3, NULL},
        {"{\"tick_interval_ms\":-1}", -3, NULL},
        {"[false,0.8,0.6,1,\"zone\",5,7]", -3, NULL},
        {"  \n", -3, NULL},
        {"{} x", -3, NULL},
        {"\"zone\"", -3, NULL},
        {"{\"enabled\":\"\xff\"}", -2, NULL},
    };
    char last[512];
    snprintf(last, sizeof last, "%s", DEFAULT_CONFIG);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        CHECK_EQ_INT(qel_zere_blob_adapter_set_overflow_config(a, cases[i].in), cases[i].code);
        if (cases[i].out) snprintf(last, sizeof last, "%s", cases[i].out);
        check_config(a, last);
    }
    CHECK_EQ_INT(qel_zere_blob_adapter_set_overflow_config(a, NULL), -1);
    CHECK_EQ_INT(qel_zere_blob_adapter_set_overflow_config(NULL, "{}"), -1);
    /* The switch alone. */
    CHECK_EQ_INT(qel_zere_blob_adapter_set_overflow_config(a, "{\"scope\":\"zone\"}"), 0);
    CHECK_EQ_INT(qel_zere_blob_adapter_set_overflow_enabled(a, 5), 0);
    CHECK_EQ_INT(qel_zere_blob_adapter_overflow_enabled(a), 1);
    check_config(a,
                 "{\"enabled\":true,\"high_water_ratio\":0.85,\"low_water_ratio\":0.7,\"max_pushes_per_tick\":16,"
                 "\"scope\":\"zone\",\"tick_interval_ms\":30000}");
    CHECK_EQ_INT(qel_zere_blob_adapter_set_overflow_enabled(a, 0), 0);
    CHECK_EQ_INT(qel_zere_blob_adapter_overflow_enabled(a), 0);
    CHECK_EQ_INT(qel_zere_blob_adapter_set_overflow_enabled(NULL, 1), -1);
    CHECK_EQ_INT(qel_zere_blob_adapter_overflow_enabled(NULL), -1);
    CHECK_EQ_INT(qel_zere_blob_adapter_overflow_active(NULL), -1);
    CHECK(qel_zere_blob_adapter_overflow_config(NULL) == NULL);
    CHECK(qel_zere_blob_adapter_prometheus_text(NULL) == NULL);
    /* new reads the same text. */
    ZereBlobAdapterHandle* b = qel_zere_blob_adapter_new(redex, "b", 0, "{\"enabled\":true,\"scope\":\"Zone\"}");
    CHECK_EQ_INT(qel_zere_blob_adapter_overflow_enabled(b), 1);
    check_config(b,
                 "{\"enabled\":true,\"high_water_ratio\":0.85,\"low_water_ratio\":0.7,\"max_pushes_per_tick\":16,"
                 "\"scope\":\"zone\",\"tick_interval_ms\":30000}");
    qel_zere_blob_adapter_free(b);

    /* The fresh adapter's text, byte for byte. */
    static const char* const blocks[][3] = {
        {"dataforts_blobs_stored_total", "counter", "Successful blob stores."},
        {"dataforts_blobs_fetched_total", "counter", "Successful blob fetches."},
        {"dataforts_blob_bytes_stored_total", "counter", "Bytes accepted by store."},
        {"dataforts_blob_gc_swept_total", "counter", "Blobs removed by GC sweep."},
        {"dataforts_blob_gc_pending", "gauge", "Zero-refcount blobs waiting on retention floor."},
        {"dataforts_blob_disk_used_bytes", "gauge", "Bytes the adapter currently holds."},
        {"dataforts_blob_disk_capacity_bytes", "gauge", "Operator-configured disk cap."},
        {"dataforts_blob_overflow_pushes_admitted_total", "counter", "Successful overflow pushes (Accepted ack)."},
        {"dataforts_blob_overflow_push_errors_total", "counter",
         "Send-side overflow failures (non-Accepted ack + transport errors)."},
        {"dataforts_blob_overflow_pushed_bytes_total", "counter",
         "Bytes pushed via overflow (sum of size_bytes on Accepted)."},
        {"dataforts_blob_overflow_rejected_no_target_total", "counter",
         "Tick computed a cold candidate but no overflow-enabled peer was reachable."},
        {"dataforts_blob_overflow_rejected_total", "counter", "Receive-side admission rejections by reason."},
        {"dataforts_blob_overflow_high_water_triggered_total", "counter",
         "Hysteresis transitions from inactive to active (false -> true)."},
        {"dataforts_blob_overflow_low_water_cleared_total", "counter",
         "Hysteresis transitions from active to inactive (true -> false)."},
        {"dataforts_blob_overflow_active", "gauge", "1 iff the overflow tick is actively shedding (hysteresis high)."},
        {"dataforts_blob_overflow_disk_ratio", "gauge", "Local disk usage ratio observed at the most recent tick."},
    };
    static const char* const reasons[] = {"no_storage_cap", "not_participating", "sender_not_overflowing",
                                          "unhealthy",      "scope_mismatch",    "insufficient_disk"};
    static const char* const ids[][2] = {{"zere-app", "zere-app"},
                                         {"q\"b\\n\nr\r\xc3\xa9", "q\\\"b\\\\n\\nr\\r\xc3\xa9"}};
    for (size_t k = 0; k < 2; ++k) {
        ZereBlobAdapterHandle* h = k == 0 ? a : qel_zere_blob_adapter_new(redex, ids[k][0], 0, NULL);
        CHECK(h != NULL);
        char want[8192];
        size_t at = 0;
        int samples = 0;
        for (size_t i = 0; i < sizeof blocks / sizeof blocks[0]; ++i) {
            at += (size_t)snprintf(want + at, sizeof want - at, "# HELP %s %s\n# TYPE %s %s\n", blocks[i][0],
                                   blocks[i][2], blocks[i][0], blocks[i][1]);
            if (i == 11) {
                for (size_t j = 0; j < 6; ++j, ++samples)
                    at += (size_t)snprintf(want + at, sizeof want - at, "%s{adapter=\"%s\",reason=\"%s\"} 0\n",
                                           blocks[i][0], ids[k][1], reasons[j]);
            } else {
                at += (size_t)snprintf(want + at, sizeof want - at, "%s{adapter=\"%s\"} %s\n", blocks[i][0], ids[k][1],
                                       i == 15 ? "0.000" : "0");
                ++samples;
            }
        }
        CHECK_EQ_INT(samples, 21);
        char* text = qel_zere_blob_adapter_prometheus_text(h);
        CHECK_EQ_STR(text, want);
        qel_free_string(text);
        if (k != 0) qel_zere_blob_adapter_free(h);
    }
    qel_zere_blob_adapter_free(a);
    qel_redex_free(redex);
}

#define NODE_JSON "{\"bind_addr\":\"127.0.0.1:%d\",\"psk_hex\":\"" ZT_PSK "\",\"heartbeat_ms\":200}"

static void test_serving(void) {
    int port_b = 0;
    ZereHandle* a = zt_node(NODE_JSON, NULL);
    ZereHandle* b = zt_node(NODE_JSON, &port_b);
    zt_link(a, b, port_b);
    CHECK_EQ_INT(qel_zere_start(a), 0);
    CHECK_EQ_INT(qel_zere_start(b), 0);

    RedexHandle* redex_a = qel_redex_new(NULL);
    RedexHandle* redex_b = qel_redex_new(NULL);
    ZereBlobAdapterHandle* blobs_a = qel_zere_blob_adapter_new(redex_a, "a", 0, NULL);
    ZereBlobAdapterHandle* blobs_b = qel_zere_blob_adapter_new(redex_b, "b", 0, NULL);
    const size_t size = 300000;
    uint8_t* data = pattern(size, 2);
    struct Ref r = small_ref(data, size);
    const uint8_t* hash = r.bytes + 5;
    CHECK_EQ_INT(qel_zere_blob_adapter_store(blobs_a, r.bytes, r.len, data, size), 0);

    /* No engine on B yet. */
    uint8_t* out = (uint8_t*)1;
    size_t n = 9;
    CHECK_EQ_INT(qel_fetch_blob(b, qel_zere_node_id(a), hash, &out, &n), -206);
    CHECK_EQ_INT(qel_fetch_blob_discovered(b, hash, &out, &n), -202);

    /* Serving twice is fine; the second adapter is what A serves. */
    CHECK_EQ_INT(qel_serve_blob_transfer(a, blobs_b), 0);
    CHECK_EQ_INT(qel_serve_blob_transfer(a, blobs_a), 0);
    CHECK_EQ_INT(qel_serve_blob_transfer(b, blobs_b), 0);
    /* A's adapter handle may go: the engine keeps the adapter. */
    qel_zere_blob_adapter_free(blobs_a);
    CHECK_EQ_INT(qel_serve_blob_transfer(a, blobs_a), -205);

    /* B's adapter lacks the blob: its fetch asks the peers and gets it whole from A, then reads the
       copy it kept; one nobody holds is not found once A has been asked, and writes nothing. */
    for (int round = 0; round < 2; ++round) {
        out = NULL;
        n = 0;
        CHECK_EQ_INT(qel_zere_blob_adapter_fetch(blobs_b, r.bytes, r.len, &out, &n), 0);
        CHECK(n == size && out != NULL && memcmp(out, data, size) == 0);
        qel_blob_free_buffer(out, (int64_t)n);
    }
    struct Ref nobody = small_ref(data, size - 1);
    out = (uint8_t*)1;
    n = 9;
    CHECK_EQ_INT(qel_zere_blob_adapter_fetch(blobs_b, nobody.bytes, nobody.len, &out, &n), -113);
    CHECK(out == (uint8_t*)1 && n == 9);
    drop_ref(nobody);

    CHECK_EQ_INT(qel_fetch_blob(b, qel_zere_node_id(a), hash, &out, &n), 0);
    CHECK(n == size && memcmp(out, data, size) == 0);
    qel_transport_free_buffer(out, (int64_t)n);
    CHECK_EQ_INT(qel_fetch_blob_discovered(b, hash, &out, &n), 0);
    CHECK(n == size && memcmp(out, data, size) == 0);
    qel_transport_free_buffer(out, (int64_t)n);
    /* A blob nobody holds; a holder that is not connected. */
    uint8_t unknown[32];
    memset(unknown, 0x5A, sizeof unknown);
    CHECK_EQ_INT(qel_fetch_blob(b, qel_zere_node_id(a), unknown, &out, &n), -200);
    CHECK(out == NULL && n == 0);
    CHECK_EQ_INT(qel_fetch_blob(b, 0x1234567, hash, &out, &n), -207);

    /* Handle rules. */
    CHECK_EQ_INT(qel_serve_blob_transfer(NULL, blobs_b), -204);
    CHECK_EQ_INT(qel_serve_blob_transfer(a, NULL), -204);
    CHECK_EQ_INT(qel_serve_blob_transfer((ZereHandle*)blobs_b, blobs_b), -204);
    CHECK_EQ_INT(qel_serve_blob_transfer(a, (ZereBlobAdapterHandle*)a), -204);
    qel_zere_free(a);
    CHECK_EQ_INT(qel_serve_blob_transfer(a, blobs_b), -205);
    qel_zere_blob_adapter_free(blobs_b);
    qel_zere_free(b);
    qel_redex_free(redex_a);
    qel_redex_free(redex_b);
    drop_ref(r);
    free(data);
}

int main(void) {
    register_refs();
    char dir[64];
    snprintf(dir, sizeof dir, "/tmp/qel_zere_blob_XXXXXX");
    CHECK(mkdtemp(dir) != NULL);
    test_data(dir);
    test_overflow();
    test_serving();
    char cmd[128];
    snprintf(cmd, sizeof cmd, "rm -rf '%s'", dir);
    CHECK(system(cmd) == 0);
    printf("zere blob adapter: ok\n");
    return 0;
}
