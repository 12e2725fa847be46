/* Directories and greedy caching from C. Two nodes on 127.0.0.1: A stores a tree into its mesh blob
   adapter and serves it; B reads the manifest as JSON and rebuilds the tree (contents, modes, a
   link), then the argument, reference and manifest tables (crafted manifests with unsafe paths write
   nothing outside). Then greedy caching and gravity on RedEX managers: the configuration tables,
   the switches and the Prometheus text byte for byte. */
#define _GNU_SOURCE
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "blob_support.h"
#include "check.h"
#include "zere_support.h"

#define NODE_JSON "{\"bind_addr\":\"127.0.0.1:%d\",\"psk_hex\":\"" ZT_PSK "\",\"heartbeat_ms\":200}"

/* ---- helpers ---------------------------------------------------------------------------------- */

static uint8_t* pattern(size_t n, unsigned seed) {
    uint8_t* b = malloc(n ? n : 1);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        b[i] = (uint8_t)(x >> 24);
    }
    return b;
}

static void write_file(const char* path, const uint8_t* data, size_t n, mode_t mode) {
    FILE* f = fopen(path, "wb");
    CHECK(f != NULL);
    if (n) CHECK(fwrite(data, 1, n, f) == n);
    CHECK(fclose(f) == 0);
    CHECK(chmod(path, mode) == 0);
}

static int same_file(const char* path, const uint8_t* data, size_t n) {
    FILE* f = fopen(path, "rb");
    if (!f) return 0;
    uint8_t* got = malloc(n + 1);
    const size_t r = fread(got, 1, n + 1, f);
    fclose(f);
    const int ok = r == n && (n == 0 || memcmp(got, data, n) == 0);
    free(got);
    return ok;
}

static int exists(const char* path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

static void run(const char* fmt, const char* a) {
    char cmd[512];
    snprintf(cmd, sizeof cmd, fmt, a);
    CHECK(system(cmd) == 0);
}

static void put_file(struct Buf* m, const char* path, uint32_t mode, const uint8_t* ref, size_t ref_len) {
    put_bytes(m, path, strlen(path));
    put_uv(m, 0);
    put_uv(m, mode);
    put_bytes(m, ref, ref_len);
}
static void put_link(struct Buf* m, const char* path, const char* target) {
    put_bytes(m, path, strlen(path));
    put_uv(m, 2);
    put_bytes(m, target, strlen(target));
}

/* ---- directories ------------------------------------------------------------------------------ */

static int32_t read_manifest(ZereHandle* b, uint64_t holder, const uint8_t* ref, size_t len, char* out, size_t cap) {
    char* text = (char*)1;
    size_t n = 7;
    const int32_t rc = qel_dir_manifest_read(b, holder, ref, len, &text, &n);
    if (rc != 0) {
        CHECK(text == NULL && n == 0);
        return rc;
    }
    CHECK(text != NULL && strlen(text) == n && n < cap);
    memcpy(out, text, n + 1);
    qel_free_string(text);
    return 0;
}

static void test_dirs(const char* tmp) {
    int port_b = 0;
    ZereHandle* a = zt_node(NODE_JSON, NULL);
    ZereHandle* b = zt_node(NODE_JSON, &port_b);
    zt_link(a, b, port_b);
    CHECK_EQ_INT(qel_zere_start(a), 0);
    CHECK_EQ_INT(qel_zere_start(b), 0);
    const uint64_t publisher_id = qel_zere_node_id(a);  // a publishes, b reads

    RedexHandle* redex_a = qel_redex_new(NULL);
    RedexHandle* redex_b = qel_redex_new(NULL);
    ZereBlobAdapterHandle* blobs_a = qel_zere_blob_adapter_new(redex_a, "a", 0, NULL);
    ZereBlobAdapterHandle* blobs_b = qel_zere_blob_adapter_new(redex_b, "b", 0, NULL);
    CHECK_EQ_INT(qel_serve_blob_transfer(a, blobs_a), 0);

    /* The source tree: a small file, a chunked one (5 MiB), an empty one, a directory and a link. */
    char src[256], path[512];
    snprintf(src, sizeof src, "%s/src", tmp);
    CHECK(mkdir(src, 0755) == 0);
    snprintf(path, sizeof path, "%s/sub", src);
    CHECK(mkdir(path, 0750) == 0);
    const size_t big = 5u << 20;
    uint8_t* big_data = pattern(big, 7);
    const uint8_t small_data[] = "hello, directory\n";
    snprintf(path, sizeof path, "%s/a.txt", src);
    write_file(path, small_data, sizeof small_data - 1, 0640);
    snprintf(path, sizeof path, "%s/sub/big.bin", src);
    write_file(path, big_data, big, 0755);
    snprintf(path, sizeof path, "%s/sub/empty", src);
    write_file(path, NULL, 0, 0600);
    snprintf(path, sizeof path, "%s/link", src);
    CHECK(symlink("a.txt", path) == 0);

    /* qel_store_dir's table: each pointer NULL, foreign and closed handles, a bad path. */
    uint8_t* tok = (uint8_t*)1;
    size_t tok_len = 3;
    CHECK_EQ_INT(qel_store_dir(NULL, src, &tok, &tok_len), -204);
    CHECK_EQ_INT(qel_store_dir(blobs_a, NULL, &tok, &tok_len), -204);
    CHECK_EQ_INT(qel_store_dir(blobs_a, src, NULL, &tok_len), -204);
    CHECK_EQ_INT(qel_store_dir(blobs_a, src, &tok, NULL), -204);
    CHECK(tok == (uint8_t*)1 && tok_len == 3);
    CHECK_EQ_INT(qel_store_dir((ZereBlobAdapterHandle*)a, src, &tok, &tok_len), -204);
    CHECK_EQ_INT(qel_store_dir(blobs_a, "/tmp/\xff\xfe", &tok, &tok_len), -209);
    CHECK(tok == NULL && tok_len == 0);
    snprintf(path, sizeof path, "%s/missing", tmp);
    CHECK_EQ_INT(qel_store_dir(blobs_a, path, &tok, &tok_len), -213);
    CHECK(tok == NULL && tok_len == 0);

    CHECK_EQ_INT(qel_store_dir(blobs_a, src, &tok, &tok_len), 0);
    CHECK(tok != NULL && tok_len >= 5);
    CHECK(tok[0] == 0xB0 && tok[1] == 0xB1 && tok[2] == 0xB2 && tok[3] == 0xB3);

    /* No engine on B: the manifest fetch fails locally. */
    char json[65536];
    CHECK_EQ_INT(read_manifest(b, publisher_id, tok, tok_len, json, sizeof json), -206);
    CHECK_EQ_INT(qel_serve_blob_transfer(b, blobs_b), 0);

    /* The manifest as JSON: sorted by path, references as bytes; the store records every mode as 0. */
    CHECK_EQ_INT(read_manifest(b, publisher_id, tok, tok_len, json, sizeof json), 0);
    CHECK(strncmp(json,
                  "{\"version\":1,\"entries\":[{\"path\":\"a.txt\",\"kind\":{\"File\":{\"mode\":0,"
                  "\"blob\":[176,177,178,179,",
                  strlen("{\"version\":1,\"entries\":[{\"path\":\"a.txt\",\"kind\":{\"File\":{\"mode\":0,"
                         "\"blob\":[176,177,178,179,")) == 0);
    CHECK(strstr(json, "{\"path\":\"link\",\"kind\":{\"Symlink\":{\"target\":\"a.txt\"}}}") != NULL);
    CHECK(strstr(json, "{\"path\":\"sub\",\"kind\":{\"Dir\":{\"mode\":0}}}") != NULL);
    CHECK(strstr(json, "{\"path\":\"sub/big.bin\",\"kind\":{\"File\":{\"mode\":0,\"blob\":[176,") != NULL);
    CHECK(strstr(json, "{\"path\":\"sub/empty\",\"kind\":{\"File\":{\"mode\":0,\"blob\":[176,") != NULL);
    CHECK(strstr(json, " ") == NULL && strcmp(json + strlen(json) - 3, "}]}") == 0);

    /* The rebuilt tree on B (files get the default permissions: modes are not carried). */
    char dest[256];
    snprintf(dest, sizeof dest, "%s/dest", tmp);
    uint64_t files = 9, bytes = 9;
    CHECK_EQ_INT(qel_fetch_dir(b, publisher_id, tok, tok_len, dest, &files, &bytes), 0);
    CHECK(files == 3 && bytes == big + sizeof small_data - 1);
    struct stat st;
    snprintf(path, sizeof path, "%s/a.txt", dest);
    CHECK(same_file(path, small_data, sizeof small_data - 1));
    snprintf(path, sizeof path, "%s/sub/big.bin", dest);
    CHECK(same_file(path, big_data, big) && stat(path, &st) == 0 && S_ISREG(st.st_mode));
    snprintf(path, sizeof path, "%s/sub/empty", dest);
    CHECK(same_file(path, NULL, 0));
    snprintf(path, sizeof path, "%s/sub", dest);
    CHECK(stat(path, &st) == 0 && S_ISDIR(st.st_mode));
    snprintf(path, sizeof path, "%s/link", dest);
    char target[64] = {0};
    CHECK(readlink(path, target, sizeof target - 1) == 5 && strcmp(target, "a.txt") == 0);
    /* Both counts optional. */
    snprintf(dest, sizeof dest, "%s/dest2", tmp);
    CHECK_EQ_INT(qel_fetch_dir(b, publisher_id, tok, tok_len, dest, NULL, NULL), 0);
    snprintf(path, sizeof path, "%s/sub/big.bin", dest);
    CHECK(same_file(path, big_data, big));

    /* Argument table of both fetches. */
    char* text = (char*)1;
    size_t text_len = 5;
    CHECK_EQ_INT(qel_dir_manifest_read(NULL, publisher_id, tok, tok_len, &text, &text_len), -204);
    CHECK_EQ_INT(qel_dir_manifest_read(b, publisher_id, NULL, tok_len, &text, &text_len), -204);
    CHECK_EQ_INT(qel_dir_manifest_read(b, publisher_id, tok, tok_len, NULL, &text_len), -204);
    CHECK_EQ_INT(qel_dir_manifest_read(b, publisher_id, tok, tok_len, &text, NULL), -204);
    CHECK_EQ_INT(qel_dir_manifest_read((ZereHandle*)blobs_b, publisher_id, tok, tok_len, &text, &text_len), -204);
    CHECK(text == (char*)1 && text_len == 5);
    files = bytes = 9;
    CHECK_EQ_INT(qel_fetch_dir(NULL, publisher_id, tok, tok_len, dest, &files, &bytes), -204);
    CHECK_EQ_INT(qel_fetch_dir(b, publisher_id, NULL, tok_len, dest, &files, &bytes), -204);
    CHECK_EQ_INT(qel_fetch_dir(b, publisher_id, tok, tok_len, NULL, &files, &bytes), -204);
    CHECK(files == 9 && bytes == 9);

    /* Reference table: both exports, the same code. A Tree reference (depth 1, one byte). */
    uint8_t tree[45] = {0xB0, 0xB1, 0xB2, 0xB3, 3, 1, 0, 0};
    memset(tree + 8, 0x11, 32);
    tree[40] = 1;
    tree[41] = 1;
    const uint8_t magic[5] = {0xB0, 0xB1, 0xB2, 0xB3, 9};
    const uint8_t not_ref[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t* nothing = pattern(64, 99);
    struct Ref absent = small_ref(nothing, 64); /* never stored on A */
    struct {
        const uint8_t* ref;
        size_t len;
        int32_t code;
    } refs[] = {
        {magic, 3, -209},
        {not_ref, sizeof not_ref, -209},
        {magic, 4, -207},             /* magic alone: does not decode */
        {magic, 5, -207},             /* unknown reference version */
        {tree, 42, -207},             /* a Tree */
        {tok, (size_t)1 << 63, -209}, /* beyond a signed 64-bit size */
        {absent.bytes, absent.len, -200},
    };
    for (size_t i = 0; i < sizeof refs / sizeof refs[0]; ++i) {
        fprintf(stderr, "reference row %zu\n", i);
        CHECK_EQ_INT(read_manifest(b, publisher_id, refs[i].ref, refs[i].len, json, sizeof json), refs[i].code);
        files = bytes = 9;
        snprintf(dest, sizeof dest, "%s/ref%zu", tmp, i);
        CHECK_EQ_INT(qel_fetch_dir(b, publisher_id, refs[i].ref, refs[i].len, dest, &files, &bytes), refs[i].code);
        CHECK(files == 0 && bytes == 0 && !exists(dest));
    }
    /* A bad reference is reported before a bad destination; then the destination. */
    CHECK_EQ_INT(qel_fetch_dir(b, publisher_id, magic, 3, "/tmp/\xff", NULL, NULL), -209);
    CHECK_EQ_INT(qel_fetch_dir(b, publisher_id, absent.bytes, absent.len, "/tmp/\xff", NULL, NULL), -209);
    /* A holder that is not connected. */
    CHECK_EQ_INT(read_manifest(b, 0x1234567, tok, tok_len, json, sizeof json), -207);

    /* Crafted manifests stored on A. */
    struct Ref content = stored(blobs_a, small_data, sizeof small_data - 1);
    snprintf(path, sizeof path, "%s/outside", tmp);
    struct {
        const char* what;
        int version;
        int kind; /* 0: one file at `p`, 1: link `l` -> outside then a file below it, 2: none, 3: garbage */
        const char* p;
        int32_t read_code, fetch_code;
        const char* json;
    } rows[] = {
        {"empty", 1, 2, NULL, 0, 0, "{\"version\":1,\"entries\":[]}"},
        {"version 2", 2, 2, NULL, 0, -210, "{\"version\":2,\"entries\":[]}"},
        {"garbage", 1, 3, NULL, -210, -210, NULL},
        {"parent", 1, 0, "../x", 0, -211, NULL},
        {"absolute", 1, 0, NULL, 0, -211, NULL},
        {"through a link", 1, 1, NULL, 0, -211, NULL},
        {"quoted", 1, 0, "q\"\\\n", 0, -210, NULL}, /* a backslash is no separator here: refused */
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        fprintf(stderr, "manifest row %s\n", rows[i].what);
        struct Buf m = {{0}, 0};
        m.b[m.n++] = (uint8_t)rows[i].version;
        char abs_path[600];
        snprintf(abs_path, sizeof abs_path, "%s/x", path);
        if (rows[i].kind == 0) {
            put_uv(&m, 1);
            put_file(&m, rows[i].p ? rows[i].p : abs_path, 0100644, content.bytes, content.len);
        } else if (rows[i].kind == 1) {
            put_uv(&m, 2);
            put_link(&m, "l", path);
            put_file(&m, "l/x", 0100644, content.bytes, content.len);
        } else if (rows[i].kind == 2) {
            put_uv(&m, 0);
        } else {
            put_uv(&m, 5);
            m.b[m.n++] = 0xFF;
        }
        struct Ref r = stored(blobs_a, m.b, m.n);
        CHECK_EQ_INT(read_manifest(b, publisher_id, r.bytes, r.len, json, sizeof json), rows[i].read_code);
        if (rows[i].json) CHECK_EQ_STR(json, rows[i].json);
        snprintf(dest, sizeof dest, "%s/m%zu", tmp, i);
        files = bytes = 9;
        CHECK_EQ_INT(qel_fetch_dir(b, publisher_id, r.bytes, r.len, dest, &files, &bytes), rows[i].fetch_code);
        if (rows[i].fetch_code != 0) CHECK(files == 0 && bytes == 0 && !exists(dest));
        CHECK(!exists(path));
        snprintf(abs_path, sizeof abs_path, "%s/x", tmp);
        CHECK(!exists(abs_path)); /* "../x" from any destination here */
        drop_ref(r);
    }
    /* The quoted path came through JSON escaped; its fetch made nothing. */
    CHECK(strstr(json, "\"path\":\"q\\\"\\\\\\n\"") != NULL);

    /* Closed handles: -205 with the outputs cleared. */
    qel_transport_free_buffer(tok, (int64_t)tok_len);
    qel_zere_blob_adapter_free(blobs_b);
    CHECK_EQ_INT(qel_store_dir(blobs_b, src, &tok, &tok_len), -205);
    CHECK(tok == NULL && tok_len == 0);
    uint8_t* tok2 = NULL;
    size_t tok2_len = 0;
    CHECK_EQ_INT(qel_store_dir(blobs_a, src, &tok2, &tok2_len), 0);
    qel_zere_free(b);
    text = (char*)1;
    text_len = 5;
    CHECK_EQ_INT(qel_dir_manifest_read(b, publisher_id, tok2, tok2_len, &text, &text_len), -205);
    CHECK(text == NULL && text_len == 0);
    files = bytes = 9;
    CHECK_EQ_INT(qel_fetch_dir(b, publisher_id, tok2, tok2_len, dest, &files, &bytes), -205);
    CHECK(files == 0 && bytes == 0);
    qel_transport_free_buffer(tok2, (int64_t)tok2_len);

    drop_ref(content);
    drop_ref(absent);
    free(nothing);
    free(big_data);
    qel_zere_blob_adapter_free(blobs_a);
    qel_zere_free(a);
    qel_redex_free(redex_a);
    qel_redex_free(redex_b);
}

/* ---- greedy caching ---------------------------------------------------------------------------- */

static const char* const kGreedyText =
    "# HELP dataforts_greedy_cache_hits_total Cumulative greedy-cache hits \xe2\x80\x94 substrate read resolved to a "
    "cached holder.\n"
    "# TYPE dataforts_greedy_cache_hits_total counter\n"
    "# HELP dataforts_greedy_serve_count_total Cumulative reads served from this node's greedy cache.\n"
    "# TYPE dataforts_greedy_serve_count_total counter\n"
    "# HELP dataforts_greedy_evictions_total Cumulative greedy-cache evictions under cluster-cap pressure.\n"
    "# TYPE dataforts_greedy_evictions_total counter\n"
    "# HELP dataforts_greedy_bytes_resident Current bytes resident in the channel's cache.\n"
    "# TYPE dataforts_greedy_bytes_resident gauge\n"
    "# HELP dataforts_greedy_admit_rejected_total Cumulative greedy-cache admission rejections, split by axis.\n"
    "# TYPE dataforts_greedy_admit_rejected_total counter\n"
    "dataforts_greedy_admit_rejected_total{reason=\"scope\"} 0\n"
    "dataforts_greedy_admit_rejected_total{reason=\"intent\"} 0\n"
    "dataforts_greedy_admit_rejected_total{reason=\"colocation\"} 0\n"
    "dataforts_greedy_admit_rejected_total{reason=\"capacity\"} 0\n"
    "dataforts_greedy_admit_rejected_total{reason=\"bandwidth\"} 0\n"
    "# HELP dataforts_greedy_io_budget_used_bytes Bytes consumed from the greedy I/O token bucket since the last "
    "refill.\n"
    "# TYPE dataforts_greedy_io_budget_used_bytes gauge\n"
    "dataforts_greedy_io_budget_used_bytes 0\n"
    "# HELP dataforts_greedy_observer_dropped_total Cumulative events dropped at the observe_event hot path, split "
    "by reason.\n"
    "# TYPE dataforts_greedy_observer_dropped_total counter\n"
    "dataforts_greedy_observer_dropped_total{reason=\"overloaded\"} 0\n"
    "# HELP dataforts_greedy_gravity_heat_unattributed_total Cumulative gravity note_read bumps skipped because "
    "origin_hash was zero (publisher didn't stamp identity).\n"
    "# TYPE dataforts_greedy_gravity_heat_unattributed_total counter\n"
    "dataforts_greedy_gravity_heat_unattributed_total 0\n"
    "# HELP dataforts_greedy_blob_pulls_admitted_total Cumulative G-1 blob-pull verdicts that returned Admit.\n"
    "# TYPE dataforts_greedy_blob_pulls_admitted_total counter\n"
    "dataforts_greedy_blob_pulls_admitted_total 0\n"
    "# HELP dataforts_greedy_blob_pulls_rejected_total Cumulative G-1 blob-pull rejections, split by reason.\n"
    "# TYPE dataforts_greedy_blob_pulls_rejected_total counter\n"
    "dataforts_greedy_blob_pulls_rejected_total{reason=\"no_storage\"} 0\n"
    "dataforts_greedy_blob_pulls_rejected_total{reason=\"greedy_disabled\"} 0\n"
    "dataforts_greedy_blob_pulls_rejected_total{reason=\"proximity_zero\"} 0\n"
    "dataforts_greedy_blob_pulls_rejected_total{reason=\"unhealthy\"} 0\n"
    "dataforts_greedy_blob_pulls_rejected_total{reason=\"scope_mismatch\"} 0\n"
    "# HELP dataforts_greedy_blob_prefetches_total Cumulative BlobAdapter::prefetch invocations from the G-1 admit "
    "path, split by outcome.\n"
    "# TYPE dataforts_greedy_blob_prefetches_total counter\n"
    "dataforts_greedy_blob_prefetches_total{outcome=\"ok\"} 0\n"
    "dataforts_greedy_blob_prefetches_total{outcome=\"err\"} 0\n";

static void check_text(RedexHandle* r, const char* want) {
    char* text = qel_redex_greedy_prometheus_text(r);
    CHECK(text != NULL);
    CHECK_EQ_STR(text, want);
    qel_free_string(text);
}

static void test_greedy(void) {
    ZereHandle* node = zt_node(NODE_JSON, NULL);
    struct {
        const char* json;
        int32_t code;
    } greedy[] = {
        {NULL, 0},
        {"", 0},
        {"{}", 0},
        {" \n", -3},
        {"null", -3},
        {"[]", -3},
        {"[null,null,null,null,null,null,null,null]", -3},
        {"[null,null,null,null,null,null,null,null,null]", 0},
        {"[[\"eu\"],100,2097152,4194304,0.5,0,1,\"strict\",\"ignore\"]", 0},
        {"[null,null,null,null,null,null,null,null,null,null]", -3},
        {"{\"scopes\":null,\"intent_match\":null,\"unknown\":{\"x\":[1]}}", 0},
        {"{\"intent_match\":\"Strict\"}", -103},
        {"{\"intent_match\":\"disabled\",\"colocation_policy\":\"strict\"}", -103},
        {"{\"colocation_policy\":\"strict_required\"}", 0},
        {"{\"per_channel_cap_bytes\":1048575}", -103},
        {"{\"per_channel_cap_bytes\":1048576}", 0},
        {"{\"per_channel_cap_bytes\":2097152,\"total_cap_bytes\":2097152}", 0},
        {"{\"per_channel_cap_bytes\":2097153,\"total_cap_bytes\":2097152}", -103},
        {"{\"bandwidth_budget_fraction\":1.0}", 0},
        {"{\"bandwidth_budget_fraction\":0.0}", -103},
        {"{\"bandwidth_budget_fraction\":1.5}", -103},
        {"{\"bandwidth_budget_fraction\":1e39}", -103},
        {"{\"proximity_max_rtt_ms\":0}", -103},
        {"{\"observer_inflight_cap\":0}", 0},
        {"{\"observer_inflight_cap\":2305843009213693951}", 0},
        {"{\"observer_inflight_cap\":2305843009213693952}", -103},
        {"{\"proximity_max_rtt_ms\":-1}", -3},
        {"{\"proximity_max_rtt_ms\":1.5}", -3},
        {"{\"total_cap_bytes\":18446744073709551616}", -3},
        {"{\"scopes\":[1]}", -3},
        {"{\"intent_match\":\"strict\",\"intent_match\":\"strict\"}", -3},
        {"{} x", -3},
        {"{\"scopes\":[\"\xff\"]}", -2},
    };
    for (size_t i = 0; i < sizeof greedy / sizeof greedy[0]; ++i) {
        fprintf(stderr, "greedy row %zu\n", i);
        RedexHandle* r = qel_redex_new(NULL);
        CHECK_EQ_INT(qel_redex_enable_greedy_dataforts(r, qel_zere_arc_clone(node), greedy[i].json), greedy[i].code);
        char* text = qel_redex_greedy_prometheus_text(r);
        CHECK(text != NULL && (greedy[i].code == 0 ? strlen(text) > 0 : strlen(text) == 0));
        qel_free_string(text);
        qel_redex_free(r);
    }

    RedexHandle* r = qel_redex_new(NULL);
    /* Nothing installed: count 0, empty text, both disables 0, gravity refused. */
    CHECK(qel_redex_greedy_cached_channel_count(r) == 0);
    check_text(r, "");
    CHECK_EQ_INT(qel_redex_disable_gravity_for_greedy(r), 0);
    CHECK_EQ_INT(qel_redex_disable_greedy_dataforts(r), 0);
    CHECK_EQ_INT(qel_redex_enable_gravity_for_greedy(r, qel_zere_arc_clone(node), NULL), -103);

    CHECK_EQ_INT(qel_redex_enable_greedy_dataforts(r, qel_zere_arc_clone(node), NULL), 0);
    CHECK(qel_redex_greedy_cached_channel_count(r) == 0);
    check_text(r, kGreedyText);
    /* A second enable keeps the first; an invalid one is still refused. */
    CHECK_EQ_INT(qel_redex_enable_greedy_dataforts(r, qel_zere_arc_clone(node), "{\"intent_match\":\"strict\"}"), 0);
    CHECK_EQ_INT(qel_redex_enable_greedy_dataforts(r, qel_zere_arc_clone(node), "{\"proximity_max_rtt_ms\":0}"), -103);

    struct {
        const char* json;
        int32_t code;
    } gravity[] = {
        {NULL, 0},
        {"", 0},
        {"{}", 0},
        {"null", -3},
        {"\t", -3},
        {"[true,2.0,1800,500,1000.0]", 0},
        {"[true,2.0,1800,500]", -3},
        {"{\"emit_threshold_ratio\":1.01}", 0},
        {"{\"emit_threshold_ratio\":10}", 0},
        {"{\"emit_threshold_ratio\":1.0}", -103},
        {"{\"emit_threshold_ratio\":10.5}", -103},
        {"{\"decay_half_life_secs\":0}", -103},
        {"{\"decay_half_life_secs\":18446744073709551615}", 0},
        {"{\"normalization_reference_rate\":1.5}", 0},
        {"{\"normalization_reference_rate\":1.4}", -103},
        {"{\"normalization_reference_rate\":1e300}", -103},
        {"{\"tick_interval_ms\":0,\"enabled\":false}", 0},
        {"{\"enabled\":1}", -3},
        {"{\"enabled\":true,\"enabled\":true}", -3},
        {"{\"x\":\"\xc3\x28\"}", -2},
    };
    for (size_t i = 0; i < sizeof gravity / sizeof gravity[0]; ++i) {
        fprintf(stderr, "gravity row %zu\n", i);
        CHECK_EQ_INT(qel_redex_enable_gravity_for_greedy(r, qel_zere_arc_clone(node), gravity[i].json),
                     gravity[i].code);
    }
    CHECK_EQ_INT(qel_redex_disable_gravity_for_greedy(r), 0);
    CHECK_EQ_INT(qel_redex_disable_gravity_for_greedy(r), 0);
    check_text(r, kGreedyText);
    CHECK_EQ_INT(qel_redex_enable_gravity_for_greedy(r, qel_zere_arc_clone(node), NULL), 0);
    CHECK_EQ_INT(qel_redex_disable_greedy_dataforts(r), 0);
    check_text(r, "");
    CHECK_EQ_INT(qel_redex_enable_gravity_for_greedy(r, qel_zere_arc_clone(node), NULL), -103);
    /* Re-enabled after a disable; then reconfigured the same way. */
    CHECK_EQ_INT(qel_redex_enable_greedy_dataforts(r, qel_zere_arc_clone(node), "{\"intent_match\":\"disabled\"}"), 0);
    check_text(r, kGreedyText);

    /* Handle rules: NULL and foreign handles -1, closed -8; the reference is taken over each time. */
    CHECK_EQ_INT(qel_redex_enable_greedy_dataforts(NULL, qel_zere_arc_clone(node), NULL), -1);
    CHECK_EQ_INT(qel_redex_enable_greedy_dataforts(r, NULL, NULL), -1);
    CHECK_EQ_INT(qel_redex_enable_gravity_for_greedy(NULL, qel_zere_arc_clone(node), NULL), -1);
    CHECK_EQ_INT(qel_redex_enable_gravity_for_greedy(r, NULL, NULL), -1);
    CHECK_EQ_INT(qel_redex_enable_greedy_dataforts((RedexHandle*)node, qel_zere_arc_clone(node), NULL), -1);
    CHECK_EQ_INT(qel_redex_enable_greedy_dataforts(r, (ZereNodeRef*)r, NULL), -1);
    CHECK_EQ_INT(qel_redex_disable_greedy_dataforts(NULL), -1);
    CHECK_EQ_INT(qel_redex_disable_gravity_for_greedy((RedexHandle*)node), -1);
    CHECK(qel_redex_greedy_cached_channel_count(NULL) == 0);
    CHECK(qel_redex_greedy_prometheus_text(NULL) == NULL);
    CHECK(qel_redex_greedy_prometheus_text((RedexHandle*)node) == NULL);
    qel_redex_free(r);
    CHECK_EQ_INT(qel_redex_enable_greedy_dataforts(r, qel_zere_arc_clone(node), NULL), -8);
    CHECK_EQ_INT(qel_redex_enable_greedy_dataforts(r, qel_zere_arc_clone(node), "null"), -8);
    CHECK_EQ_INT(qel_redex_enable_gravity_for_greedy(r, qel_zere_arc_clone(node), NULL), -8);
    CHECK_EQ_INT(qel_redex_disable_greedy_dataforts(r), -8);
    CHECK_EQ_INT(qel_redex_disable_gravity_for_greedy(r), -8);
    CHECK(qel_redex_greedy_cached_channel_count(r) == 0);
    CHECK(qel_redex_greedy_prometheus_text(r) == NULL);
    qel_zere_free(node);
}

int main(void) {
    register_refs();
    char tmp[64];
    snprintf(tmp, sizeof tmp, "/tmp/qel_dirs_XXXXXX");
    CHECK(mkdtemp(tmp) != NULL);
    test_greedy();
    test_dirs(tmp);
    run("rm -rf '%s'", tmp);
    printf("dataforts dirs: ok\n");
    return 0;
}
