/* The workflow store and the trigger engine through the C interface: lifecycles, lineage, joins,
   snapshots and their decoder, the sequence wait, and trigger firing, each with its error codes. */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "check.h"
#include "cortex_support.h"

typedef struct {
    int32_t found;
    uint32_t step;
    int32_t status;
    uint32_t attempts;
} TaskView;

static TaskView get(WorkflowHandle* w, uint64_t id) {
    TaskView v = {-1, 77, -1, 77};
    CHECK_EQ_INT(qel_workflow_get(w, id, &v.found, &v.step, &v.status, &v.attempts), 0);
    return v;
}

static uint64_t op(int32_t (*f)(WorkflowHandle*, uint64_t, uint64_t*), WorkflowHandle* w, uint64_t id) {
    uint64_t seq = UINT64_MAX;
    CHECK_EQ_INT(f(w, id, &seq), 0);
    CHECK(seq != UINT64_MAX);
    return seq;
}

static void settle(WorkflowHandle* w, uint64_t seq) { CHECK_EQ_INT(qel_workflow_wait_for_seq(w, seq, 0), 0); }

static void test_lifecycle(WorkflowHandle* w) {
    TaskView v = get(w, 1);
    CHECK(v.found == 0 && v.step == 77 && v.status == -1 && v.attempts == 77);
    settle(w, op(qel_workflow_submit, w, 1));
    v = get(w, 1);
    CHECK(v.found == 1 && v.step == 0 && v.status == QEL_WORKFLOW_SUBMITTED && v.attempts == 0);

    /* A table of transitions applied to fresh tasks: the final step, status and attempts. */
    static const struct {
        const char* ops; /* s submit, r start, w wait, b block, c complete, f fail, a advance, t retry */
        uint32_t step;
        int32_t status;
        uint32_t attempts;
    } cases[] = {
        {"sr", 0, QEL_WORKFLOW_RUNNING, 0},      {"sw", 0, QEL_WORKFLOW_WAITING, 0},
        {"sb", 0, QEL_WORKFLOW_BLOCKED, 0},      {"scf", 0, QEL_WORKFLOW_DONE, 0},
        {"sfc", 0, QEL_WORKFLOW_FAILED, 0},      {"sft", 0, QEL_WORKFLOW_RUNNING, 1},
        {"sct", 0, QEL_WORKFLOW_DONE, 0},        {"stttaa", 2, QEL_WORKFLOW_RUNNING, 0},
        {"sttcs", 0, QEL_WORKFLOW_SUBMITTED, 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        uint64_t id = 100 + i, seq = 0;
        for (const char* p = cases[i].ops; *p; ++p) {
            int32_t (*f)(WorkflowHandle*, uint64_t, uint64_t*) = NULL;
            switch (*p) {
                case 's': f = qel_workflow_submit; break;
                case 'r': f = qel_workflow_start; break;
                case 'w': f = qel_workflow_wait; break;
                case 'b': f = qel_workflow_block; break;
                case 'c': f = qel_workflow_complete; break;
                case 'f': f = qel_workflow_fail; break;
                case 'a': f = qel_workflow_advance; break;
                case 't': f = qel_workflow_retry; break;
            }
            uint64_t next = op(f, w, id);
            CHECK(next > seq);
            seq = next;
        }
        settle(w, seq);
        v = get(w, id);
        if (v.step != cases[i].step || v.status != cases[i].status || v.attempts != cases[i].attempts)
            fprintf(stderr, "ops %s: step %u status %d attempts %u\n", cases[i].ops, v.step, v.status, v.attempts);
        CHECK(v.found == 1 && v.step == cases[i].step && v.status == cases[i].status &&
              v.attempts == cases[i].attempts);
    }
    /* Setters on an unknown id append and change nothing. */
    settle(w, op(qel_workflow_start, w, 999));
    CHECK_EQ_INT(get(w, 999).found, 0);

    /* Cancellation: marks any id; a submit clears it. */
    int32_t flag = -1;
    settle(w, op(qel_workflow_request_cancel, w, 555));
    CHECK_EQ_INT(qel_workflow_is_cancel_requested(w, 555, &flag), 0);
    CHECK_EQ_INT(flag, 1);
    settle(w, op(qel_workflow_submit, w, 555));
    CHECK_EQ_INT(qel_workflow_is_cancel_requested(w, 555, &flag), 0);
    CHECK_EQ_INT(flag, 0);

    WorkflowStatusCounts counts;
    memset(&counts, 0xFF, sizeof counts);
    CHECK_EQ_INT(qel_workflow_status_counts(w, &counts), 0);
    CHECK_EQ_INT(counts.submitted, 3); /* 1, 108, 555 */
    CHECK_EQ_INT(counts.running, 3);
    CHECK_EQ_INT(counts.waiting, 1);
    CHECK_EQ_INT(counts.blocked, 1);
    CHECK_EQ_INT(counts.done, 2);
    CHECK_EQ_INT(counts.failed, 1);

    uint64_t seq = 0;
    CHECK_EQ_INT(qel_workflow_submit(w, 1, NULL), -1);
    CHECK_EQ_INT(qel_workflow_submit(NULL, 1, &seq), -1);
    CHECK_EQ_INT(qel_workflow_get(w, 1, NULL, &v.step, &v.status, &v.attempts), -1);
    CHECK_EQ_INT(qel_workflow_status_counts(w, NULL), -1);
    CHECK_EQ_INT(qel_workflow_is_cancel_requested(w, 1, NULL), -1);
}

static void subtree_is(WorkflowHandle* w, uint64_t id, const uint64_t* expected, size_t n) {
    size_t count = 0;
    CHECK_EQ_INT(qel_workflow_subtree(w, id, NULL, 5, &count), 0);
    CHECK_EQ_INT(count, n);
    uint64_t buf[8] = {0};
    CHECK_EQ_INT(qel_workflow_subtree(w, id, buf, 8, &count), 0);
    for (size_t i = 0; i < n; ++i) CHECK_EQ_INT(buf[i], expected[i]);
    /* A short buffer gets min(cap, count) ids and the full count. */
    uint64_t one[2] = {0, 12345};
    CHECK_EQ_INT(qel_workflow_subtree(w, id, one, 1, &count), 0);
    CHECK_EQ_INT(count, n);
    CHECK_EQ_INT(one[0], expected[0]);
    CHECK_EQ_INT(one[1], 12345);
}

static void test_lineage(WorkflowHandle* w) {
    uint64_t seq = 0;
    const uint64_t a = 200, b = 201, c = 202, d = 203;
    for (uint64_t id = a; id <= d; ++id) op(qel_workflow_submit, w, id);
    CHECK_EQ_INT(qel_workflow_link(w, a, b, &seq), 0);
    CHECK_EQ_INT(qel_workflow_link(w, a, c, &seq), 0);
    CHECK_EQ_INT(qel_workflow_link(w, b, d, &seq), 0);
    CHECK_EQ_INT(qel_workflow_link(w, a, b, &seq), 0);
    settle(w, seq);
    const uint64_t all[] = {a, b, c, d};
    subtree_is(w, a, all, 4);
    const uint64_t lone[] = {777};
    subtree_is(w, 777, lone, 1);
    CHECK_EQ_INT(qel_workflow_subtree(w, a, NULL, 0, NULL), -1);

    /* A cycle through the start lists it again. */
    CHECK_EQ_INT(qel_workflow_link(w, 300, 301, &seq), 0);
    CHECK_EQ_INT(qel_workflow_link(w, 301, 300, &seq), 0);
    settle(w, seq);
    const uint64_t cycle[] = {300, 301, 300};
    subtree_is(w, 300, cycle, 3);

    /* Deleting a parent removes its descendants. */
    settle(w, op(qel_workflow_delete, w, a));
    for (uint64_t id = a; id <= d; ++id) CHECK_EQ_INT(get(w, id).found, 0);
    subtree_is(w, a, (const uint64_t[]){a}, 1);
}

static void test_joins(WorkflowHandle* w) {
    const uint64_t shards[] = {400, 401, 402};
    ShardGroup* group = NULL;
    CHECK_EQ_INT(qel_shard_group_new(shards, 3, 499, &group), 0);
    uint64_t seq = 99;
    CHECK_EQ_INT(qel_workflow_fan_out(w, group, &seq), 0);
    settle(w, seq);
    for (size_t i = 0; i < 3; ++i) CHECK_EQ_INT(get(w, shards[i]).status, QEL_WORKFLOW_SUBMITTED);

    int32_t kind = -1;
    size_t failed_count = 77;
    uint64_t failed[4] = {0};
    CHECK_EQ_INT(qel_workflow_try_join(w, group, &kind, &seq, failed, 4, &failed_count), 0);
    CHECK_EQ_INT(kind, QEL_JOIN_PENDING);
    CHECK_EQ_INT(seq, 0);
    CHECK_EQ_INT(failed_count, 0);
    op(qel_workflow_fail, w, 402);
    op(qel_workflow_fail, w, 400);
    settle(w, op(qel_workflow_complete, w, 401));
    CHECK_EQ_INT(qel_workflow_try_join(w, group, &kind, &seq, failed, 1, &failed_count), 0);
    CHECK_EQ_INT(kind, QEL_JOIN_FAILED);
    CHECK_EQ_INT(failed_count, 2);
    CHECK_EQ_INT(failed[0], 400);
    CHECK_EQ_INT(failed[1], 0);
    CHECK_EQ_INT(qel_workflow_try_join(w, group, &kind, &seq, NULL, 9, &failed_count), 0);
    CHECK_EQ_INT(failed_count, 2);
    op(qel_workflow_retry, w, 400);
    op(qel_workflow_retry, w, 402);
    op(qel_workflow_complete, w, 400);
    settle(w, op(qel_workflow_complete, w, 402));
    CHECK_EQ_INT(qel_workflow_try_join(w, group, &kind, &seq, failed, 4, &failed_count), 0);
    CHECK_EQ_INT(kind, QEL_JOIN_SUBMITTED);
    CHECK(seq != 0);
    settle(w, seq);
    CHECK_EQ_INT(get(w, 499).status, QEL_WORKFLOW_SUBMITTED);
    /* The reduce exists: already submitted, even with a failed shard. */
    settle(w, op(qel_workflow_submit, w, 401));
    settle(w, op(qel_workflow_fail, w, 401));
    CHECK_EQ_INT(qel_workflow_try_join(w, group, &kind, &seq, failed, 4, &failed_count), 0);
    CHECK_EQ_INT(kind, QEL_JOIN_ALREADY_SUBMITTED);
    CHECK_EQ_INT(qel_workflow_try_join(w, group, NULL, &seq, failed, 4, &failed_count), -1);
    CHECK_EQ_INT(qel_workflow_try_join(w, (ShardGroup*)w, &kind, &seq, failed, 4, &failed_count), -1);

    /* No shards: fan-out appends nothing; the join submits the reduce at once. */
    ShardGroup* empty = NULL;
    CHECK_EQ_INT(qel_shard_group_new(NULL, 0, 498, &empty), 0);
    seq = 99;
    CHECK_EQ_INT(qel_workflow_fan_out(w, empty, &seq), 0);
    CHECK_EQ_INT(seq, 0);
    CHECK_EQ_INT(qel_workflow_try_join(w, empty, &kind, &seq, NULL, 0, &failed_count), 0);
    CHECK_EQ_INT(kind, QEL_JOIN_SUBMITTED);
    qel_shard_group_free(empty);
    CHECK_EQ_INT(qel_workflow_fan_out(w, empty, &seq), -8);
    CHECK_EQ_INT(qel_workflow_try_join(w, empty, &kind, &seq, NULL, 0, &failed_count), -8);
    CHECK_EQ_INT(qel_workflow_fan_out(w, NULL, &seq), -1);
    qel_shard_group_free(group);
}

static void test_snapshots(RedexHandle* redex) {
    RedexHandle* fresh_mgr = qel_redex_new(NULL);
    WorkflowHandle* fresh = NULL;
    CHECK_EQ_INT(qel_workflow_adapter_open(fresh_mgr, 1, 0, &fresh), 0);
    uint8_t buf[64];
    size_t len = 0;
    uint64_t last = 5;
    int32_t has = 5;
    CHECK_EQ_INT(qel_workflow_snapshot(fresh, NULL, 3, &len, &last, &has), 0);
    CHECK_EQ_INT(len, 6);
    CHECK_EQ_INT(last, 0);
    CHECK_EQ_INT(has, 0);
    memset(buf, 0xEE, sizeof buf);
    CHECK_EQ_INT(qel_workflow_snapshot(fresh, buf, 4, &len, &last, &has), 0);
    CHECK_EQ_INT(len, 6);
    static const uint8_t empty_blob[] = {0x00, 0x04, 0x00, 0x00, 0x00, 0x00};
    CHECK(memcmp(buf, empty_blob, 4) == 0 && buf[4] == 0xEE);
    CHECK_EQ_INT(qel_workflow_snapshot(fresh, buf, 0, NULL, &last, &has), -1);
    qel_workflow_adapter_free(fresh);
    qel_workflow_adapter_free(fresh);
    CHECK_EQ_INT(qel_workflow_snapshot(fresh, buf, 64, &len, &last, &has), -8);
    uint64_t seq = 0;
    CHECK_EQ_INT(qel_workflow_submit(fresh, 1, &seq), -8);
    CHECK_EQ_INT(qel_workflow_wait_for_seq(fresh, 0, 0), -8);

    /* A store with state, its blob, and restores with and without last_seq. */
    WorkflowHandle* w = NULL;
    CHECK_EQ_INT(qel_workflow_adapter_open(redex, 9, 0, &w), 0);
    op(qel_workflow_submit, w, 1);
    op(qel_workflow_start, w, 1);
    op(qel_workflow_request_cancel, w, 2);
    CHECK_EQ_INT(qel_workflow_link(w, 1, 3, &seq), 0);
    settle(w, seq);
    uint8_t blob[256];
    CHECK_EQ_INT(qel_workflow_snapshot(w, blob, sizeof blob, &len, &last, &has), 0);
    CHECK(len <= sizeof blob && has == 1 && last == seq);
    settle(w, op(qel_workflow_advance, w, 1));

    WorkflowHandle* r = NULL;
    CHECK_EQ_INT(qel_workflow_open_from_snapshot(redex, 9, 0, blob, len, last, 1, &r), 0);
    TaskView v = get(r, 1);
    CHECK(v.found == 1 && v.status == QEL_WORKFLOW_RUNNING && v.step == 1);
    int32_t flag = 0;
    CHECK_EQ_INT(qel_workflow_is_cancel_requested(r, 2, &flag), 0);
    CHECK_EQ_INT(flag, 1);
    const uint64_t kids[] = {1, 3};
    subtree_is(r, 1, kids, 2);
    /* Sequences up to last_seq count as reached at once. */
    CHECK_EQ_INT(qel_workflow_wait_for_seq(r, 0, 10), 0);
    qel_workflow_adapter_free(r);
    /* Without last_seq every record is folded again on top of the restored state. */
    CHECK_EQ_INT(qel_workflow_open_from_snapshot(redex, 9, 0, blob, len, 0, 0, &r), 0);
    CHECK_EQ_INT(get(r, 1).step, 1);
    qel_workflow_adapter_free(r);

    uint8_t bad_status[] = {0x00, 0x05, 0x01, 0x01, 0x00, 0x06, 0x00};
    const struct {
        const uint8_t* bytes;
        size_t len;
        uint64_t last;
        int32_t has;
        int32_t code;
    } cases[] = {
        {NULL, 0, 0, 0, -101},       {bad_status, sizeof bad_status, 0, 0, -101}, {empty_blob, 6, UINT64_MAX, 1, -101},
        {empty_blob, 5, 0, 0, -101}, {empty_blob, 6, UINT64_MAX, 0, 0},           {NULL, 4, 0, 0, -1},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        r = (WorkflowHandle*)1;
        int32_t rc =
            qel_workflow_open_from_snapshot(redex, 9, 0, cases[i].bytes, cases[i].len, cases[i].last, cases[i].has, &r);
        if (rc != cases[i].code) fprintf(stderr, "snapshot case %zu gave %d\n", i, rc);
        CHECK_EQ_INT(rc, cases[i].code);
        if (rc == 0) qel_workflow_adapter_free(r);
    }
    CHECK_EQ_INT(qel_workflow_open_from_snapshot(NULL, 9, 0, blob, len, 0, 0, &r), -1);
    qel_redex_free(fresh_mgr);
    CHECK_EQ_INT(qel_workflow_adapter_open(fresh_mgr, 1, 0, &r), -8);
    CHECK_EQ_INT(qel_workflow_open_from_snapshot(fresh_mgr, 1, 0, blob, len, 0, 0, &r), -8);
    /* persistent on a memory-only manager cannot open the file. */
    RedexHandle* mem = qel_redex_new(NULL);
    CHECK_EQ_INT(qel_workflow_adapter_open(mem, 1, 1, &r), -101);
    qel_redex_free(mem);

    double t0 = now_s();
    CHECK_EQ_INT(qel_workflow_wait_for_seq(w, seq + 1000, 50), 1);
    CHECK(now_s() - t0 >= 0.045);
    CHECK_EQ_INT(qel_workflow_wait_for_seq(w, seq, 50), 0);
    CHECK_EQ_INT(qel_workflow_wait_for_seq(NULL, seq, 50), -1);
    qel_workflow_adapter_free(w);
}

static size_t fire_task(TriggerEngine* e, uint64_t task, int32_t* kinds, uint64_t* ids, size_t cap) {
    size_t count = 99;
    CHECK_EQ_INT(qel_trigger_on_task_change(e, task, 0, kinds, ids, cap, &count), 0);
    return count;
}

static uint64_t armed(TriggerEngine* e) {
    uint64_t n = 99;
    CHECK_EQ_INT(qel_trigger_armed_count(e, &n), 0);
    return n;
}

static void test_triggers(RedexHandle* redex) {
    WorkflowHandle* w = NULL;
    CHECK_EQ_INT(qel_workflow_adapter_open(redex, 21, 0, &w), 0);
    TriggerEngine* e = NULL;
    CHECK_EQ_INT(qel_trigger_engine_new(NULL, &e), -1);
    CHECK_EQ_INT(qel_trigger_engine_new(w, NULL), -1);
    CHECK_EQ_INT(qel_trigger_engine_new((WorkflowHandle*)redex, &e), -1);
    CHECK_EQ_INT(qel_trigger_engine_new(w, &e), 0);

    /* Action kinds other than 0 and 1 are refused and arm nothing. */
    CHECK_EQ_INT(qel_trigger_arm_after_task(e, 1, 2, 5), -101);
    CHECK_EQ_INT(qel_trigger_arm_at_tick(e, 1, -1, 5), -101);
    CHECK_EQ_INT(qel_trigger_arm_if_result(e, 1, "k", "v", 7, 5), -101);
    CHECK_EQ_INT(qel_trigger_arm_after_task(NULL, 1, 0, 5), -1);
    CHECK_EQ_INT(qel_trigger_arm_if_result(e, 1, NULL, "v", 0, 5), -1);
    CHECK_EQ_INT(qel_trigger_arm_if_result(e, 1, "k", "\xff", 0, 5), -2);
    CHECK_EQ_INT(qel_trigger_record_result(e, 1, "\xff", "v"), -2);
    CHECK_EQ_INT(qel_trigger_armed_count(e, NULL), -1);
    CHECK_EQ_INT(armed(e), 0);

    int32_t kinds[4];
    uint64_t ids[4];
    /* After task: nothing while running, fires once when done. */
    op(qel_workflow_submit, w, 1);
    settle(w, op(qel_workflow_start, w, 1));
    CHECK_EQ_INT(qel_trigger_arm_after_task(e, 1, 0, 2), 0);
    CHECK_EQ_INT(fire_task(e, 1, kinds, ids, 4), 0);
    CHECK_EQ_INT(armed(e), 1);
    settle(w, op(qel_workflow_complete, w, 1));
    CHECK_EQ_INT(fire_task(e, 1, kinds, ids, 4), 1);
    CHECK(kinds[0] == 0 && ids[0] == 2);
    CHECK_EQ_INT(fire_task(e, 1, kinds, ids, 4), 0);

    /* A failed task fires after-terminal only; the after-task trigger is dropped. */
    op(qel_workflow_submit, w, 3);
    CHECK_EQ_INT(qel_trigger_arm_after_task(e, 3, 0, 30), 0);
    CHECK_EQ_INT(qel_trigger_arm_after_terminal(e, 3, 1, 31), 0);
    CHECK_EQ_INT(armed(e), 2);
    settle(w, op(qel_workflow_fail, w, 3));
    CHECK_EQ_INT(fire_task(e, 3, kinds, ids, 4), 1);
    CHECK(kinds[0] == 1 && ids[0] == 31);
    CHECK_EQ_INT(armed(e), 0);

    /* If result: fires on an equal recorded value, dropped on another. */
    op(qel_workflow_submit, w, 4);
    settle(w, op(qel_workflow_complete, w, 4));
    CHECK_EQ_INT(qel_trigger_arm_if_result(e, 4, "grade", "A", 1, 40), 0);
    CHECK_EQ_INT(qel_trigger_record_result(e, 4, "grade", "A"), 0);
    CHECK_EQ_INT(fire_task(e, 4, kinds, ids, 4), 1);
    CHECK(kinds[0] == 1 && ids[0] == 40);
    CHECK_EQ_INT(qel_trigger_arm_if_result(e, 4, "grade", "A", 1, 41), 0);
    CHECK_EQ_INT(qel_trigger_record_result(e, 4, "grade", "B"), 0);
    CHECK_EQ_INT(fire_task(e, 4, kinds, ids, 4), 0);
    CHECK_EQ_INT(armed(e), 0);

    /* Ticks in ascending order, each once. */
    CHECK_EQ_INT(qel_trigger_arm_at_tick(e, 10, 0, 110), 0);
    CHECK_EQ_INT(qel_trigger_arm_at_tick(e, 5, 0, 105), 0);
    size_t count = 0;
    CHECK_EQ_INT(qel_trigger_on_tick(e, 9, kinds, ids, 4, &count), 0);
    CHECK(count == 1 && ids[0] == 105);
    CHECK_EQ_INT(qel_trigger_on_tick(e, 10, kinds, ids, 4, &count), 0);
    CHECK(count == 1 && ids[0] == 110);
    CHECK_EQ_INT(qel_trigger_on_tick(e, 10, kinds, ids, 4, &count), 0);
    CHECK_EQ_INT(count, 0);
    CHECK_EQ_INT(qel_trigger_on_tick(e, 10, kinds, ids, 4, NULL), -1);

    /* Three fire into a capacity of two: count 3, two copied, none kept. */
    for (uint64_t i = 0; i < 3; ++i) CHECK_EQ_INT(qel_trigger_arm_after_terminal(e, 1, 0, 60 + i), 0);
    ids[2] = 0;
    CHECK_EQ_INT(fire_task(e, 1, kinds, ids, 2), 3);
    CHECK(ids[0] == 60 && ids[1] == 61 && ids[2] == 0);
    CHECK_EQ_INT(armed(e), 0);
    /* NULL arrays still fire and remove. */
    CHECK_EQ_INT(qel_trigger_arm_after_terminal(e, 1, 0, 70), 0);
    CHECK_EQ_INT(fire_task(e, 1, NULL, NULL, 4), 1);
    CHECK_EQ_INT(armed(e), 0);

    /* The engine outlives the workflow handle; a freed engine is a closed tombstone. */
    qel_workflow_adapter_free(w);
    CHECK_EQ_INT(qel_trigger_arm_after_task(e, 1, 0, 80), 0);
    CHECK_EQ_INT(fire_task(e, 1, kinds, ids, 4), 1);
    CHECK_EQ_INT(qel_trigger_engine_new(w, &e), -8);
    qel_trigger_engine_free(e);
    qel_trigger_engine_free(e);
    qel_trigger_engine_free(NULL);
    CHECK_EQ_INT(qel_trigger_arm_after_task(e, 1, 0, 80), -8);
    uint64_t n = 0;
    CHECK_EQ_INT(qel_trigger_armed_count(e, &n), -8);
    CHECK_EQ_INT(qel_trigger_on_tick(e, 1, kinds, ids, 4, &count), -8);
}

int main(void) {
    RedexHandle* redex = qel_redex_new(NULL);
    WorkflowHandle* w = NULL;
    CHECK_EQ_INT(qel_workflow_adapter_open(NULL, 1, 0, &w), -1);
    CHECK_EQ_INT(qel_workflow_adapter_open(redex, 1, 0, NULL), -1);
    CHECK_EQ_INT(qel_workflow_adapter_open(redex, 1, 0, &w), 0);
    test_lifecycle(w);
    test_lineage(w);
    test_joins(w);
    qel_workflow_adapter_free(w);
    /* A reopen over the channel sees the folded history. */
    CHECK_EQ_INT(qel_workflow_adapter_open(redex, 1, 0, &w), 0);
    CHECK_EQ_INT(get(w, 499).status, QEL_WORKFLOW_SUBMITTED);
    qel_workflow_adapter_free(w);
    RedexHandle* other = qel_redex_new(NULL);
    test_snapshots(other);
    test_triggers(other);
    qel_redex_free(other);
    qel_redex_free(redex);
    printf("cortex workflow: ok\n");
    return 0;
}
