/* Workflows and triggers in C: a build task whose completion starts a deploy task, and a clock trigger.
 *
 * The workflow store keeps each task's status, step and attempts in the RedEX channel
 * "cortex/workflow"; the trigger engine answers which actions are due when told that a task changed
 * or that the clock moved, and the caller carries them out (kind 0 submit, 1 start).
 *
 *     cc -std=c11 workflow.c $(pkg-config --cflags --libs qel) -o workflow && ./workflow */
#define _POSIX_C_SOURCE 200809L
#include <qel.h>

#include <stdio.h>
#include <stdlib.h>

#define TRY(call)                                                                            \
    do {                                                                                     \
        const int32_t rc_ = (call);                                                          \
        if (rc_ != 0) {                                                                      \
            fprintf(stderr, "%s:%d: %s returned %d\n", __FILE__, __LINE__, #call, (int)rc_); \
            exit(1);                                                                         \
        }                                                                                    \
    } while (0)

enum { BUILD = 1, DEPLOY = 2, REPORT = 3, SUBMIT = 0, START = 1 };
static const char* const kStatus[] = {"submitted", "running", "waiting", "blocked", "done", "failed"};

static WorkflowHandle* wf;

/* Checks a write's status, then waits until the store has applied it (the sequence is read here,
   after the write filled it in). */
static void applied(int32_t rc, const uint64_t* seq) {
    TRY(rc);
    TRY(qel_workflow_wait_for_seq(wf, *seq, 5000));
}

/* Carries out the fired actions the engine handed back. */
static void act(const int32_t* kinds, const uint64_t* ids, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        uint64_t seq = 0;
        printf("  trigger fired: %s task %llu\n", kinds[i] == SUBMIT ? "submit" : "start", (unsigned long long)ids[i]);
        applied(kinds[i] == SUBMIT ? qel_workflow_submit(wf, ids[i], &seq) : qel_workflow_start(wf, ids[i], &seq),
                &seq);
    }
}

int main(void) {
    RedexHandle* redex = qel_redex_new(NULL);
    TriggerEngine* triggers = NULL;
    uint64_t seq = 0, armed = 0;
    int32_t kinds[8];
    uint64_t ids[8];
    size_t count = 0;
    TRY(qel_workflow_adapter_open(redex, 0x77, 0, &wf));
    TRY(qel_trigger_engine_new(wf, &triggers));

    applied(qel_workflow_submit(wf, BUILD, &seq), &seq);
    TRY(qel_trigger_arm_after_task(triggers, BUILD, SUBMIT, DEPLOY));                 /* BUILD done: submit DEPLOY */
    TRY(qel_trigger_arm_if_result(triggers, BUILD, "tests", "green", START, DEPLOY)); /* and start it */
    TRY(qel_trigger_arm_at_tick(triggers, 100, SUBMIT, REPORT));                      /* tick 100: submit REPORT */
    TRY(qel_trigger_armed_count(triggers, &armed));
    printf("%llu triggers armed\n", (unsigned long long)armed);

    applied(qel_workflow_start(wf, BUILD, &seq), &seq);
    applied(qel_workflow_advance(wf, BUILD, &seq), &seq);
    TRY(qel_trigger_record_result(triggers, BUILD, "tests", "green"));
    applied(qel_workflow_complete(wf, BUILD, &seq), &seq);
    printf("build done; telling the engine:\n");
    TRY(qel_trigger_on_task_change(triggers, BUILD, 0, kinds, ids, 8, &count));
    act(kinds, ids, count);
    printf("the clock reaches tick 100:\n");
    TRY(qel_trigger_on_tick(triggers, 100, kinds, ids, 8, &count));
    act(kinds, ids, count);

    for (uint64_t task = BUILD; task <= REPORT; ++task) {
        int32_t found = 0, status = 0;
        uint32_t step = 0, attempts = 0;
        TRY(qel_workflow_get(wf, task, &found, &step, &status, &attempts));
        printf("task %llu: %s, step %u, attempts %u\n", (unsigned long long)task, found ? kStatus[status] : "absent",
               step, attempts);
    }
    WorkflowStatusCounts c;
    TRY(qel_workflow_status_counts(wf, &c));
    TRY(qel_trigger_armed_count(triggers, &armed));
    printf("counts: submitted %llu, running %llu, done %llu; %llu armed\n", (unsigned long long)c.submitted,
           (unsigned long long)c.running, (unsigned long long)c.done, (unsigned long long)armed);
    qel_trigger_engine_free(triggers);
    qel_workflow_adapter_free(wf);
    qel_redex_free(redex);
    return 0;
}
