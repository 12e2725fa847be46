/* Every export that takes a handle, fed a handle of every other kind (live and freed) and a freed
   handle of its own kind: no crash, no hang, and the code the family documents for a refused or
   closed handle.

   The list of exports is read from include/qel.h when the test runs (every QEL_EXPORT whose
   parameters name an opaque handle type), so an export added to the header is covered without a
   change here; a new handle type fails the test until it is added to the kind table below. Each
   export is called through its symbol with every argument of its prototype filled: the handle under
   test, live handles of their kinds for the other handle parameters, zeroed scratch memory for the
   other pointers, 0 for the integers. All arguments are integers or pointers, so on x86-64 one call
   form serves every prototype.

   The cases run in a child process, so a crash or a hang (20 s) is reported as that case's failure
   and the rest still run; each child makes the handles it uses (the parent's would be closed there). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "qel.h"
#include "zere_support.h"

#define NODE_JSON "{\"bind_addr\":\"127.0.0.1:%d\",\"psk_hex\":\"" ZT_PSK "\"}"

enum Kind {
    K_BUS,
    K_ZERE,
    K_STREAM,
    K_NODE_REF,
    K_CHANNEL_CONFIGS,
    K_REGISTRY,
    K_REDEX,
    K_REDEX_FILE,
    K_IDENTITY,
    K_DEDUP,
    K_SHARD_GROUP,
    K_FOLD_QUERY,
    K_TASKS,
    K_MEMORIES,
    K_CORTEX_STREAM,
    K_QELDB,
    K_WORKFLOW,
    K_TRIGGER,
    K_BLOB_ADAPTER,
    K_COUNT
};

/* The opaque handle types of the header, by kind. */
static const char* const kKindType[K_COUNT] = {"BusHandle",
                                               "ZereHandle",
                                               "StreamHandle",
                                               "ZereNodeRef",
                                               "ChannelConfigsRef",
                                               "RegistryClientHandle",
                                               "RedexHandle",
                                               "RedexFileHandle",
                                               "IdentityHandle",
                                               "RedisDedupHandle",
                                               "ShardGroup",
                                               "FoldQueryClientHandle",
                                               "TasksAdapterHandle",
                                               "MemoriesAdapterHandle",
                                               "CortexStreamHandle",
                                               "QelDbHandle",
                                               "WorkflowHandle",
                                               "TriggerEngine",
                                               "ZereBlobAdapterHandle"};

static void* g_live[K_COUNT];
static void* g_freed[K_COUNT];
static ZereHandle* g_node_a;

/* ---- The exports, read from the header ---- */

enum Ret { R_VOID, R_I32, R_U16, R_U32, R_U64, R_PTR };

#define MAX_PARAMS 10
#define MAX_EXPORTS 400

struct Param {
    char name[64];
    int handle_kind; /* -1: not a handle */
    bool pointer;
};

struct Export {
    char name[96];
    enum Ret ret;
    int n_params;
    struct Param params[MAX_PARAMS];
};

static struct Export g_exports[MAX_EXPORTS];
static int g_n_exports;

static char* read_file(const char* path) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) return NULL;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    char* text = malloc((size_t)n + 1);
    CHECK(text != NULL);
    CHECK(fread(text, 1, (size_t)n, f) == (size_t)n);
    text[n] = '\0';
    fclose(f);
    return text;
}

/* Blanks out comments and preprocessor lines, so that only declarations remain. */
static void strip_comments(char* s) {
    for (char* p = s; *p; ++p) {
        if (p[0] == '/' && p[1] == '*') {
            char* end = strstr(p + 2, "*/");
            CHECK(end != NULL);
            memset(p, ' ', (size_t)(end + 2 - p));
        } else if (p[0] == '#' && (p == s || p[-1] == '\n')) {
            while (*p && *p != '\n') {
                /* continued macro lines end with a backslash */
                if (p[0] == '\\' && p[1] == '\n') *p++ = ' ';
                *p++ = ' ';
            }
            if (!*p) break;
        }
    }
}

static bool is_ident(char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

/* Names every `typedef struct X X;` of the header; each must be a kind of the table. */
static void check_opaque_types(const char* text) {
    const char* p = text;
    while ((p = strstr(p, "typedef struct ")) != NULL) {
        p += strlen("typedef struct ");
        char name[96] = {0};
        size_t n = 0;
        while (is_ident(p[n]) && n + 1 < sizeof name) ++n;
        memcpy(name, p, n);
        const char* q = p + n;
        while (*q == ' ') ++q;
        if (*q == '{') continue; /* a record, not a handle */
        bool known = false;
        for (int k = 0; k < K_COUNT; ++k) known |= strcmp(kKindType[k], name) == 0;
        if (!known) {
            fprintf(stderr, "qel.h declares the opaque type %s, which this test does not know: add its kind\n", name);
            exit(1);
        }
    }
}

static int kind_of_type(const char* base) {
    for (int k = 0; k < K_COUNT; ++k)
        if (strcmp(kKindType[k], base) == 0) return k;
    return -1;
}

static void parse_param(const char* text, size_t len, struct Param* out) {
    char buf[256];
    CHECK(len < sizeof buf);
    memcpy(buf, text, len);
    buf[len] = '\0';
    int stars = 0;
    for (char* c = buf; *c; ++c) stars += *c == '*';
    /* The last identifier is the name; the first identifier other than "const" the base type. */
    char* end = buf + len;
    while (end > buf && !is_ident(end[-1])) --end;
    char* start = end;
    while (start > buf && is_ident(start[-1])) --start;
    CHECK(end - start < (long)sizeof out->name);
    memcpy(out->name, start, (size_t)(end - start));
    out->name[end - start] = '\0';
    char base[96] = {0};
    for (char* c = buf; c < start;) {
        if (!is_ident(*c)) {
            ++c;
            continue;
        }
        char* w = c;
        while (is_ident(*c)) ++c;
        if ((size_t)(c - w) == 5 && strncmp(w, "const", 5) == 0) continue;
        memcpy(base, w, (size_t)(c - w) < sizeof base ? (size_t)(c - w) : sizeof base - 1);
        break;
    }
    out->pointer = stars > 0;
    out->handle_kind = stars == 1 ? kind_of_type(base) : -1;
}

static void parse_exports(char* text) {
    char* p = text;
    while ((p = strstr(p, "QEL_EXPORT ")) != NULL) {
        p += strlen("QEL_EXPORT ");
        char* semi = strchr(p, ';');
        CHECK(semi != NULL);
        char* open = memchr(p, '(', (size_t)(semi - p));
        CHECK(open != NULL);
        char* close = semi;
        while (close > open && *close != ')') --close;
        char* name_end = open;
        while (name_end > p && name_end[-1] == ' ') --name_end;
        char* name_start = name_end;
        while (name_start > p && is_ident(name_start[-1])) --name_start;
        CHECK(g_n_exports < MAX_EXPORTS);
        struct Export* e = &g_exports[g_n_exports++];
        memset(e, 0, sizeof *e);
        memcpy(e->name, name_start, (size_t)(name_end - name_start));
        /* the return type */
        char ret[128] = {0};
        memcpy(ret, p, (size_t)(name_start - p) < sizeof ret ? (size_t)(name_start - p) : sizeof ret - 1);
        if (strchr(ret, '*'))
            e->ret = R_PTR;
        else if (strstr(ret, "void"))
            e->ret = R_VOID;
        else if (strstr(ret, "uint16_t"))
            e->ret = R_U16;
        else if (strstr(ret, "uint32_t"))
            e->ret = R_U32;
        else if (strstr(ret, "uint64_t") || strstr(ret, "size_t"))
            e->ret = R_U64;
        else if (strstr(ret, "int32_t"))
            e->ret = R_I32;
        else {
            fprintf(stderr, "%s: return type \"%s\" not known to this test\n", e->name, ret);
            exit(1);
        }
        /* the parameters */
        char* a = open + 1;
        while (a < close) {
            char* comma = a;
            while (comma < close && *comma != ',') ++comma;
            char* s = a;
            while (s < comma && (*s == ' ' || *s == '\n')) ++s;
            if (!(comma - s == 4 && strncmp(s, "void", 4) == 0) && comma > s) {
                CHECK(e->n_params < MAX_PARAMS);
                parse_param(s, (size_t)(comma - s), &e->params[e->n_params++]);
            }
            a = comma + 1;
        }
        p = semi;
    }
}

/* ---- What each family documents for a refused handle ---- */

static bool named(const struct Export* e, const char* name) { return strcmp(e->name, name) == 0; }
static bool prefixed(const struct Export* e, const char* prefix) {
    return strncmp(e->name, prefix, strlen(prefix)) == 0;
}

/* Kinds that an export takes in place of its declared one (not a refusal: skipped). */
static bool also_accepts(const struct Export* e, int declared, int kind) {
    /* "Either name takes either kind of adapter handle." */
    if ((declared == K_TASKS || declared == K_MEMORIES) && (kind == K_TASKS || kind == K_MEMORIES) &&
        (strstr(e->name, "_adapter_close") || strstr(e->name, "_adapter_free")))
        return true;
    return false;
}

struct Expect {
    long long code;    /* the result (R_VOID: unchecked) */
    int out_code;      /* index of an out_code parameter to check, or -1 */
    int32_t out_value; /* what it must hold */
};

static bool is_transfer_export(const struct Export* e) {
    return named(e, "qel_fetch_blob") || named(e, "qel_fetch_blob_discovered") || named(e, "qel_serve_blob_transfer") ||
           named(e, "qel_dir_manifest_read") || named(e, "qel_fetch_dir") || named(e, "qel_fetch_dir_ex") ||
           named(e, "qel_store_dir");
}

/* `closed`: the handle is a freed handle of the parameter's own kind; otherwise one of another kind. */
static struct Expect expected(const struct Export* e, int kind, bool closed) {
    struct Expect x = {0, -1, 0};
    if (e->ret == R_PTR || e->ret == R_U16 || e->ret == R_U32 || e->ret == R_U64) return x; /* NULL / 0 */
    if (e->ret == R_VOID) return x;
    if (closed) {
        /* Documented orders in which an argument check comes before the closed flag: with the zeroed
           arguments of this test, that check answers. */
        if (named(e, "qel_ingest_raw_batch")) return x; /* n = 0: 0 at once, even for a closed handle */
        if (named(e, "qel_identity_install_token") || named(e, "qel_delegate_token")) {
            x.code = QEL_ERR_TOKEN_INVALID; /* token length */
            return x;
        }
        if (named(e, "qel_identity_lookup_token") || named(e, "qel_identity_issue_token")) {
            x.code = QEL_ERR_IDENTITY_INVALID; /* subject length */
            return x;
        }
    }
    if (is_transfer_export(e)) {
        x.code = closed ? QEL_TRANSFER_CLOSED : QEL_TRANSFER_NULL_POINTER;
        return x;
    }
    switch (kind) {
        case K_REGISTRY:
            /* "-1 on failure" with out_code 99 for a NULL or closed client */
            x.code = -1;
            break;
        case K_DEDUP:
        case K_BLOB_ADAPTER:
            x.code = QEL_ERR_NULL_POINTER; /* closed and foreign alike */
            break;
        case K_BUS:
            if (closed && named(e, "qel_shutdown"))
                x.code = 0; /* a second shutdown is harmless */
            else
                x.code = closed ? QEL_ERR_HANDLE_CLOSED : QEL_ERR_NULL_POINTER;
            break;
        default: x.code = closed ? QEL_ERR_HANDLE_CLOSED : QEL_ERR_NULL_POINTER; break;
    }
    return x;
}

static int out_code_param(const struct Export* e) {
    for (int i = 0; i < e->n_params; ++i)
        if (strcmp(e->params[i].name, "out_code") == 0) return i;
    return -1;
}

/* Texts given to the `const char*` parameters: "" unless an export reads a text before its handle. */
static const char* text_argument(const struct Export* e, const struct Param* p) {
    if (prefixed(e, "qel_qeldb_open") && strcmp(p->name, "config_json") == 0) return "{\"origin_hash\":7}";
    return "";
}

/* ---- Running one case ---- */

typedef uint64_t (*AnyCall)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                            uint64_t);

#define SCRATCH_BYTES 4096
static unsigned char g_scratch[MAX_PARAMS][SCRATCH_BYTES];

/* A live handle of `kind` for a parameter not under test; references that an export takes over get
   a fresh clone each time. */
static void* companion(int kind) {
    if (kind == K_NODE_REF) return qel_zere_arc_clone(g_node_a);
    return g_live[kind];
}

/* True when the handle still answers its own kind's exports (a refused call must leave it alone). */
static bool still_live(int kind, void* h) {
    char* text = NULL;
    size_t len = 0;
    uint8_t buf[64];
    switch (kind) {
        case K_BUS: return qel_num_shards((BusHandle*)h) > 0;
        case K_ZERE: return qel_zere_entity_id((ZereHandle*)h, buf) == 0;
        case K_REDEX: {
            char* t = qel_redex_greedy_prometheus_text((RedexHandle*)h);
            if (t == NULL) return false;
            qel_free_string(t);
            return true;
        }
        case K_REDEX_FILE: {
            int32_t rc = qel_redex_file_read_range((RedexFileHandle*)h, 0, 0, &text, &len);
            if (rc == 0) qel_free_string(text);
            return rc == 0;
        }
        case K_IDENTITY: return qel_identity_entity_id((IdentityHandle*)h, buf) == 0;
        case K_DEDUP: return qel_redis_dedup_capacity((RedisDedupHandle*)h) > 0;
        case K_TASKS: {
            int32_t rc = qel_tasks_list((TasksAdapterHandle*)h, NULL, &text, &len);
            if (rc == 0) qel_free_string(text);
            return rc == 0;
        }
        case K_MEMORIES: {
            int32_t rc = qel_memories_list((MemoriesAdapterHandle*)h, NULL, &text, &len);
            if (rc == 0) qel_free_string(text);
            return rc == 0;
        }
        case K_QELDB: {
            uint8_t* bundle = NULL;
            int32_t rc = qel_qeldb_snapshot((QelDbHandle*)h, &bundle, &len);
            if (rc == 0) qel_qeldb_free_bundle(bundle, len);
            return rc == 0;
        }
        case K_WORKFLOW: {
            WorkflowStatusCounts c;
            return qel_workflow_status_counts((WorkflowHandle*)h, &c) == 0;
        }
        case K_TRIGGER: {
            uint64_t n = 0;
            return qel_trigger_armed_count((TriggerEngine*)h, &n) == 0;
        }
        case K_BLOB_ADAPTER: return qel_zere_blob_adapter_overflow_enabled((ZereBlobAdapterHandle*)h) >= 0;
        default: return true; /* no export reads these without side effects */
    }
}

struct Case {
    int export_index;
    int param;
    int kind;   /* the kind of the handle given */
    bool freed; /* a freed handle of that kind */
};

#define MAX_CASES 20000
static struct Case g_cases[MAX_CASES];
static int g_n_cases;

static void describe(const struct Case* c, char* out, size_t cap) {
    const struct Export* e = &g_exports[c->export_index];
    snprintf(out, cap, "%s(%s = %s %s)", e->name, e->params[c->param].name, c->freed ? "freed" : "live",
             kKindType[c->kind]);
}

/* Runs one case; false (with a line on stderr) when the answer is not the documented one. */
static bool run_case(const struct Case* c) {
    const struct Export* e = &g_exports[c->export_index];
    void* sym = dlsym(RTLD_DEFAULT, e->name);
    char what[256];
    describe(c, what, sizeof what);
    if (sym == NULL) {
        fprintf(stderr, "FAIL %s: not exported\n", what);
        return false;
    }
    AnyCall call;
    memcpy(&call, &sym, sizeof call);
    uint64_t args[MAX_PARAMS] = {0};
    void* given = c->freed ? g_freed[c->kind] : g_live[c->kind];
    for (int i = 0; i < e->n_params; ++i) {
        const struct Param* p = &e->params[i];
        if (i == c->param) {
            args[i] = (uint64_t)(uintptr_t)given;
        } else if (p->handle_kind >= 0) {
            args[i] = (uint64_t)(uintptr_t)companion(p->handle_kind);
        } else if (p->pointer) {
            memset(g_scratch[i], 0, SCRATCH_BYTES);
            const bool text_in = strcmp(p->name, "out") != 0 && strncmp(p->name, "out_", 4) != 0;
            if (text_in) {
                const char* t = text_argument(e, p);
                memcpy(g_scratch[i], t, strlen(t) + 1);
            }
            args[i] = (uint64_t)(uintptr_t)g_scratch[i];
        }
    }
    const int oc = out_code_param(e);
    if (oc >= 0) *(int32_t*)g_scratch[oc] = 12345;
    uint64_t raw = call(args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7], args[8], args[9]);
    long long got = 0;
    switch (e->ret) {
        case R_VOID: break;
        case R_I32: got = (int32_t)raw; break;
        case R_U16: got = (uint16_t)raw; break;
        case R_U32: got = (uint32_t)raw; break;
        case R_U64: got = (long long)raw; break;
        case R_PTR: got = raw != 0; break;
    }
    const struct Expect x = expected(e, c->kind, c->freed && c->kind == e->params[c->param].handle_kind);
    bool ok = true;
    if (e->ret != R_VOID && got != x.code) {
        fprintf(stderr, "FAIL %s: returned %lld, documented %lld\n", what, got, x.code);
        ok = false;
    }
    if (oc >= 0) {
        const int32_t code = *(int32_t*)g_scratch[oc];
        const int32_t want = e->ret == R_PTR || e->ret == R_I32 ? 99 : code;
        if (code != want) {
            fprintf(stderr, "FAIL %s: out_code %d, documented %d\n", what, code, want);
            ok = false;
        }
    }
    if (!c->freed && !still_live(c->kind, given)) {
        fprintf(stderr, "FAIL %s: the %s handle no longer works afterwards\n", what, kKindType[c->kind]);
        ok = false;
    }
    return ok;
}

/* Runs the cases from `first` in a child; reports through `fd` the index of each case before it
   starts and 'P'/'F' after it. */
static void make_world(void);

static void child_run(int first, int fd) {
    make_world();
    for (int i = first; i < g_n_cases; ++i) {
        char rec[8];
        memcpy(rec, &i, sizeof i);
        rec[4] = 'S';
        CHECK(write(fd, rec, 5) == 5);
        alarm(20);
        const bool ok = run_case(&g_cases[i]);
        alarm(0);
        rec[4] = ok ? 'P' : 'F';
        CHECK(write(fd, rec, 5) == 5);
    }
    _exit(0);
}

static int run_all_isolated(void) {
    int failures = 0;
    int next = 0;
    while (next < g_n_cases) {
        int fds[2];
        CHECK(pipe(fds) == 0);
        fflush(stderr);
        pid_t pid = fork();
        CHECK(pid >= 0);
        if (pid == 0) {
            close(fds[0]);
            child_run(next, fds[1]);
        }
        close(fds[1]);
        int started = -1;
        char rec[5];
        for (;;) {
            ssize_t n = read(fds[0], rec, 5);
            if (n == 0) break;
            if (n < 0 && errno == EINTR) continue;
            CHECK(n == 5);
            int idx;
            memcpy(&idx, rec, sizeof idx);
            if (rec[4] == 'S') {
                started = idx;
            } else {
                started = -1;
                next = idx + 1;
                if (rec[4] == 'F') ++failures;
            }
        }
        close(fds[0]);
        int status = 0;
        CHECK(waitpid(pid, &status, 0) == pid);
        if (started >= 0) {
            char what[256];
            describe(&g_cases[started], what, sizeof what);
            if (WIFSIGNALED(status))
                fprintf(stderr, "FAIL %s: %s\n", what,
                        WTERMSIG(status) == SIGALRM ? "hung" : strsignal(WTERMSIG(status)));
            else
                fprintf(stderr, "FAIL %s: the process ended (status %d)\n", what, WEXITSTATUS(status));
            ++failures;
            next = started + 1;
        } else if (next < g_n_cases && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            CHECK(!"the case runner ended between cases");
        }
    }
    return failures;
}

/* ---- The handles ---- */

/* Makes one handle of each kind; `slot` receives them. `peer` is a node connected to g_node_a. */
static void make_handles(void** slot, ZereHandle* node, uint64_t peer, uint64_t stream_id, uint64_t origin) {
    slot[K_BUS] = qel_init("{\"num_shards\": 1, \"ring_buffer_capacity\": 1024}");
    slot[K_ZERE] = node;
    StreamHandle* s = NULL;
    CHECK_EQ_INT(qel_zere_open_stream(g_node_a, peer, stream_id, NULL, &s), 0);
    slot[K_STREAM] = s;
    slot[K_NODE_REF] = qel_zere_arc_clone(g_node_a);
    slot[K_CHANNEL_CONFIGS] = qel_zere_channel_configs_arc_clone(g_node_a);
    slot[K_REGISTRY] = qel_registry_client_new(g_node_a);
    slot[K_FOLD_QUERY] = qel_fold_query_client_new(g_node_a);
    RedexHandle* r = qel_redex_new(NULL);
    slot[K_REDEX] = r;
    RedexFileHandle* f = NULL;
    CHECK_EQ_INT(qel_redex_open_file(r, "probe/file", NULL, &f), 0);
    slot[K_REDEX_FILE] = f;
    IdentityHandle* id = NULL;
    CHECK_EQ_INT(qel_identity_generate(&id), 0);
    slot[K_IDENTITY] = id;
    slot[K_DEDUP] = qel_redis_dedup_new(16);
    const uint64_t shards[2] = {11, 12};
    ShardGroup* g = NULL;
    CHECK_EQ_INT(qel_shard_group_new(shards, 2, 13, &g), 0);
    slot[K_SHARD_GROUP] = g;
    TasksAdapterHandle* t = NULL;
    CHECK_EQ_INT(qel_tasks_adapter_open(r, origin, 0, &t), 0);
    slot[K_TASKS] = t;
    MemoriesAdapterHandle* m = NULL;
    CHECK_EQ_INT(qel_memories_adapter_open(r, origin, 0, &m), 0);
    slot[K_MEMORIES] = m;
    CortexStreamHandle* tail = NULL;
    CHECK_EQ_INT(qel_redex_file_tail(f, 0, &tail), 0);
    slot[K_CORTEX_STREAM] = tail;
    QelDbHandle* db = NULL;
    char cfg[64];
    snprintf(cfg, sizeof cfg, "{\"origin_hash\":%llu}", (unsigned long long)(origin + 1));
    CHECK_EQ_INT(qel_qeldb_open(r, cfg, &db), 0);
    slot[K_QELDB] = db;
    WorkflowHandle* w = NULL;
    CHECK_EQ_INT(qel_workflow_adapter_open(r, origin + 2, 0, &w), 0);
    slot[K_WORKFLOW] = w;
    TriggerEngine* e = NULL;
    CHECK_EQ_INT(qel_trigger_engine_new(w, &e), 0);
    slot[K_TRIGGER] = e;
    slot[K_BLOB_ADAPTER] = qel_zere_blob_adapter_new(r, "handle-kinds", 0, NULL);
    for (int k = 0; k < K_COUNT; ++k) {
        if (slot[k] == NULL) fprintf(stderr, "could not make a %s\n", kKindType[k]);
        CHECK(slot[k] != NULL);
    }
}

static void free_handles(void** slot) {
    /* Dependants first, then what they stand on. */
    qel_trigger_engine_free(slot[K_TRIGGER]);
    qel_workflow_adapter_free(slot[K_WORKFLOW]);
    qel_redex_tail_free(slot[K_CORTEX_STREAM]);
    qel_qeldb_free(slot[K_QELDB]);
    qel_tasks_adapter_free(slot[K_TASKS]);
    qel_memories_adapter_free(slot[K_MEMORIES]);
    qel_zere_blob_adapter_free(slot[K_BLOB_ADAPTER]);
    qel_redex_file_free(slot[K_REDEX_FILE]);
    qel_redex_free(slot[K_REDEX]);
    qel_identity_free(slot[K_IDENTITY]);
    qel_redis_dedup_free(slot[K_DEDUP]);
    qel_shard_group_free(slot[K_SHARD_GROUP]);
    qel_registry_client_free(slot[K_REGISTRY]);
    qel_fold_query_client_free(slot[K_FOLD_QUERY]);
    qel_zere_arc_free(slot[K_NODE_REF]);
    qel_zere_channel_configs_arc_free(slot[K_CHANNEL_CONFIGS]);
    qel_zere_stream_free(slot[K_STREAM]);
    CHECK_EQ_INT(qel_shutdown(slot[K_BUS]), 0);
    qel_zere_free(slot[K_ZERE]);
}

/* The handles of the cases: made in the process that runs them, since a handle made before fork() is
   closed in the child (each child of run_all_isolated makes its own). */
static ZereHandle* g_peer_b;
static void make_world(void) {
    int port_b = 0;
    g_node_a = zt_node(NODE_JSON, NULL);
    g_peer_b = zt_node(NODE_JSON, &port_b);
    ZereHandle* c = zt_node(NODE_JSON, NULL);
    zt_link(g_node_a, g_peer_b, port_b);
    make_handles(g_live, g_node_a, qel_zere_node_id(g_peer_b), 1, 100);
    make_handles(g_freed, c, qel_zere_node_id(g_peer_b), 2, 200);
    free_handles(g_freed);
}

int main(void) {
    signal(SIGPIPE, SIG_IGN);
    /* The header of the tree this file is in: tests/c/ -> include/qel.h. __FILE__ may be relative
       to the build folder, so it is tried from each folder above the program as well. */
    char suffix[1024];
    snprintf(suffix, sizeof suffix, "%s", __FILE__);
    char* cut = strstr(suffix, "tests/c/");
    CHECK(cut != NULL);
    snprintf(cut, sizeof suffix - (size_t)(cut - suffix), "include/qel.h");
    char* header = suffix[0] == '/' ? read_file(suffix) : NULL;
    char dir[1024];
    const ssize_t n = readlink("/proc/self/exe", dir, sizeof dir - 1);
    CHECK(n > 0);
    dir[n] = '\0';
    char path[2100];
    while (header == NULL) {
        char* slash = strrchr(dir, '/');
        if (slash == NULL || slash == dir) break;
        *slash = '\0';
        snprintf(path, sizeof path, "%s/%s", dir, suffix);
        header = read_file(path);
    }
    if (header == NULL) {
        fprintf(stderr, "cannot find include/qel.h from %s\n", __FILE__);
        return 1;
    }
    strip_comments(header);
    check_opaque_types(header);
    parse_exports(header);
    free(header);
    CHECK(g_n_exports > 200);

    int handle_exports = 0;
    for (int i = 0; i < g_n_exports; ++i) {
        const struct Export* e = &g_exports[i];
        bool any = false;
        for (int p = 0; p < e->n_params; ++p) {
            const int declared = e->params[p].handle_kind;
            if (declared < 0) continue;
            any = true;
            for (int k = 0; k < K_COUNT; ++k) {
                for (int freed = 0; freed < 2; ++freed) {
                    if (k == declared && !freed) continue;
                    if (also_accepts(e, declared, k)) continue;
                    CHECK(g_n_cases < MAX_CASES);
                    g_cases[g_n_cases++] = (struct Case){i, p, k, freed != 0};
                }
            }
        }
        handle_exports += any;
    }
    fprintf(stderr, "%d exports, %d take a handle, %d cases\n", g_n_exports, handle_exports, g_n_cases);
    CHECK(handle_exports > 150);

    const int failures = run_all_isolated();
    fprintf(stderr, "%d of %d cases failed\n", failures, g_n_cases);
    CHECK_EQ_INT(failures, 0);

    /* The handles work in this process too, and end normally. */
    make_world();
    for (int k = 0; k < K_COUNT; ++k) CHECK(still_live(k, g_live[k]));
    qel_zere_free(g_peer_b);
    free_handles(g_live);
    puts("handle kinds: ok");
    return 0;
}
