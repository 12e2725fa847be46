/* fork() with live handles, as a foreign caller would do it: handles of each family are made and used,
   the process forks, and in the child every export given a handle of the parent answers at once with
   its family's closed code (its threads exist only in the parent; before, the waiting exports never
   returned there), every free returns at once, and handles made in the child work, since the
   families' process-wide runtimes start afresh. The parent's handles keep working after the fork.
   The child runs under an alarm and the parent waits for it with a bound. */
#define _GNU_SOURCE
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "check.h"
#include "zere_support.h"

#define NODE_JSON "{\"bind_addr\":\"127.0.0.1:%d\",\"psk_hex\":\"" ZT_PSK "\",\"heartbeat_ms\":200}"

struct Family {
    BusHandle* bus;
    ZereHandle* zere;
    RedexHandle* redex;
    RedexFileHandle* file;
    TasksAdapterHandle* tasks;
    IdentityHandle* identity;
    RedisDedupHandle* dedup;
};

static struct Family make_and_use(const char* file_name) {
    struct Family f;
    memset(&f, 0, sizeof f);
    f.bus = small_bus();
    CHECK_EQ_INT(ingest_raw_text(f.bus, "{\"a\": 1}"), 0);
    CHECK_EQ_INT(qel_flush(f.bus), 0);
    f.zere = zt_node(NODE_JSON, NULL);
    CHECK(qel_zere_node_id(f.zere) != 0);
    CHECK_EQ_INT(qel_zere_start(f.zere), 0);
    f.redex = qel_redex_new(NULL);
    CHECK(f.redex != NULL);
    CHECK_EQ_INT(qel_redex_open_file(f.redex, file_name, NULL, &f.file), 0);
    uint64_t seq = 9;
    CHECK_EQ_INT(qel_redex_file_append(f.file, (const uint8_t*)"x", 1, &seq), 0);
    CHECK_EQ_INT(seq, 0);
    CHECK_EQ_INT(qel_tasks_adapter_open(f.redex, 7, 0, &f.tasks), 0);
    CHECK_EQ_INT(qel_tasks_create(f.tasks, 1, "one", 1, &seq), 0);
    CHECK_EQ_INT(qel_tasks_wait_for_seq(f.tasks, seq, 5000), 0);
    CHECK_EQ_INT(qel_identity_generate(&f.identity), 0);
    f.dedup = qel_redis_dedup_new(16);
    CHECK(f.dedup != NULL);
    CHECK_EQ_INT(qel_redis_dedup_is_duplicate(f.dedup, "1-0"), 0);
    return f;
}

static void free_all(struct Family* f) {
    qel_redis_dedup_free(f->dedup);
    qel_identity_free(f->identity);
    qel_tasks_adapter_free(f->tasks);
    qel_redex_file_free(f->file);
    qel_redex_free(f->redex);
    qel_zere_free(f->zere);
    CHECK_EQ_INT(qel_shutdown(f->bus), 0);
}

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

/* Each export on a handle of the parent, with the code it must answer in the child at once. */
static void refused_in_child(struct Family* p) {
    uint64_t seq = 9;
    uint8_t id[32];
    char* text = NULL;
    size_t len = 0;
    const double start = now_ms();
    CHECK_EQ_INT(ingest_raw_text(p->bus, "{\"b\": 2}"), QEL_ERR_HANDLE_CLOSED);
    CHECK_EQ_INT(qel_flush(p->bus), QEL_ERR_HANDLE_CLOSED);
    CHECK_EQ_INT(qel_num_shards(p->bus), 0);
    CHECK_EQ_INT(qel_zere_start(p->zere), QEL_ERR_HANDLE_CLOSED);
    CHECK_EQ_INT(qel_zere_node_id(p->zere), 0);
    CHECK_EQ_INT(qel_zere_connect(p->zere, "127.0.0.1:9", ZT_PSK, 5), QEL_ERR_HANDLE_CLOSED);
    CHECK_EQ_INT(qel_redex_file_append(p->file, (const uint8_t*)"y", 1, &seq), QEL_ERR_HANDLE_CLOSED);
    CHECK_EQ_INT(qel_redex_file_len(p->file), 0);
    RedexFileHandle* other = NULL;
    CHECK_EQ_INT(qel_redex_open_file(p->redex, "fork/other", NULL, &other), QEL_ERR_HANDLE_CLOSED);
    CHECK_EQ_INT(qel_tasks_wait_for_seq(p->tasks, 0, 0), QEL_CORTEX_HANDLE_CLOSED);
    CHECK_EQ_INT(qel_tasks_wait_for_token(p->tasks, 7, 0, 1000), QEL_CORTEX_HANDLE_CLOSED);
    CHECK_EQ_INT(qel_tasks_create(p->tasks, 2, "two", 2, &seq), QEL_CORTEX_HANDLE_CLOSED);
    CHECK_EQ_INT(qel_tasks_list(p->tasks, NULL, &text, &len), QEL_CORTEX_HANDLE_CLOSED);
    CHECK_EQ_INT(qel_identity_entity_id(p->identity, id), QEL_ERR_HANDLE_CLOSED);
    CHECK_EQ_INT(qel_redis_dedup_is_duplicate(p->dedup, "1-0"), QEL_ERR_NULL_POINTER);
    CHECK_EQ_INT(seq, 9);
    /* Every free returns at once and touches nothing of the parent's. */
    CHECK_EQ_INT(qel_shutdown(p->bus), 0);
    qel_zere_free(p->zere);
    qel_tasks_adapter_free(p->tasks);
    qel_redex_file_free(p->file);
    qel_redex_free(p->redex);
    qel_identity_free(p->identity);
    qel_redis_dedup_free(p->dedup);
    const double took = now_ms() - start;
    if (took > 2000) {
        fprintf(stderr, "the parent's handles took %.0f ms in the child\n", took);
        exit(1);
    }
}

int main(void) {
    struct Family parent = make_and_use("fork/parent");
    fflush(NULL);
    const pid_t pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        alarm(60);
        refused_in_child(&parent);
        struct Family mine = make_and_use("fork/child");
        free_all(&mine);
        printf("child: ok\n");
        fflush(stdout);
        _exit(0);
    }
    /* The parent goes on with its own handles while the child runs. */
    uint64_t seq = 0;
    CHECK_EQ_INT(qel_redex_file_append(parent.file, (const uint8_t*)"z", 1, &seq), 0);
    CHECK_EQ_INT(seq, 1);
    CHECK_EQ_INT(ingest_raw_text(parent.bus, "{\"c\": 3}"), 0);
    const double deadline = now_ms() + 90000;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        CHECK(done >= 0);
        if (done == pid) break;
        if (now_ms() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            fprintf(stderr, "the child hung\n");
            return 1;
        }
        zt_sleep_ms(10);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "the child ended with status %d (signal %d)\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        return 1;
    }
    CHECK_EQ_INT(qel_tasks_create(parent.tasks, 3, "three", 3, &seq), 0);
    CHECK_EQ_INT(qel_tasks_wait_for_seq(parent.tasks, seq, 5000), 0);
    free_all(&parent);
    printf("fork handles: ok\n");
    return 0;
}
