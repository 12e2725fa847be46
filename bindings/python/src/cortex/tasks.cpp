// The tasks model for Python: the record Task, the blocking handle TasksAdapter and its watch iterator
// TaskWatchIter, and the awaitable twins AsyncTasksAdapter and AsyncTaskWatchIter (model_faces.hpp
// holds what they share with the memories).

#include <fmt/format.h>

#include "cortex/model_faces.hpp"

namespace qel::py {

namespace {

using namespace cortex_faces;

// Task, TasksAdapter, TaskWatchIter, AsyncTasksAdapter, AsyncTaskWatchIter.
void register_task_classes(Registrar& r) {
    pyb::module_& m = r.module();

    pyb::class_<TaskObject> task(m, "Task", "A materialized task record.", pyb::is_final());
    task.def_property_readonly(
        "id", [](TaskObject& t) { return t.id; }, "The task's id.");
    task.def_property_readonly(
        "title", [](TaskObject& t) { return t.title; }, "The task's current title.");
    task.def_property_readonly(
        "status", [](TaskObject& t) { return t.status; }, "`\"pending\"` until `complete`, then `\"completed\"`.");
    task.def_property_readonly(
        "created_ns", [](TaskObject& t) { return t.created_ns; }, "The `now_ns` of the create that made it.");
    task.def_property_readonly(
        "updated_ns", [](TaskObject& t) { return t.updated_ns; },
        "The `now_ns` of its latest create, rename or complete.");
    task.def("__repr__", [](TaskObject& t) {
        return fmt::format("Task(id={}, title={}, status={}, created_ns={}, updated_ns={})", t.id,
                           debug_quoted(t.title), debug_quoted(t.status), t.created_ns, t.updated_ns);
    });
    r.add_class("Task", task);

    static const ArgSpec kList{"TasksAdapter.list_tasks()", kTaskFilterNames, 0};
    static const ArgSpec kWatch{"TasksAdapter.watch_tasks()", kTaskFilterNames, 0};
    static const ArgSpec kSnapWatch{"TasksAdapter.snapshot_and_watch_tasks()", kTaskFilterNames, 0};
    static const ArgSpec kCreate{"TasksAdapter.create()", {"id", "title", "now_ns"}, 3};
    static const ArgSpec kRename{"TasksAdapter.rename()", {"id", "new_title", "now_ns"}, 3};
    static const ArgSpec kComplete{"TasksAdapter.complete()", {"id", "now_ns"}, 2};
    static const ArgSpec kDelete{"TasksAdapter.delete()", {"id"}, 1};
    static const ArgSpec kAList{"AsyncTasksAdapter.list_tasks()", kTaskFilterNames, 0};
    static const ArgSpec kAWatch{"AsyncTasksAdapter.watch_tasks()", kTaskFilterNames, 0};
    static const ArgSpec kASnapWatch{"AsyncTasksAdapter.snapshot_and_watch_tasks()", kTaskFilterNames, 0};
    static const ArgSpec kACreate{"AsyncTasksAdapter.create()", {"id", "title", "now_ns"}, 3};
    static const ArgSpec kARename{"AsyncTasksAdapter.rename()", {"id", "new_title", "now_ns"}, 3};
    static const ArgSpec kAComplete{"AsyncTasksAdapter.complete()", {"id", "now_ns"}, 2};
    static const ArgSpec kADelete{"AsyncTasksAdapter.delete()", {"id"}, 1};
    static const ArgSpec kANew{"AsyncTasksAdapter()", {"tasks"}, 1};

    // The write family, shared by both twins.
    auto create = [](const cortex::TasksAdapter& h, const ArgSpec& s, const pyb::args& a, const pyb::kwargs& k) {
        Args args = match_args(s, a, k);
        const uint64_t id = convert_arg("id", [&] { return to_u64(args[0]); });
        const std::string title = convert_arg("title", [&] { return to_str(args[1]); });
        const uint64_t now = convert_arg("now_ns", [&] { return to_u64(args[2]); });
        return written(h.create(id, title, now), "create");
    };
    auto rename = [](const cortex::TasksAdapter& h, const ArgSpec& s, const pyb::args& a, const pyb::kwargs& k) {
        Args args = match_args(s, a, k);
        const uint64_t id = convert_arg("id", [&] { return to_u64(args[0]); });
        const std::string title = convert_arg("new_title", [&] { return to_str(args[1]); });
        const uint64_t now = convert_arg("now_ns", [&] { return to_u64(args[2]); });
        return written(h.rename(id, title, now), "rename");
    };
    auto complete = [](const cortex::TasksAdapter& h, const ArgSpec& s, const pyb::args& a, const pyb::kwargs& k) {
        Args args = match_args(s, a, k);
        const uint64_t id = convert_arg("id", [&] { return to_u64(args[0]); });
        const uint64_t now = convert_arg("now_ns", [&] { return to_u64(args[1]); });
        return written(h.complete(id, now), "complete");
    };
    auto remove = [](const cortex::TasksAdapter& h, const ArgSpec& s, const pyb::args& a, const pyb::kwargs& k) {
        Args args = match_args(s, a, k);
        const uint64_t id = convert_arg("id", [&] { return to_u64(args[0]); });
        return written(h.remove(id), "delete");
    };
    auto list = [](const cortex::TasksAdapter& h, const ArgSpec& s, const pyb::args& a, const pyb::kwargs& k) {
        cortex::TasksQuery q = task_query(s, a, k);
        return tasks_to_python(h.list_tasks(q));
    };

    pyb::class_<TasksObject> ta(
        m, "TasksAdapter",
        "Typed tasks adapter handle.\n\nAsync equivalent: :class:`AsyncTasksAdapter`, which shares the same inner\n"
        "adapter and has awaitable `wait_for_seq`, `wait_for_token`, `watch_tasks`\nand "
        "`snapshot_and_watch_tasks`.",
        pyb::is_final());
    ta.def_static(
        "open", [](pyb::args a, pyb::kwargs k) { return open_model<cortex::TasksAdapter>(kTasks, a, k); },
        "open(redex, origin_hash, persistent=False)\n--\n\nOpen the tasks adapter against a Redex manager.\n\n"
        "`persistent=True` writes the channel to disk under the manager's\n`persistent_dir` and replays "
        "it from disk on reopen; it needs a manager\nbuilt with `persistent_dir`.");
    ta.def_static(
        "open_from_snapshot",
        [](pyb::args a, pyb::kwargs k) { return open_model_from_snapshot<cortex::TasksAdapter>(kTasks, a, k); },
        "open_from_snapshot(redex, origin_hash, state_bytes, last_seq=None, persistent=False)\n--\n\n"
        "Open from a snapshot captured via `snapshot()`.\nReplay of the events `[0, last_seq]` of the "
        "underlying file is skipped.");
    ta.def(
        "snapshot", [](TasksObject& self) { return snapshot_of(self.handle); },
        "snapshot(self, /)\n--\n\nCapture a state snapshot. Returns `(state_bytes, last_seq)`.\n"
        "Persist both together; restore via `open_from_snapshot`.");
    ta.def(
        "close", [](TasksObject& self) { self.handle.close(); },
        "close(self, /)\n--\n\nClose the adapter. Idempotent.");
    ta.def(
        "is_running", [](TasksObject& self) { return self.handle.is_running(); },
        "is_running(self, /)\n--\n\nTrue if the fold task is currently running.");
    ta.def(
        "count", [](TasksObject& self) { return self.handle.count(); },
        "count(self, /)\n--\n\nTotal task count (ignores filters).");
    ta.def(
        "create",
        [create](TasksObject& self, pyb::args a, pyb::kwargs k) { return create(self.handle, kCreate, a, k); },
        "create(self, /, id, title, now_ns)\n--\n\nCreate task `id` (pending) titled `title` at `now_ns`; a task of "
        "the same id is "
        "replaced whole.\n\nAppends one event to the model's RedEX channel and returns its RedEX sequence (a "
        "`WriteToken`'s `seq`\nwith the adapter's origin hash; pass it to `wait_for_seq` to read the write back). "
        "CortexError\nwhen the adapter is closed or the append fails.");
    ta.def(
        "rename",
        [rename](TasksObject& self, pyb::args a, pyb::kwargs k) { return rename(self.handle, kRename, a, k); },
        "rename(self, /, id, new_title, now_ns)\n--\n\nRetitle task `id` at `now_ns` (an unknown id changes nothing "
        "when folded).\n\nAppends one event to the model's RedEX channel and returns its RedEX sequence (a "
        "`WriteToken`'s `seq`\nwith the adapter's origin hash; pass it to `wait_for_seq` to read the write back). "
        "CortexError\nwhen the adapter is closed or the append fails.");
    ta.def(
        "complete",
        [complete](TasksObject& self, pyb::args a, pyb::kwargs k) { return complete(self.handle, kComplete, a, k); },
        "complete(self, /, id, now_ns)\n--\n\nMark task `id` completed at `now_ns` (an unknown id changes nothing when "
        "folded).\n\nAppends one event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s "
        "`seq`\nwith the adapter's origin hash; pass it to `wait_for_seq` to read the write back). CortexError\nwhen "
        "the adapter is closed or the append fails.");
    ta.def(
        "delete",
        [remove](TasksObject& self, pyb::args a, pyb::kwargs k) { return remove(self.handle, kDelete, a, k); },
        "delete(self, /, id)\n--\n\nRemove task `id` (an absent id changes nothing when folded).\n\nAppends one event "
        "to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s `seq`\nwith the adapter's "
        "origin hash; pass it to `wait_for_seq` to read the write back). CortexError\nwhen the adapter is closed or "
        "the append fails.");
    ta.def(
        "wait_for_seq",
        [](TasksObject& self, pyb::args a, pyb::kwargs k) {
        blocking_wait_for_seq(self, seq_arg("TasksAdapter.wait_for_seq()", a, k));
        },
        "wait_for_seq(self, /, seq)\n--\n\nBlock until the fold has consumed every entry up to `seq`.");
    ta.def(
        "wait_for_token",
        [](TasksObject& self, pyb::args a, pyb::kwargs k) {
        blocking_wait_for_token(self, token_args("TasksAdapter.wait_for_token()", a, k));
        },
        "wait_for_token(self, /, token, deadline_ms=1000)\n--\n\nRead-your-writes wait: block until the write "
        "`token` names is applied,\nat most `deadline_ms`. `deadline_ms == 0` only looks once.");
    ta.def(
        "list_tasks", [list](TasksObject& self, pyb::args a, pyb::kwargs k) { return list(self.handle, kList, a, k); },
        (task_filter_signature("list_tasks") + "Snapshot query. All filter args are keyword-only.").c_str());
    ta.def(
        "watch_tasks",
        [](TasksObject& self, pyb::args a, pyb::kwargs k) { return blocking_watch(self, kWatch, a, k, false); },
        (task_filter_signature("watch_tasks") +
         "Open a reactive watcher. Returns a Python iterator yielding the\nfiltered list (ordered by id "
         "unless `order_by` says otherwise) now\nand again each time it changes.")
            .c_str());
    ta.def(
        "snapshot_and_watch_tasks",
        [](TasksObject& self, pyb::args a, pyb::kwargs k) { return blocking_watch(self, kSnapWatch, a, k, true); },
        (task_filter_signature("snapshot_and_watch_tasks") +
         "The atomic \"paint what's here now, then react to changes\" primitive:\nreturns `(snapshot, "
         "iterator)`, the iterator yielding only results that\ndiffer from the snapshot. Prefer it to a "
         "separate `list_tasks` and\n`watch_tasks`, which race each other.")
            .c_str());
    r.add_class("TasksAdapter", ta);

    pyb::class_<TaskWatchIterObject> twi(
        m, "TaskWatchIter",
        "Sync Python iterator over a live task filter. `__next__` blocks\non the underlying stream and raises "
        "`StopIteration` when the\niterator is closed or the stream ends.\n\nAsync equivalent: "
        ":class:`AsyncTaskWatchIter` — PEP 525 async\niterator with the same yield shape.",
        pyb::is_final());
    add_blocking_iter_members<cortex::Task>(
        twi,
        "close(self, /)\n--\n\nTerminate the iterator. Subsequent `__next__` raises\n`StopIteration`. Idempotent.");
    r.add_class("TaskWatchIter", twi);

    pyb::class_<AsyncTasksObject> ata(
        m, "AsyncTasksAdapter",
        "AsyncTasksAdapter(tasks)\n--\n\nAsync sibling of `TasksAdapter`. Construct from a sync\n"
        "`TasksAdapter`; the underlying `TasksAdapter` is shared.\n\nSync equivalent: :class:`TasksAdapter`.",
        pyb::is_final());
    ata.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kANew, a, k);
        if (!pyb::isinstance<TasksObject>(args[0]))
            convert_arg("tasks", [&] { raise_downcast(args[0], "TasksAdapter"); });
        return AsyncTasksObject{args[0].cast<TasksObject&>().handle};
    }));
    ata.def(
        "create",
        [create](AsyncTasksObject& self, pyb::args a, pyb::kwargs k) { return create(self.handle, kACreate, a, k); },
        "create(self, /, id, title, now_ns)\n--\n\nCreate task `id` (pending) titled `title` at `now_ns`; a task of "
        "the same id is "
        "replaced whole.\n\nAppends one event to the model's RedEX channel and returns its RedEX sequence (a "
        "`WriteToken`'s `seq`\nwith the adapter's origin hash; pass it to `wait_for_seq` to read the write back). "
        "CortexError\nwhen the adapter is closed or the append fails. Sync: the append does not wait for the fold.");
    ata.def(
        "rename",
        [rename](AsyncTasksObject& self, pyb::args a, pyb::kwargs k) { return rename(self.handle, kARename, a, k); },
        "rename(self, /, id, new_title, now_ns)\n--\n\nRetitle task `id` at `now_ns` (an unknown id changes nothing "
        "when folded).\n\nAppends one event to the model's RedEX channel and returns its RedEX sequence (a "
        "`WriteToken`'s `seq`\nwith the adapter's origin hash; pass it to `wait_for_seq` to read the write back). "
        "CortexError\nwhen the adapter is closed or the append fails. Sync: the append does not wait for the fold.");
    ata.def(
        "complete",
        [complete](AsyncTasksObject& self, pyb::args a, pyb::kwargs k) {
        return complete(self.handle, kAComplete, a, k);
        },
        "complete(self, /, id, now_ns)\n--\n\nMark task `id` completed at `now_ns` (an unknown id changes nothing when "
        "folded).\n\nAppends one event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s "
        "`seq`\nwith the adapter's origin hash; pass it to `wait_for_seq` to read the write back). CortexError\nwhen "
        "the adapter is closed or the append fails. Sync: the append does not wait for the fold.");
    ata.def(
        "delete",
        [remove](AsyncTasksObject& self, pyb::args a, pyb::kwargs k) { return remove(self.handle, kADelete, a, k); },
        "delete(self, /, id)\n--\n\nRemove task `id` (an absent id changes nothing when folded).\n\nAppends one event "
        "to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s `seq`\nwith the adapter's "
        "origin hash; pass it to `wait_for_seq` to read the write back). CortexError\nwhen the adapter is closed or "
        "the append fails. Sync: the append does not wait for the fold.");
    add_shared_handle_members<decltype(ata), AsyncTasksObject>(ata);
    ata.def(
        "snapshot", [](AsyncTasksObject& self) { return snapshot_of(self.handle); },
        "snapshot(self, /)\n--\n\nCapture a state snapshot. Sync.");
    ata.def(
        "list_tasks",
        [list](AsyncTasksObject& self, pyb::args a, pyb::kwargs k) { return list(self.handle, kAList, a, k); },
        (task_filter_signature("list_tasks") + "In-memory query over the fold's current state. Sync.").c_str());
    ata.def(
        "wait_for_seq",
        [](AsyncTasksObject& self, pyb::args a, pyb::kwargs k) {
        return async_wait_for_seq(self.handle, seq_arg("AsyncTasksAdapter.wait_for_seq()", a, k));
        },
        "wait_for_seq(self, /, seq)\n--\n\nAwait the fold task to consume up to `seq`. Returns an\n"
        "awaitable resolving to ``None`` on success.");
    ata.def(
        "wait_for_token",
        [](AsyncTasksObject& self, pyb::args a, pyb::kwargs k) {
        return async_wait_for_token(self.handle, token_args("AsyncTasksAdapter.wait_for_token()", a, k));
        },
        "wait_for_token(self, /, token, deadline_ms=1000)\n--\n\nRead-your-writes wait. `deadline_ms == 0` is "
        "non-blocking.");
    ata.def(
        "watch_tasks",
        [](AsyncTasksObject& self, pyb::args a, pyb::kwargs k) { return async_watch(self, kAWatch, a, k, false); },
        (task_filter_signature("watch_tasks") + "Returns an awaitable resolving to an `AsyncTaskWatchIter`.").c_str());
    ata.def(
        "snapshot_and_watch_tasks",
        [](AsyncTasksObject& self, pyb::args a, pyb::kwargs k) { return async_watch(self, kASnapWatch, a, k, true); },
        (task_filter_signature("snapshot_and_watch_tasks") +
         "Atomic snapshot + watch. Returns an awaitable resolving to\n``(snapshot_list, AsyncTaskWatchIter)``.")
            .c_str());
    r.add_class("AsyncTasksAdapter", ata);

    pyb::class_<AsyncTaskWatchIterObject> atwi(
        m, "AsyncTaskWatchIter",
        "Async sibling of `TaskWatchIter`. PEP 525 async iterator\n(``async for batch in iter:``).\n\n"
        "Sync equivalent: :class:`TaskWatchIter`.",
        pyb::is_final());
    add_async_iter_members<cortex::Task>(
        atwi,
        "close(self, /)\n--\n\nStop the iterator. Idempotent. Subsequent `__anext__` calls\nraise "
        "`StopAsyncIteration`.",
        "aclose(self, /)\n--\n\nAsync alias for :meth:`close`: an awaitable resolving to ``None``.");
    r.add_class("AsyncTaskWatchIter", atwi);
}

}  // namespace

void register_cortex_tasks(Registrar& r) { register_task_classes(r); }

}  // namespace qel::py
