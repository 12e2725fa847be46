/* DataForts in C: one file and one directory go from node A to node B, two mesh nodes on 127.0.0.1.
 *
 * Each node has a mesh blob adapter (its chunks are RedEX files of a manager) served to its peers by
 * qel_serve_blob_transfer. One file: a blob is stored under its reference (magic B0 B1 B2 B3, form 1,
 * the 32-byte BLAKE3 hash, the size, a URI), which qel_blob_publish makes: publishing the bytes through
 * a file-system blob adapter writes them under its root and hands back the reference; the mesh adapter
 * then stores them under it, and a peer fetches them by the hash (bytes 5 to 37 of the reference). A
 * directory: qel_store_dir stores a tree and hands back its token; the peer rebuilds it with
 * qel_fetch_dir (or reads the manifest with qel_dir_manifest_read).
 *
 *     cc -std=c11 dataforts_pair.c $(pkg-config --cflags --libs qel) -lpthread -o dataforts_pair && ./dataforts_pair */
#define _POSIX_C_SOURCE 200809L
#include <qel.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#define TRY(call)                                                                            \
    do {                                                                                     \
        const int32_t rc_ = (call);                                                          \
        if (rc_ != 0) {                                                                      \
            fprintf(stderr, "%s:%d: %s returned %d\n", __FILE__, __LINE__, #call, (int)rc_); \
            exit(1);                                                                         \
        }                                                                                    \
    } while (0)

/* The C interface has no call that reports a node's bound address, so each node is given a port that
   the system reported free a moment before. */
/* A new folder under $TMPDIR (else /tmp), named after the example. */
static char* make_temp_dir(char* buf, size_t cap, const char* name) {
    const char* base = getenv("TMPDIR");
    snprintf(buf, cap, "%s/%s-XXXXXX", base != NULL && *base != '\0' ? base : "/tmp", name);
    return mkdtemp(buf);
}

static ZereHandle* new_node(const char* psk, char* addr, size_t cap) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || getsockname(fd, (struct sockaddr*)&a, &len))
            exit(1);
        close(fd);
        char config[256];
        snprintf(addr, cap, "127.0.0.1:%d", ntohs(a.sin_port));
        snprintf(config, sizeof config, "{\"bind_addr\": \"%s\", \"psk_hex\": \"%s\"}", addr, psk);
        ZereHandle* node = NULL;
        if (qel_zere_new(config, &node) == QEL_OK) return node;
    }
    exit(1);
}

struct accept_call {
    ZereHandle* node;
    uint64_t peer;
    int32_t rc;
};
static void* run_accept(void* arg) {
    struct accept_call* call = arg;
    char* seen = NULL;
    uint64_t len = 0;
    call->rc = qel_zere_accept(call->node, call->peer, &seen, &len);
    qel_free_string(seen);
    return NULL;
}

static void write_text(const char* dir, const char* name, const char* text) {
    char path[512];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    FILE* f = fopen(path, "w");
    if (f == NULL || fputs(text, f) < 0 || fclose(f) != 0) exit(1);
}

int main(void) {
    const char* psk = getenv("QEL_MESH_PSK");
    if (psk == NULL) psk = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
    char work[128];
    if (make_temp_dir(work, sizeof work, "qel-dataforts") == NULL) return 1;
    char addr_a[64], addr_b[64], path[512];

    ZereHandle* a = new_node(psk, addr_a, sizeof addr_a);
    ZereHandle* b = new_node(psk, addr_b, sizeof addr_b);
    char* key_b = NULL;
    uint64_t key_len = 0;
    TRY(qel_zere_public_key_hex(b, &key_b, &key_len));
    struct accept_call call = {b, qel_zere_node_id(a), 0};
    pthread_t acceptor;
    if (pthread_create(&acceptor, NULL, run_accept, &call) != 0) return 1;
    TRY(qel_zere_connect(a, addr_b, key_b, qel_zere_node_id(b)));
    pthread_join(acceptor, NULL);
    TRY(call.rc);
    qel_free_string(key_b);
    TRY(qel_zere_start(a));
    TRY(qel_zere_start(b));

    /* Each node's blob store: a memory RedEX manager under a mesh blob adapter, served to peers. */
    RedexHandle* redex_a = qel_redex_new(NULL);
    RedexHandle* redex_b = qel_redex_new(NULL);
    ZereBlobAdapterHandle* store_a = qel_zere_blob_adapter_new(redex_a, "a", 0, NULL);
    ZereBlobAdapterHandle* store_b = qel_zere_blob_adapter_new(redex_b, "b", 0, NULL);
    if (store_a == NULL || store_b == NULL) return 1;
    TRY(qel_serve_blob_transfer(a, store_a));
    TRY(qel_serve_blob_transfer(b, store_b));

    /* One file. The file-system adapter writes the bytes under <work>/published and makes the reference. */
    const char* text = "the contents of one file\n";
    uint8_t* ref = NULL;
    size_t ref_len = 0;
    snprintf(path, sizeof path, "%s/published", work);
    mkdir(path, 0700);
    TRY(qel_blob_register_fs_adapter("example-files", path));
    TRY(qel_blob_publish("example-files", "file:notes.txt", (const uint8_t*)text, strlen(text), &ref, &ref_len));
    TRY(qel_zere_blob_adapter_store(store_a, ref, ref_len, (const uint8_t*)text, strlen(text)));
    uint8_t* got = NULL;
    size_t got_len = 0;
    TRY(qel_fetch_blob(b, qel_zere_node_id(a), ref + 5, &got, &got_len)); /* bytes 5..37: the hash */
    printf("B fetched one file from A: %zu bytes, \"%.*s\"\n", got_len, (int)got_len - 1, (const char*)got);
    qel_transport_free_buffer(got, got_len);
    qel_blob_free_buffer(ref, (int64_t)ref_len);

    /* A directory: A stores a tree, B rebuilds it from A. */
    char tree[256], dest[256];
    snprintf(tree, sizeof tree, "%s/tree", work);
    snprintf(path, sizeof path, "%s/tree/docs", work);
    mkdir(tree, 0755);
    mkdir(path, 0755);
    write_text(tree, "README", "read me first\n");
    write_text(path, "guide.txt", "a guide in a subfolder\n");
    uint8_t* token = NULL;
    size_t token_len = 0;
    TRY(qel_store_dir(store_a, tree, &token, &token_len));
    char* manifest = NULL;
    size_t manifest_len = 0;
    TRY(qel_dir_manifest_read(b, qel_zere_node_id(a), token, token_len, &manifest, &manifest_len));
    printf("B read the manifest: %zu bytes of JSON\n", manifest_len);
    qel_free_string(manifest);
    uint64_t files = 0, bytes = 0;
    snprintf(dest, sizeof dest, "%s/copy", work);
    TRY(qel_fetch_dir(b, qel_zere_node_id(a), token, token_len, dest, &files, &bytes));
    snprintf(path, sizeof path, "%s/docs/guide.txt", dest);
    struct stat st;
    printf("B rebuilt the tree under %s: %llu files, %llu bytes; docs/guide.txt %s\n", dest, (unsigned long long)files,
           (unsigned long long)bytes, stat(path, &st) == 0 ? "present" : "missing");
    qel_transport_free_buffer(token, token_len);

    qel_blob_unregister_adapter("example-files");
    qel_zere_shutdown(a);
    qel_zere_shutdown(b);
    qel_zere_blob_adapter_free(store_a);
    qel_zere_blob_adapter_free(store_b);
    qel_redex_free(redex_a);
    qel_redex_free(redex_b);
    qel_zere_free(a);
    qel_zere_free(b);
    printf("both nodes shut down\n");
    return 0;
}
