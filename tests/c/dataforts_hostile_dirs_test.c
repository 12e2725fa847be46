/* Hostile directory manifests through qel_fetch_dir, as a foreign caller sees them. Node A holds
   crafted manifests (names and link targets with NUL bytes, backslashes, "..", absolute and device
   forms); node B fetches each into a destination deep inside a sentinel tree. Every row is refused
   with its code (-210 for a text the kernel would read otherwise than the checks, -211 for an unsafe
   path), and the sentinel tree is byte for byte what it was: contents, modes, link targets, and no
   staging folder left. Then a manifest reference that declares 16 GiB: refused by the manifest read and
   the fetch alike. */
#define _GNU_SOURCE
#include <ftw.h>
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

/* ---- the sentinel tree's description ----------------------------------------------------------- */

static char g_desc[1 << 16];
static size_t g_desc_len;
static size_t g_root_len;

static int describe_one(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
    (void)flag, (void)ftw;
    char line[1200];
    uint64_t h = 1469598103934665603ull; /* FNV-1a of the content or the link target */
    if (S_ISREG(st->st_mode)) {
        FILE* f = fopen(path, "rb");
        CHECK(f != NULL);
        int c;
        while ((c = fgetc(f)) != EOF) h = (h ^ (uint8_t)c) * 1099511628211ull;
        fclose(f);
    } else if (S_ISLNK(st->st_mode)) {
        char t[512] = {0};
        const ssize_t n = readlink(path, t, sizeof t - 1);
        CHECK(n >= 0);
        for (ssize_t i = 0; i < n; ++i) h = (h ^ (uint8_t)t[i]) * 1099511628211ull;
    }
    const int n = snprintf(line, sizeof line, "%s %o %lld %016llx\n", path + g_root_len, (unsigned)st->st_mode,
                           (long long)(S_ISDIR(st->st_mode) ? 0 : st->st_size), (unsigned long long)h);
    CHECK(n > 0 && g_desc_len + (size_t)n < sizeof g_desc);
    memcpy(g_desc + g_desc_len, line, (size_t)n);
    g_desc_len += (size_t)n;
    return 0;
}

/* Every item below `root`, links not followed, in walk order (the same tree walks the same way). */
static char* describe(const char* root) {
    g_desc_len = 0;
    g_root_len = strlen(root);
    CHECK(nftw(root, describe_one, 16, FTW_PHYS) == 0);
    g_desc[g_desc_len] = 0;
    return strdup(g_desc);
}

static void write_file(const char* path, const char* text) {
    FILE* f = fopen(path, "wb");
    CHECK(f != NULL);
    CHECK(fputs(text, f) >= 0);
    CHECK(fclose(f) == 0);
}

/* ---- crafted manifests --------------------------------------------------------------------------- */

/* An entry: kind 0 File (with `ref`), 1 Dir, 2 Symlink (with `target`); texts with explicit lengths so
   that NUL bytes stay in. */
struct Text {
    const char* s;
    size_t n;
};
#define T(lit) ((struct Text){lit, sizeof(lit) - 1})

static void put_entry(struct Buf* m, struct Text path, int kind, struct Text target, const uint8_t* ref,
                      size_t ref_len) {
    put_bytes(m, path.s, path.n);
    put_uv(m, (uint64_t)kind);
    if (kind == 0) {
        put_uv(m, 0100644);
        put_bytes(m, ref, ref_len);
    } else if (kind == 1) {
        put_uv(m, 040755);
    } else {
        put_bytes(m, target.s, target.n);
    }
}

int main(void) {
    register_refs();
    char tmp[64];
    snprintf(tmp, sizeof tmp, "/tmp/qel_hostile_XXXXXX");
    CHECK(mkdtemp(tmp) != NULL);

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
    CHECK_EQ_INT(qel_serve_blob_transfer(b, blobs_b), 0);

    /* The sentinel tree: files a wrong join would hit at every level above the destination. */
    char root[128], path[512], dest[512];
    snprintf(root, sizeof root, "%s/root", tmp);
    const char* levels[] = {"", "/s1", "/s1/s2"};
    for (size_t l = 0; l < 3; ++l) {
        snprintf(path, sizeof path, "%s%s", root, levels[l]);
        CHECK(mkdir(path, 0755) == 0);
        const char* names[] = {"x", "etc", "nul", "zz", "a"};
        for (size_t i = 0; i < 5; ++i) {
            char f[600];
            snprintf(f, sizeof f, "%s/%s", path, names[i]);
            write_file(f, "sentinel\n");
        }
    }
    snprintf(path, sizeof path, "%s/s1/s2/up", root);
    CHECK(symlink("..", path) == 0);
    snprintf(dest, sizeof dest, "%s/s1/s2/dest", root);

    const uint8_t content_bytes[] = "payload\n";
    struct Ref content = stored(blobs_a, content_bytes, sizeof content_bytes - 1);

    struct Row {
        const char* what;
        int kind;
        struct Text path, target;
        int32_t code;
    } rows[] = {
        {"file ..\\0", 0, T("..\0"), T(""), -210},
        {"file ..\\0/..\\0/x", 0, T("..\0/..\0/x"), T(""), -210},
        {"dir ..\\0", 1, T("..\0"), T(""), -210},
        {"file a\\b", 0, T("a\\b"), T(""), -210},
        {"dir ..\\..\\x", 1, T("..\\..\\x"), T(""), -210},
        {"device \\\\.\\nul", 0, T("\\\\.\\nul"), T(""), -210},
        {"file ..", 0, T(".."), T(""), -211},
        {"file ../x", 0, T("../x"), T(""), -211},
        {"dir ../../../zz", 1, T("../../../zz"), T(""), -211},
        {"file /etc/x", 0, T("/etc/x"), T(""), -211},
        {"file //s/h/x", 0, T("//s/h/x"), T(""), -211},
        {"file C:/x", 0, T("C:/x"), T(""), -211},
        {"device //./nul", 0, T("//./nul"), T(""), -211},
        {"device /dev/null", 0, T("/dev/null"), T(""), -211},
        {"target ..\\0zz", 2, T("l"), T("..\0zz"), -210},
        {"target x\\y/../..", 2, T("l"), T("x\\y/../.."), -210},
        {"target \\\\.\\nul", 2, T("l"), T("\\\\.\\nul"), -210},
        {"target ..", 2, T("l"), T(".."), -211},
        {"target ../../x", 2, T("d/l"), T("../../x"), -211},
        {"target /etc", 2, T("l"), T("/etc"), -211},
        {"target //s/h", 2, T("l"), T("//s/h"), -211},
        {"target C:/x", 2, T("l"), T("C:/x"), -211},
        {"target //./nul", 2, T("l"), T("//./nul"), -211},
        {"target /dev/null", 2, T("l"), T("/dev/null"), -211},
        {"link path ..\\0", 2, T("..\0"), T("x"), -210},
    };
    char* before = describe(tmp);
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        fprintf(stderr, "hostile row %s\n", rows[i].what);
        struct Buf m = {{0}, 0};
        m.b[m.n++] = 1;
        put_uv(&m, 4);
        /* Real entries first, then the bad one, then another file. */
        put_entry(&m, T("good"), 0, T(""), content.bytes, content.len);
        put_entry(&m, T("d"), 1, T(""), NULL, 0);
        put_entry(&m, rows[i].path, rows[i].kind, rows[i].target, content.bytes, content.len);
        put_entry(&m, T("after"), 0, T(""), content.bytes, content.len);
        struct Ref r = stored(blobs_a, m.b, m.n);
        uint64_t files = 9, bytes = 9;
        CHECK_EQ_INT(qel_fetch_dir(b, publisher_id, r.bytes, r.len, dest, &files, &bytes), rows[i].code);
        CHECK(files == 0 && bytes == 0);
        char* after = describe(tmp);
        if (strcmp(before, after) != 0) fprintf(stderr, "before:\n%s\nafter:\n%s\n", before, after);
        CHECK(strcmp(before, after) == 0);
        free(after);
        drop_ref(r);
    }
    free(before);

    /* A manifest reference naming one 4 MiB chunk 4,096 times (16 GiB declared): both the manifest
       read and the fetch refuse it as a manifest beyond the 64 MiB cap, before asking for anything. */
    {
        struct Buf* m = malloc(sizeof(struct Buf) + 4096 * 40);
        CHECK(m != NULL);
        uint8_t* t = (uint8_t*)m; /* used as a plain byte buffer */
        size_t n = 0;
        const uint8_t head[] = {0xB0, 0xB1, 0xB2, 0xB3, 2, 1, 0, 0};
        memcpy(t, head, sizeof head);
        n = sizeof head;
        struct Buf len = {{0}, 0};
        put_uv(&len, 4096);
        memcpy(t + n, len.b, len.n);
        n += len.n;
        for (int i = 0; i < 4096; ++i) {
            memset(t + n, 0x42, 32);
            n += 32;
            struct Buf sz = {{0}, 0};
            put_uv(&sz, 4194304);
            memcpy(t + n, sz.b, sz.n);
            n += sz.n;
        }
        struct Buf total = {{0}, 0};
        put_uv(&total, 4096ull * 4194304ull);
        memcpy(t + n, total.b, total.n);
        n += total.n;
        char* text = (char*)1;
        size_t text_len = 5;
        CHECK_EQ_INT(qel_dir_manifest_read(b, publisher_id, t, n, &text, &text_len), -210);
        CHECK(text == NULL && text_len == 0);
        uint64_t files = 9, bytes = 9;
        CHECK_EQ_INT(qel_fetch_dir(b, publisher_id, t, n, dest, &files, &bytes), -210);
        CHECK(files == 0 && bytes == 0 && access(dest, F_OK) != 0);
        free(m);
    }

    /* One stored 4 MiB chunk named three times by a file's reference (12 MiB declared, 4 MiB held):
       qel_fetch_dir_ex holds the tree to the caller's cap, the chunk counting each time it is named,
       and refuses beyond it before anything is made; a text that is not the options record is -209. */
    {
        const size_t chunk_len = 4194304;
        uint8_t* chunk = malloc(chunk_len);
        CHECK(chunk != NULL);
        for (size_t i = 0; i < chunk_len; ++i) chunk[i] = (uint8_t)(i * 7 + 1);
        struct Ref c = stored(blobs_a, chunk, chunk_len);
        free(chunk);
        struct Buf file_ref = {{0}, 0};
        const uint8_t head[] = {0xB0, 0xB1, 0xB2, 0xB3, 2, 1, 0, 0};
        memcpy(file_ref.b, head, sizeof head);
        file_ref.n = sizeof head;
        put_uv(&file_ref, 3);
        for (int i = 0; i < 3; ++i) {
            memcpy(file_ref.b + file_ref.n, c.bytes + 5, 32); /* the Small reference's hash */
            file_ref.n += 32;
            put_uv(&file_ref, chunk_len);
        }
        put_uv(&file_ref, 3 * chunk_len);
        struct Buf m = {{0}, 0};
        m.b[m.n++] = 1;
        put_uv(&m, 1);
        put_entry(&m, T("big"), 0, T(""), file_ref.b, file_ref.n);
        struct Ref r = stored(blobs_a, m.b, m.n);
        char capped[400], big[512];
        snprintf(capped, sizeof capped, "%s/capped", tmp);
        static const struct {
            const char* config;
            int32_t code;
            uint64_t files, bytes;
        } caps[] = {
            {"{\"max_total_bytes\": 12582911}", -210, 0, 0},
            {"{\"max_total_bytes\": 4194304}", -210, 0, 0},
            {"[0]", -210, 0, 0},
            {"{\"max_total_bytes\": -1}", -209, 0, 0},
            {"{\"max_total_bytes\": 1.5e7}", -209, 0, 0},
            {"{\"max_total_bytes\": \"12582912\"}", -209, 0, 0},
            {"{\"max_total_bytes\": 1} x", -209, 0, 0},
            {"\xff", -209, 0, 0},
            {"", -209, 0, 0},
            {"{\"max_total_bytes\": 12582912, \"other\": [1]}", 0, 1, 12582912},
        };
        for (size_t i = 0; i < sizeof caps / sizeof caps[0]; ++i) {
            fprintf(stderr, "cap row %s\n", caps[i].config);
            uint64_t files = 9, bytes = 9;
            CHECK_EQ_INT(qel_fetch_dir_ex(b, publisher_id, r.bytes, r.len, capped, caps[i].config, &files, &bytes),
                         caps[i].code);
            CHECK(files == caps[i].files && bytes == caps[i].bytes);
            CHECK((access(capped, F_OK) == 0) == (caps[i].code == 0));
        }
        struct stat st;
        snprintf(big, sizeof big, "%s/big", capped);
        CHECK(stat(big, &st) == 0 && (uint64_t)st.st_size == 3 * chunk_len);
        /* Without options the same call is qel_fetch_dir's: bounded by the free space only. */
        snprintf(capped, sizeof capped, "%s/uncapped", tmp);
        uint64_t files = 0, bytes = 0;
        CHECK_EQ_INT(qel_fetch_dir_ex(b, publisher_id, r.bytes, r.len, capped, NULL, &files, &bytes), 0);
        CHECK(files == 1 && bytes == 3 * chunk_len);
        drop_ref(r);
        drop_ref(c);
    }

    drop_ref(content);
    qel_zere_blob_adapter_free(blobs_a);
    qel_zere_blob_adapter_free(blobs_b);
    qel_zere_free(a);
    qel_zere_free(b);
    qel_redex_free(redex_a);
    qel_redex_free(redex_b);
    char cmd[128];
    snprintf(cmd, sizeof cmd, "rm -rf '%s'", tmp);
    CHECK(system(cmd) == 0);
    printf("dataforts hostile dirs: ok\n");
    return 0;
}
