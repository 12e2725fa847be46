/* RedEX in C: an append-only event log in a folder, read back by a live tail and after a reopen.
 *
 * A tail sees the entries already in the file first, then each new append; closing the file ends it.
 * A new manager over the same folder replays what was written.
 *
 *     cc -std=c11 redex_tail.c $(pkg-config --cflags --libs qel) -o redex_tail && ./redex_tail [folder] */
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

/* A new folder under $TMPDIR (else /tmp), named after the example. */
static char* make_temp_dir(char* buf, size_t cap, const char* name) {
    const char* base = getenv("TMPDIR");
    snprintf(buf, cap, "%s/%s-XXXXXX", base != NULL && *base != '\0' ? base : "/tmp", name);
    return mkdtemp(buf);
}

static void append(RedexFileHandle* file, const char* text) {
    uint64_t seq = 0;
    TRY(qel_redex_file_append(file, (const uint8_t*)text, strlen(text), &seq));
    printf("appended seq %llu: %s\n", (unsigned long long)seq, text);
}

int main(int argc, char** argv) {
    char made[256];
    const char* folder = argc > 1 ? argv[1] : make_temp_dir(made, sizeof made, "qel-redex");
    if (folder == NULL) return 1;
    const char* config = "{\"persistent\": true, \"fsync_every_n\": 1}";

    RedexHandle* redex = qel_redex_new(folder);
    RedexFileHandle* file = NULL;
    TRY(qel_redex_open_file(redex, "demo/orders", config, &file));
    append(file, "order 1: two apples");

    CortexStreamHandle* tail = NULL;
    TRY(qel_redex_file_tail(file, 0, &tail)); /* from seq 0: what the file holds, then live appends */
    append(file, "order 2: a pear");
    append(file, "order 3: five plums");
    TRY(qel_redex_file_close(file)); /* the tail delivers what it holds, then reports its end (2) */
    for (;;) {
        char* row = NULL;
        size_t len = 0;
        const int32_t rc = qel_redex_tail_next(tail, 5000, &row, &len);
        if (rc == QEL_CORTEX_ENDED) break;
        TRY(rc);
        printf("the tail saw %s\n", row); /* {"seq":0,"payload_hex":"...","checksum":...,"is_inline":...} */
        qel_free_string(row);
    }
    qel_redex_tail_free(tail);
    qel_redex_file_free(file);
    qel_redex_free(redex);

    RedexHandle* again = qel_redex_new(folder);
    TRY(qel_redex_open_file(again, "demo/orders", config, &file));
    printf("reopened %s: %llu entries\n", folder, (unsigned long long)qel_redex_file_len(file));
    TRY(qel_redex_file_close(file));
    qel_redex_file_free(file);
    qel_redex_free(again);
    return 0;
}
