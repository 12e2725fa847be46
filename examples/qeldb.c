/* QelDb in C: the tasks and memories models of one origin opened together in a folder, a snapshot,
 * and a reopen of the same folder in the same process after close (a closed database holds no lock).
 *
 *     cc -std=c11 qeldb.c $(pkg-config --cflags --libs qel) -o qeldb && ./qeldb [folder] */
#define _POSIX_C_SOURCE 200809L
#include <qel.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define TRY(call)                                                                            \
    do {                                                                                     \
        const int32_t rc_ = (call);                                                          \
        if (rc_ != 0) {                                                                      \
            fprintf(stderr, "%s:%d: %s returned %d\n", __FILE__, __LINE__, #call, (int)rc_); \
            exit(1);                                                                         \
        }                                                                                    \
    } while (0)

#define CONFIG "{\"origin_hash\": 66, \"persistent\": true, \"with_tasks\": true, \"with_memories\": true}"

/* A new folder under $TMPDIR (else /tmp), named after the example. */
static char* make_temp_dir(char* buf, size_t cap, const char* name) {
    const char* base = getenv("TMPDIR");
    snprintf(buf, cap, "%s/%s-XXXXXX", base != NULL && *base != '\0' ? base : "/tmp", name);
    return mkdtemp(buf);
}

static void print_tasks(const char* what, QelDbHandle* db) {
    TasksAdapterHandle* tasks = NULL;
    char* json = NULL;
    size_t len = 0;
    TRY(qel_qeldb_tasks(db, &tasks));
    TRY(qel_tasks_list(tasks, "{\"order_by\": \"id_asc\"}", &json, &len));
    printf("%s: %s\n", what, json);
    qel_free_string(json);
    qel_tasks_adapter_free(tasks);
}

int main(int argc, char** argv) {
    char made[256];
    const char* folder = argc > 1 ? argv[1] : make_temp_dir(made, sizeof made, "qel-db");
    if (folder == NULL) return 1;

    RedexHandle* redex = qel_redex_new(folder);
    QelDbHandle* db = NULL;
    TRY(qel_qeldb_open(redex, CONFIG, &db));
    TasksAdapterHandle* tasks = NULL;
    MemoriesAdapterHandle* memories = NULL;
    TRY(qel_qeldb_tasks(db, &tasks));
    TRY(qel_qeldb_memories(db, &memories));
    uint64_t seq = 0;
    TRY(qel_tasks_create(tasks, 1, "water the plants", 1, &seq));
    TRY(qel_tasks_create(tasks, 2, "call the plumber", 2, &seq));
    TRY(qel_tasks_wait_for_seq(tasks, seq, 5000));
    TRY(qel_memories_store(memories,
                           "{\"id\":1,\"content\":\"the plumber is called Ada\",\"tags\":[\"home\"],"
                           "\"source\":\"notes\",\"now_ns\":3}",
                           &seq));
    TRY(qel_memories_wait_for_seq(memories, seq, 5000));

    uint8_t* bundle = NULL;
    size_t bundle_len = 0;
    TRY(qel_qeldb_snapshot(db, &bundle, &bundle_len));
    TRY(qel_qeldb_close(db)); /* closes both models and their files: the folder is free at once */
    printf("wrote 2 tasks and 1 memory under %s; snapshot of %zu bytes\n", folder, bundle_len);

    /* The same folder, the same process, while the closed handles are still held. */
    RedexHandle* again = qel_redex_new(folder);
    QelDbHandle* reopened = NULL;
    TRY(qel_qeldb_open(again, CONFIG, &reopened));
    print_tasks("reopened", reopened);
    TRY(qel_qeldb_close(reopened));
    qel_qeldb_free(reopened);
    qel_redex_free(again);
    qel_tasks_adapter_free(tasks);
    qel_memories_adapter_free(memories);
    qel_qeldb_free(db);
    qel_redex_free(redex);

    RedexHandle* memory = qel_redex_new(NULL);
    TRY(qel_qeldb_open_from_snapshot(memory, "{\"origin_hash\": 66, \"with_tasks\": true}", bundle, bundle_len, &db));
    print_tasks("from the snapshot", db);
    TRY(qel_qeldb_close(db));
    qel_qeldb_free(db);
    qel_qeldb_free_bundle(bundle, bundle_len);
    qel_redex_free(memory);
    return 0;
}
