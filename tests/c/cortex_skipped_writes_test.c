/* Write tokens of writes the fold stepped over never answer "applied", however many there were: the
   adapter remembers a bounded number of stepped-over ranges, and a token it can no longer vouch for
   answers "not applied" (1) rather than 0. */
#include <stdint.h>
#include <stdio.h>

#include "check.h"
#include "cortex_support.h"

#define SKIPPED 2000

static const uint64_t kOrigin = 0x5C1D;

int main(void) {
    RedexHandle* redex = qel_redex_new(NULL);
    CHECK(redex != NULL);
    TasksAdapterHandle* t = NULL;
    CHECK_EQ_INT(qel_tasks_adapter_open(redex, kOrigin, 0, &t), 0);
    /* The model's own channel, written past the model: records the fold refuses. */
    RedexFileHandle* channel = NULL;
    CHECK_EQ_INT(qel_redex_open_file(redex, "cortex/tasks", NULL, &channel), 0);

    static uint64_t skipped[SKIPPED];
    static uint64_t applied[SKIPPED];
    for (int i = 0; i < SKIPPED; ++i) {
        /* a good write between two refused ones, so that no two refused ones are neighbours */
        CHECK_EQ_INT(qel_redex_file_append(channel, (const uint8_t*)"abc", 3, &skipped[i]), 0);
        CHECK_EQ_INT(qel_tasks_create(t, (uint64_t)i + 1, "x", 1, &applied[i]), 0);
    }
    CHECK_EQ_INT(qel_tasks_wait_for_seq(t, applied[SKIPPED - 1], 30000), 0);

    int answered_applied = 0;
    for (int i = 0; i < SKIPPED; ++i) {
        const int32_t now = qel_tasks_wait_for_token(t, kOrigin, skipped[i], 0);
        const int32_t timed = qel_tasks_wait_for_token(t, kOrigin, skipped[i], 20);
        CHECK(now == 0 || now == QEL_CORTEX_TIMED_OUT);
        CHECK(timed == 0 || timed == QEL_CORTEX_TIMED_OUT);
        answered_applied += (now == 0) + (timed == 0);
    }
    fprintf(stderr, "%d of %d waits on stepped-over writes answered applied\n", answered_applied, 2 * SKIPPED);
    CHECK_EQ_INT(answered_applied, 0);
    /* The newest good write is still answered exactly. */
    CHECK_EQ_INT(qel_tasks_wait_for_token(t, kOrigin, applied[SKIPPED - 1], 0), 0);

    qel_redex_file_free(channel);
    qel_tasks_adapter_free(t);
    qel_redex_free(redex);
    puts("cortex skipped writes: ok");
    return 0;
}
