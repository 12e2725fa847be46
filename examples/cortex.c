/* Cortex in C: the tasks and memories models over one RedEX manager, with a watch on the tasks.
 *
 * Each write appends one event and returns its log sequence; a list sees the write once the fold has
 * applied it (qel_tasks_wait_for_seq). A watch delivers the filtered list again after each change.
 *
 *     cc -std=c11 cortex.c $(pkg-config --cflags --libs qel) -o cortex && ./cortex */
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

#define ORIGIN 0x51 /* the writer's origin hash: its chain within the channel */

int main(void) {
    RedexHandle* redex = qel_redex_new(NULL); /* in memory; a folder and persistent=1 keep the models */
    TasksAdapterHandle* tasks = NULL;
    MemoriesAdapterHandle* memories = NULL;
    TRY(qel_tasks_adapter_open(redex, ORIGIN, 0, &tasks));
    TRY(qel_memories_adapter_open(redex, ORIGIN, 0, &memories));

    char* json = NULL;
    size_t len = 0;
    CortexStreamHandle* watch = NULL;
    TRY(qel_tasks_snapshot_and_watch(tasks, "{\"status\": \"pending\"}", &json, &len, &watch));
    printf("pending at the start: %s\n", json);
    qel_free_string(json);

    uint64_t seq = 0;
    TRY(qel_tasks_create(tasks, 1, "write the report", 1, &seq));
    TRY(qel_tasks_create(tasks, 2, "book the train", 2, &seq));
    TRY(qel_tasks_complete(tasks, 1, 3, &seq));
    TRY(qel_tasks_wait_for_seq(tasks, seq, 5000));
    TRY(qel_tasks_list(tasks, "{\"order_by\": \"id_asc\"}", &json, &len));
    printf("all tasks: %s\n", json);
    qel_free_string(json);
    /* The watch skips to the newest list: read until it shows the last write. */
    for (int found = 0; !found;) {
        TRY(qel_tasks_watch_next(watch, 5000, &json, &len));
        found = strstr(json, "write the report") == NULL;
        if (found) printf("pending after the writes: %s\n", json);
        qel_free_string(json);
    }
    qel_tasks_watch_free(watch);

    TRY(qel_memories_store(memories,
                           "{\"id\":1,\"content\":\"the train leaves at 9:12\",\"tags\":[\"travel\"],"
                           "\"source\":\"calendar\",\"now_ns\":4}",
                           &seq));
    TRY(qel_memories_store(memories,
                           "{\"id\":2,\"content\":\"the report is due on Friday\",\"tags\":[\"work\"],"
                           "\"source\":\"mail\",\"now_ns\":5}",
                           &seq));
    TRY(qel_memories_wait_for_seq(memories, seq, 5000));
    TRY(qel_memories_list(memories, "{\"tag\": \"travel\"}", &json, &len));
    printf("memories tagged travel: %s\n", json);
    qel_free_string(json);

    TRY(qel_tasks_adapter_close(tasks));
    TRY(qel_memories_adapter_close(memories));
    qel_tasks_adapter_free(tasks);
    qel_memories_adapter_free(memories);
    qel_redex_free(redex);
    return 0;
}
