// WorkflowAdapter (the typed task-lifecycle adapter over "cortex/workflow"), its value classes
// WorkflowTaskState and WorkflowStatusCounts, and the shard-group classes ShardGroup and JoinResult.
//
// Writes append on the calling thread with the interpreter lock held and return the sequence the
// record landed at; queries read the folded state under its read lock. Only the opens and
// wait_for_seq block, on the manager's runtime, with the interpreter lock released. Failures raise
// CortexError with the method's prefix and the core error's text.

#include <fmt/format.h>

#include <array>
#include <optional>
#include <string_view>

#include "mesh/zere_frame.hpp"
#include "services/redex.hpp"
#include "workflow/workflow.hpp"

namespace qel::py {

namespace {

using cortex::CortexAdapterError;
using cortex::WorkflowAdapter;
using cortex::WorkflowStatus;

constexpr std::array<std::string_view, 6> kStatusNames = {"submitted", "running", "waiting",
                                                          "blocked",   "done",    "failed"};

std::string status_name(WorkflowStatus s) {
    const auto i = static_cast<size_t>(s);
    return std::string(i < kStatusNames.size() ? kStatusNames[i] : "submitted");
}

struct TaskStateValue {
    std::string status;
    uint32_t step = 0;
    uint32_t attempts = 0;
};

struct StatusCountsValue {
    cortex::WorkflowStatusCounts c;
};

struct ShardGroupObject {
    cortex::ShardGroup group;
};

struct JoinResultValue {
    std::string kind;
    std::optional<uint64_t> seq;
    std::optional<std::vector<uint64_t>> failed;
};

const ArgSpec kOpenSpec{"WorkflowAdapter.open()", {"redex", "origin_hash", "persistent"}, 2};
const ArgSpec kOpenSnapSpec{
    "WorkflowAdapter.open_from_snapshot()", {"redex", "origin_hash", "state_bytes", "last_seq", "persistent"}, 3};
const ArgSpec kIdSpec{"WorkflowAdapter.method()", {"id"}, 1};
const ArgSpec kTransitionSpec{"WorkflowAdapter.transition()", {"id", "status"}, 2};
const ArgSpec kLinkSpec{"WorkflowAdapter.link()", {"parent", "child"}, 2};
const ArgSpec kSeqSpec{"WorkflowAdapter.wait_for_seq()", {"seq"}, 1};
const ArgSpec kGroupSpec{"WorkflowAdapter.method()", {"group"}, 1};
const ArgSpec kShardGroupSpec{"ShardGroup()", {"shards", "reduce"}, 2};

// The argument list of a one-argument method under its own name, so that argument errors name the method.
ArgSpec named(const ArgSpec& base, const char* display) { return ArgSpec{display, base.names, base.required}; }

// `persistent` defaults to False; given, it must be a bool (None included is refused).
bool persistent_arg(const pyb::args& a, const pyb::kwargs& k, const Args& args, size_t i) {
    if (!given(a, k, i, "persistent")) return false;
    return convert_arg("persistent", [&] { return to_bool(args[i]); });
}

WorkflowObject open_result(Result<WorkflowAdapter, CortexAdapterError> r, const rt::RuntimeHandle& runtime,
                           const char* prefix) {
    if (!r) cortex_error(prefix + r.error().to_string());
    return WorkflowObject{std::move(*r), runtime};
}

const cortex::ShardGroup& group_arg(const pyb::object& h) {
    if (!pyb::isinstance<ShardGroupObject>(h)) convert_arg("group", [&] { raise_downcast(h, "ShardGroup"); });
    return h.cast<ShardGroupObject&>().group;
}

// A lifecycle method: one u64 argument, one append, the sequence or CortexError "<prefix><error>".
template <class Op>
void def_write(pyb::class_<WorkflowObject>& cls, const char* name, const char* display, const char* prefix,
               const char* doc, Op op) {
    cls.def(
        name,
        [display, prefix, op](WorkflowObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(named(kIdSpec, display), a, k);
        const uint64_t id = convert_arg("id", [&] { return to_u64(args[0]); });
        auto seq = op(self.wf, id);
        if (!seq) cortex_error(prefix + seq.error().to_string());
        return *seq;
        },
        doc);
}

}  // namespace

void cortex_error(const std::string& message) { raise_exception("CortexError", message); }

void register_workflow(Registrar& r) {
    pyb::module_& m = r.module();
    pyb::class_<WorkflowObject> cls(
        m, "WorkflowAdapter",
        "Typed task-lifecycle adapter over the RedEX channel \"cortex/workflow\": a single-writer RedEX\n"
        "chain folded into per-task `{ step, status, attempts }`. Every lifecycle call appends one record\n"
        "and returns its sequence; queries see a write once the fold has applied it (`wait_for_seq`).",
        pyb::is_final());

    cls.def_static(
        "open",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kOpenSpec, a, k);
        auto manager = extract_redex_arg(args[0]);
        const uint64_t origin = convert_arg("origin_hash", [&] { return to_u64(args[1]); });
        const bool persistent = persistent_arg(a, k, args, 2);
        const rt::RuntimeHandle runtime = manager->runtime();
        auto opened = blocking_wait(runtime, WorkflowAdapter::open(manager, origin, persistent));
        return open_result(std::move(opened), runtime, "WorkflowAdapter open failed: ");
        },
        "open(redex, origin_hash, persistent=False)\n--\n\nOpen the workflow adapter against a Redex manager.");

    cls.def_static(
        "open_from_snapshot",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kOpenSnapSpec, a, k);
        auto manager = extract_redex_arg(args[0]);
        const uint64_t origin = convert_arg("origin_hash", [&] { return to_u64(args[1]); });
        pyb::bytes state = convert_arg("state_bytes", [&] { return to_bytes(args[2]); });
        const std::optional<uint64_t> last_seq = convert_arg("last_seq", [&] { return to_opt_u64(args[3]); });
        const bool persistent = persistent_arg(a, k, args, 4);
        const std::string_view sv = state;
        std::vector<uint8_t> copy(sv.begin(), sv.end());
        const rt::RuntimeHandle runtime = manager->runtime();
        auto opened = blocking_wait(
            runtime, WorkflowAdapter::open_from_snapshot(manager, origin, std::move(copy), last_seq, persistent));
        return open_result(std::move(opened), runtime, "WorkflowAdapter open_from_snapshot failed: ");
        },
        "open_from_snapshot(redex, origin_hash, state_bytes, last_seq=None, persistent=False)\n--\n\n"
        "Open from a snapshot, skipping replay up through `last_seq`.");

    def_write(cls, "submit", "WorkflowAdapter.submit()",
              "submit failed: ", "submit(self, /, id)\n--\n\nSubmit a new task \u2014 enters at step 0, `submitted`.",
              [](const WorkflowAdapter& wf, uint64_t id) { return wf.submit(id); });
    cls.def(
        "transition",
        [](WorkflowObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kTransitionSpec, a, k);
        const uint64_t id = convert_arg("id", [&] { return to_u64(args[0]); });
        const std::string status = convert_arg("status", [&] { return to_str(args[1]); });
        std::optional<WorkflowStatus> code;
        for (size_t i = 0; i < kStatusNames.size(); ++i)
            if (status == kStatusNames[i]) code = static_cast<WorkflowStatus>(i);
        if (!code) cortex_error("unknown task status " + quoted_escaped(status));
        auto seq = self.wf.transition(id, *code);
        if (!seq) cortex_error("transition failed: " + seq.error().to_string());
        return *seq;
        },
        "transition(self, /, id, status)\n--\n\nSet a task's status. A terminal task is never moved.");
    def_write(cls, "start", "WorkflowAdapter.start()",
              "start failed: ", "start(self, /, id)\n--\n\nMark the task `running`.",
              [](const WorkflowAdapter& wf, uint64_t id) { return wf.start(id); });
    def_write(cls, "wait", "WorkflowAdapter.wait()",
              "wait failed: ", "wait(self, /, id)\n--\n\nPark the task `waiting`.",
              [](const WorkflowAdapter& wf, uint64_t id) { return wf.wait(id); });
    def_write(cls, "block", "WorkflowAdapter.block()",
              "block failed: ", "block(self, /, id)\n--\n\nPark the task `blocked`.",
              [](const WorkflowAdapter& wf, uint64_t id) { return wf.block(id); });
    def_write(cls, "complete", "WorkflowAdapter.complete()",
              "complete failed: ", "complete(self, /, id)\n--\n\nMark the task `done` (terminal success).",
              [](const WorkflowAdapter& wf, uint64_t id) { return wf.complete(id); });
    def_write(cls, "fail", "WorkflowAdapter.fail()",
              "fail failed: ", "fail(self, /, id)\n--\n\nMark the task `failed` (terminal failure).",
              [](const WorkflowAdapter& wf, uint64_t id) { return wf.fail(id); });
    def_write(cls, "advance", "WorkflowAdapter.advance()",
              "advance failed: ", "advance(self, /, id)\n--\n\nAdvance the step cursor (bumps step, resets attempts).",
              [](const WorkflowAdapter& wf, uint64_t id) { return wf.advance(id); });
    def_write(cls, "retry", "WorkflowAdapter.retry()",
              "retry failed: ", "retry(self, /, id)\n--\n\nRetry the current step. Never resurrects a `done` task.",
              [](const WorkflowAdapter& wf, uint64_t id) { return wf.retry(id); });
    def_write(cls, "delete", "WorkflowAdapter.delete()",
              "delete failed: ", "delete(self, /, id)\n--\n\nDelete a task, reclaiming its whole linked subtree.",
              [](const WorkflowAdapter& wf, uint64_t id) { return wf.remove(id); });
    def_write(cls, "request_cancel", "WorkflowAdapter.request_cancel()", "request_cancel failed: ",
              "request_cancel(self, /, id)\n--\n\nRequest cancellation \u2014 a worker-observed signal.",
              [](const WorkflowAdapter& wf, uint64_t id) { return wf.request_cancel(id); });
    cls.def(
        "link",
        [](WorkflowObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kLinkSpec, a, k);
        const uint64_t parent = convert_arg("parent", [&] { return to_u64(args[0]); });
        const uint64_t child = convert_arg("child", [&] { return to_u64(args[1]); });
        auto seq = self.wf.link(parent, child);
        if (!seq) cortex_error("link failed: " + seq.error().to_string());
        return *seq;
        },
        "link(self, /, parent, child)\n--\n\nRecord a parent->child lineage edge (idempotent).");

    cls.def(
        "get",
        [](WorkflowObject& self, pyb::args a, pyb::kwargs k) -> pyb::object {
            Args args = match_args(named(kIdSpec, "WorkflowAdapter.get()"), a, k);
            const uint64_t id = convert_arg("id", [&] { return to_u64(args[0]); });
            auto t = self.wf.get(id);
            if (!t) return pyb::none();
            return pyb::cast(TaskStateValue{status_name(t->status), t->step, t->attempts});
        },
        "get(self, /, id)\n--\n\nCurrent state for `id`, or `None` if unknown.");
    cls.def(
        "is_cancel_requested",
        [](WorkflowObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(named(kIdSpec, "WorkflowAdapter.is_cancel_requested()"), a, k);
        const uint64_t id = convert_arg("id", [&] { return to_u64(args[0]); });
        return self.wf.is_cancel_requested(id);
        },
        "is_cancel_requested(self, /, id)\n--\n\nHas cancellation been requested for `id`?");
    cls.def(
        "subtree",
        [](WorkflowObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(named(kIdSpec, "WorkflowAdapter.subtree()"), a, k);
        const uint64_t id = convert_arg("id", [&] { return to_u64(args[0]); });
        pyb::list out;
        for (uint64_t v : self.wf.subtree(id)) out.append(v);
        return out;
        },
        "subtree(self, /, id)\n--\n\n`id` plus all transitive descendants \u2014 the delete subtree.");
    cls.def(
        "status_counts", [](WorkflowObject& self) { return StatusCountsValue{self.wf.status_counts()}; },
        "status_counts(self, /)\n--\n\nRoll-up of task counts per status.");

    cls.def(
        "snapshot",
        [](WorkflowObject& self) {
        auto snap = self.wf.snapshot();
        pyb::bytes bytes(reinterpret_cast<const char*>(snap.bytes.data()), snap.bytes.size());
        pyb::object last = snap.last_seq ? pyb::object(pyb::int_(*snap.last_seq)) : pyb::none();
        return pyb::make_tuple(bytes, last);
        },
        "snapshot(self, /)\n--\n\nCapture a state snapshot. Returns `(state_bytes, last_seq)`.");
    cls.def(
        "wait_for_seq",
        [](WorkflowObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kSeqSpec, a, k);
        const uint64_t seq = convert_arg("seq", [&] { return to_u64(args[0]); });
        const cortex::SeqWait w = blocking_wait(self.runtime, self.wf.wait_for_seq(seq));
        if (!w.reached)
            cortex_error("wait_for_seq: fold task stopped; folded_through=" +
                         (w.folded_through ? fmt::format("Some({})", *w.folded_through) : std::string("None")));
        },
        "wait_for_seq(self, /, seq)\n--\n\nBlock until every event up through `seq` has folded. Releases\n"
        "the GIL for the wait.");

    cls.def(
        "fan_out",
        [](WorkflowObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(named(kGroupSpec, "WorkflowAdapter.fan_out()"), a, k);
        const cortex::ShardGroup& g = group_arg(args[0]);
        auto last = self.wf.fan_out(g);
        if (!last) cortex_error("fan_out failed: " + last.error().to_string());
        return *last;
        },
        "fan_out(self, /, group)\n--\n\nFan out: submit every shard task. Returns the last append seq.");
    cls.def(
        "try_join",
        [](WorkflowObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(named(kGroupSpec, "WorkflowAdapter.try_join()"), a, k);
        const cortex::ShardGroup& g = group_arg(args[0]);
        auto joined = self.wf.try_join(g);
        if (!joined) cortex_error("try_join failed: " + joined.error().to_string());
        JoinResultValue v;
        switch (joined->kind) {
            case cortex::JoinOutcome::Kind::Submitted:
                v.kind = "submitted";
                v.seq = joined->seq;
                break;
            case cortex::JoinOutcome::Kind::AlreadySubmitted: v.kind = "already_submitted"; break;
            case cortex::JoinOutcome::Kind::Pending: v.kind = "pending"; break;
            case cortex::JoinOutcome::Kind::Failed:
                v.kind = "failed";
                v.failed = joined->failed;
                break;
        }
        return v;
        },
        "try_join(self, /, group)\n--\n\nTry to join: submit the reduce once every shard is done, surface\n"
        "failed shards, or report pending. Idempotent.");
    r.add_class("WorkflowAdapter", cls);

    pyb::class_<TaskStateValue> ts(m, "WorkflowTaskState", "Materialized lifecycle state of one workflow task.",
                                   pyb::is_final());
    ts.def_property_readonly(
        "status", [](const TaskStateValue& v) { return v.status; },
        "`submitted` / `running` / `waiting` / `blocked` / `done` / `failed`.");
    ts.def_property_readonly(
        "step", [](const TaskStateValue& v) { return v.step; },
        "The step cursor: 0 at submit, one more per `advance`.");
    ts.def_property_readonly(
        "attempts", [](const TaskStateValue& v) { return v.attempts; },
        "Retries of the current step: one more per `retry`, back to 0 on `advance`.");
    r.add_class("WorkflowTaskState", ts);

    pyb::class_<StatusCountsValue> sc(m, "WorkflowStatusCounts", "Roll-up of workflow task counts per status.",
                                      pyb::is_final());
    sc.def_property_readonly(
        "submitted", [](const StatusCountsValue& v) { return v.c.submitted; },
        "The number of tasks whose status is `submitted`.");
    sc.def_property_readonly(
        "running", [](const StatusCountsValue& v) { return v.c.running; },
        "The number of tasks whose status is `running`.");
    sc.def_property_readonly(
        "waiting", [](const StatusCountsValue& v) { return v.c.waiting; },
        "The number of tasks whose status is `waiting`.");
    sc.def_property_readonly(
        "blocked", [](const StatusCountsValue& v) { return v.c.blocked; },
        "The number of tasks whose status is `blocked`.");
    sc.def_property_readonly(
        "done", [](const StatusCountsValue& v) { return v.c.done; }, "The number of tasks whose status is `done`.");
    sc.def_property_readonly(
        "failed", [](const StatusCountsValue& v) { return v.c.failed; },
        "The number of tasks whose status is `failed`.");
    r.add_class("WorkflowStatusCounts", sc);

    pyb::class_<ShardGroupObject> sg(m, "ShardGroup",
                                     "ShardGroup(shards, reduce)\n--\n\n"
                                     "A map-reduce shard group: the shard task ids + the reduce task id.",
                                     pyb::is_final());
    sg.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kShardGroupSpec, a, k);
        auto obj = std::make_unique<ShardGroupObject>();
        obj->group.shards = convert_arg(
            "shards", [&] { return convert_items<uint64_t>(args[0], [](pyb::handle h) { return to_u64(h); }); });
        obj->group.reduce = convert_arg("reduce", [&] { return to_u64(args[1]); });
        return obj;
    }));
    r.add_class("ShardGroup", sg);

    pyb::class_<JoinResultValue> jr(m, "JoinResult",
                                    "Result of a `try_join`: `kind` is `submitted` (reduce appended at\n"
                                    "`seq`), `already_submitted`, `pending`, or `failed` (with `failed`\n"
                                    "shard ids).",
                                    pyb::is_final());
    jr.def_property_readonly(
        "kind", [](const JoinResultValue& v) { return v.kind; },
        "`submitted`, `already_submitted`, `pending` or `failed`.");
    jr.def_property_readonly(
        "seq",
        [](const JoinResultValue& v) -> pyb::object { return v.seq ? pyb::object(pyb::int_(*v.seq)) : pyb::none(); },
        "The append seq of the reduce's submit when `kind` is `submitted`, else None.");
    jr.def_property_readonly(
        "failed",
        [](const JoinResultValue& v) -> pyb::object {
            if (!v.failed) return pyb::none();
            pyb::list out;
            for (uint64_t id : *v.failed) out.append(id);
            return out;
        },
        "The ids of the failed shards when `kind` is `failed`, else None.");
    r.add_class("JoinResult", jr);

    register_triggers(r);
}

}  // namespace qel::py
