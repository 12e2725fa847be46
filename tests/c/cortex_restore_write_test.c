/* A database reopened from a snapshot in a fresh process (an in-memory manager: its channels start
   empty) takes new writes into the restored state: a write after the restore is waited for and then
   listed beside the snapshot's tasks. The restore runs in a second run of this program, so nothing of
   the first process is around. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "cortex_support.h"

#define DB_CONFIG "{\"origin_hash\":4242,\"with_tasks\":true,\"with_memories\":true}"

static void list_ids(TasksAdapterHandle* t, char* out, size_t cap) {
    char* json = NULL;
    size_t len = 0;
    CHECK_EQ_INT(qel_tasks_list(t, "{\"order_by\":\"id_asc\"}", &json, &len), 0);
    ids_of(json, out, cap);
    qel_free_string(json);
}

/* The first process: tasks 1, 2, 3 and 5 (4 deleted), then the bundle into `path`. */
static void make_bundle(const char* path) {
    RedexHandle* redex = qel_redex_new(NULL);
    QelDbHandle* db = NULL;
    CHECK_EQ_INT(qel_qeldb_open(redex, DB_CONFIG, &db), 0);
    TasksAdapterHandle* t = NULL;
    CHECK_EQ_INT(qel_qeldb_tasks(db, &t), 0);
    uint64_t seq = 0;
    for (uint64_t id = 1; id <= 5; ++id) CHECK_EQ_INT(qel_tasks_create(t, id, "task", id, &seq), 0);
    CHECK_EQ_INT(qel_tasks_delete(t, 4, &seq), 0);
    CHECK_EQ_INT(qel_tasks_wait_for_seq(t, seq, 10000), 0);
    uint8_t* bundle = NULL;
    size_t len = 0;
    CHECK_EQ_INT(qel_qeldb_snapshot(db, &bundle, &len), 0);
    FILE* f = fopen(path, "wb");
    CHECK(f != NULL);
    CHECK(fwrite(bundle, 1, len, f) == len);
    fclose(f);
    qel_qeldb_free_bundle(bundle, len);
    qel_tasks_adapter_free(t);
    qel_qeldb_free(db);
    qel_redex_free(redex);
}

/* The second process: restore, write task 6 (twice over: a create and a rename), wait, read back. */
static int restore_and_write(const char* path) {
    FILE* f = fopen(path, "rb");
    CHECK(f != NULL);
    uint8_t bundle[4096];
    const size_t len = fread(bundle, 1, sizeof bundle, f);
    fclose(f);
    CHECK(len > 0 && len < sizeof bundle);
    RedexHandle* redex = qel_redex_new(NULL);
    QelDbHandle* db = NULL;
    CHECK_EQ_INT(qel_qeldb_open_from_snapshot(redex, DB_CONFIG, bundle, len, &db), 0);
    TasksAdapterHandle* t = NULL;
    CHECK_EQ_INT(qel_qeldb_tasks(db, &t), 0);
    char ids[128];
    list_ids(t, ids, sizeof ids);
    CHECK_EQ_STR(ids, "1,2,3,5");
    uint64_t seq = 0;
    CHECK_EQ_INT(qel_tasks_create(t, 6, "zeta", 6, &seq), 0);
    CHECK_EQ_INT(qel_tasks_wait_for_seq(t, seq, 10000), 0);
    CHECK_EQ_INT(qel_tasks_wait_for_token(t, 4242, seq, 10000), 0);
    list_ids(t, ids, sizeof ids);
    CHECK_EQ_STR(ids, "1,2,3,5,6");
    CHECK_EQ_INT(qel_tasks_rename(t, 1, "alpha", 7, &seq), 0);
    CHECK_EQ_INT(qel_tasks_wait_for_seq(t, seq, 10000), 0);
    char* json = NULL;
    size_t jlen = 0;
    CHECK_EQ_INT(qel_tasks_list(t, "{\"title_contains\":\"alpha\"}", &json, &jlen), 0);
    ids_of(json, ids, sizeof ids);
    qel_free_string(json);
    CHECK_EQ_STR(ids, "1");

    /* A second snapshot carries the new write on to the next restore. */
    uint8_t* again = NULL;
    size_t again_len = 0;
    CHECK_EQ_INT(qel_qeldb_snapshot(db, &again, &again_len), 0);
    RedexHandle* redex2 = qel_redex_new(NULL);
    QelDbHandle* db2 = NULL;
    CHECK_EQ_INT(qel_qeldb_open_from_snapshot(redex2, DB_CONFIG, again, again_len, &db2), 0);
    TasksAdapterHandle* t2 = NULL;
    CHECK_EQ_INT(qel_qeldb_tasks(db2, &t2), 0);
    list_ids(t2, ids, sizeof ids);
    CHECK_EQ_STR(ids, "1,2,3,5,6");
    qel_qeldb_free_bundle(again, again_len);
    qel_tasks_adapter_free(t2);
    qel_qeldb_free(db2);
    qel_redex_free(redex2);

    qel_tasks_adapter_free(t);
    qel_qeldb_free(db);
    qel_redex_free(redex);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "restore") == 0) return restore_and_write(argv[2]);
    char path[] = "/tmp/qel_restore_write_XXXXXX";
    const int fd = mkstemp(path);
    CHECK(fd >= 0);
    close(fd);
    make_bundle(path);
    fflush(NULL);
    const pid_t pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        execl("/proc/self/exe", argv[0], "restore", path, (char*)NULL);
        _exit(127);
    }
    int status = 0;
    CHECK(waitpid(pid, &status, 0) == pid);
    unlink(path);
    CHECK(WIFEXITED(status));
    CHECK_EQ_INT(WEXITSTATUS(status), 0);
    puts("cortex restore then write: ok");
    return 0;
}
