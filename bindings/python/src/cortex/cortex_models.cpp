// The tasks and memories models for Python: the blocking handles TasksAdapter and MemoriesAdapter,
// their awaitable twins, the records Task and Memory, the watch iterators (blocking and awaitable),
// and the keyword filters all their list and watch methods share.
//
// A handle wraps one model adapter (src/cortex) and the process-wide runtime of the RedEX and Cortex
// classes, on which the model's fold task and the blocking handles' watch tasks run. Every handle,
// twin and database made over one model adapter shares it: closing through any of them closes the
// model for all. Writes, lists, count, snapshot, close and is_running run on the calling thread with
// the interpreter lock held; opens, the waits and the watch starts release it while they wait.
// Closing a model ends its watches once they have delivered the last result the fold published.

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "boundary/registry.hpp"
#include "boundary/watch_iter.hpp"
#include "cortex/db/bundle.hpp"
#include "cortex/memories/adapter.hpp"
#include "cortex/model.hpp"
#include "cortex/qeldb.hpp"
#include "cortex/query.hpp"
#include "cortex/tasks/adapter.hpp"
#include "mesh/zere_frame.hpp"
#include "redex/manager.hpp"
#include "services/redex.hpp"

namespace qel::py {

namespace {

using cortex::MemoryRef;
using cortex::OrderBy;
using cortex::TaskStatus;

[[noreturn]] void cortex_error(const std::string& text) { raise_exception("CortexError", text); }

// ---- texts ---------------------------------------------------------------------------------------

// One code point of UTF-8 text (the text comes from Python, so it is well formed).
char32_t next_code_point(std::string_view s, size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    int extra = b < 0x80 ? 0 : b < 0xe0 ? 1 : b < 0xf0 ? 2 : 3;
    char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1f) : extra == 2 ? (b & 0x0f) : (b & 0x07);
    ++i;
    for (; extra > 0 && i < s.size(); --extra, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
    return cp;
}

// A text between double quotes with backslash escapes: \\, \", \t, \r, \n, \0, and \u{hex} for every
// other character Python's str.isprintable refuses; everything else as it is.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const size_t start = i;
        const char32_t cp = next_code_point(s, i);
        switch (cp) {
            case U'\\': out += "\\\\"; continue;
            case U'"': out += "\\\""; continue;
            case U'\t': out += "\\t"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\0': out += "\\0"; continue;
            default: break;
        }
        if (Py_UNICODE_ISPRINTABLE(static_cast<Py_UCS4>(cp)))
            out.append(s.substr(start, i - start));
        else
            out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
    }
    out += '"';
    return out;
}

// ---- records -------------------------------------------------------------------------------------

struct TaskObject {
    uint64_t id = 0;
    std::string title;
    std::string status;
    uint64_t created_ns = 0;
    uint64_t updated_ns = 0;
};

struct MemoryObject {
    uint64_t id = 0;
    std::string content;
    std::vector<std::string> tags;
    std::string source;
    uint64_t created_ns = 0;
    uint64_t updated_ns = 0;
    bool pinned = false;
};

const char* status_text(TaskStatus s) { return s == TaskStatus::Completed ? "completed" : "pending"; }

pyb::list tasks_to_python(const std::vector<cortex::Task>& tasks) {
    pyb::list out;
    for (const cortex::Task& t : tasks)
        out.append(pyb::cast(TaskObject{t.id, t.title.str(), status_text(t.status), t.created_ns, t.updated_ns}));
    return out;
}

pyb::list memories_to_python(const std::vector<MemoryRef>& batch) {
    pyb::list out;
    for (const MemoryRef& m : batch)
        out.append(
            pyb::cast(MemoryObject{m->id, m->content, m->tags, m->source, m->created_ns, m->updated_ns, m->pinned}));
    return out;
}

// ---- filters -------------------------------------------------------------------------------------

TaskStatus parse_task_status(const std::string& text) {
    const std::string lower = cortex::unicode_lower(text);
    if (lower == "pending") return TaskStatus::Pending;
    if (lower == "completed") return TaskStatus::Completed;
    throw pyb::value_error("invalid status " + debug_quoted(lower) + " (expected 'pending' or 'completed')");
}

OrderBy parse_order(const std::string& text, bool tasks) {
    const std::string lower = cortex::unicode_lower(text);
    if (auto o = cortex::parse_order_by(lower)) return *o;
    if (tasks)
        throw pyb::value_error("invalid order_by " + debug_quoted(lower) +
                               " (expected one of id_asc|id_desc|created_asc|created_desc|updated_asc|updated_desc)");
    throw pyb::value_error("invalid order_by " + debug_quoted(lower));
}

const std::vector<const char*> kTaskFilterNames{
    "status",           "title_contains",    "created_after_ns", "created_before_ns",
    "updated_after_ns", "updated_before_ns", "order_by",         "limit"};
const std::vector<const char*> kMemoryFilterNames{"source",
                                                  "content_contains",
                                                  "tag",
                                                  "any_tag",
                                                  "all_tags",
                                                  "pinned",
                                                  "created_after_ns",
                                                  "created_before_ns",
                                                  "updated_after_ns",
                                                  "updated_before_ns",
                                                  "order_by",
                                                  "limit"};

std::optional<std::string> opt_text(const Args& a, size_t i, const char* name) {
    return opt_arg<std::string>(name, a[i], [](const pyb::object& v) { return to_str(v); });
}
std::optional<uint64_t> opt_u64(const Args& a, size_t i, const char* name) {
    return opt_arg<uint64_t>(name, a[i], [](const pyb::object& v) { return to_u64(v); });
}
std::optional<uint64_t> opt_limit(const Args& a, size_t i) {
    return opt_arg<uint64_t>("limit", a[i], [](const pyb::object& v) { return uint64_t{to_u32(v)}; });
}

// Every keyword converted in signature order first, then the status, then the order.
cortex::TasksQuery task_query(const ArgSpec& spec, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args_kwonly(spec, 0, a, k);
    auto status = opt_text(args, 0, "status");
    auto title = opt_text(args, 1, "title_contains");
    cortex::TasksQuery q;
    q.created_after_ns = opt_u64(args, 2, "created_after_ns");
    q.created_before_ns = opt_u64(args, 3, "created_before_ns");
    q.updated_after_ns = opt_u64(args, 4, "updated_after_ns");
    q.updated_before_ns = opt_u64(args, 5, "updated_before_ns");
    auto order = opt_text(args, 6, "order_by");
    q.limit = opt_limit(args, 7);
    if (status) q.status = parse_task_status(*status);
    if (title) q.title_contains = cortex::TextNeedle(*title);
    if (order) q.order_by = parse_order(*order, true);
    return q;
}

cortex::MemoriesQuery memory_query(const ArgSpec& spec, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args_kwonly(spec, 0, a, k);
    cortex::MemoriesQuery q;
    q.source = opt_text(args, 0, "source");
    auto content = opt_text(args, 1, "content_contains");
    q.tag = opt_text(args, 2, "tag");
    auto tags = [](const pyb::object& v) { return to_str_list(v); };
    if (auto any = opt_arg<std::vector<std::string>>("any_tag", args[3], tags)) q.any_tag = std::move(*any);
    if (auto all = opt_arg<std::vector<std::string>>("all_tags", args[4], tags)) q.all_tags = std::move(*all);
    q.pinned = opt_arg<bool>("pinned", args[5], [](const pyb::object& v) { return to_bool(v); });
    q.created_after_ns = opt_u64(args, 6, "created_after_ns");
    q.created_before_ns = opt_u64(args, 7, "created_before_ns");
    q.updated_after_ns = opt_u64(args, 8, "updated_after_ns");
    q.updated_before_ns = opt_u64(args, 9, "updated_before_ns");
    auto order = opt_text(args, 10, "order_by");
    q.limit = opt_limit(args, 11);
    if (content) q.content_contains = cortex::TextNeedle(*content);
    if (order) q.order_by = parse_order(*order, false);
    return q;
}

std::string task_filter_signature(const char* name) {
    return fmt::format(
        "{}(self, /, *, status=None, title_contains=None, created_after_ns=None, "
        "created_before_ns=None, updated_after_ns=None, updated_before_ns=None, order_by=None, "
        "limit=None)\n--\n\n",
        name);
}

std::string memory_filter_signature(const char* name) {
    return fmt::format(
        "{}(self, /, *, source=None, content_contains=None, tag=None, any_tag=None, all_tags=None, "
        "pinned=None, created_after_ns=None, created_before_ns=None, updated_after_ns=None, "
        "updated_before_ns=None, order_by=None, limit=None)\n--\n\n",
        name);
}

// ---- the model handles ---------------------------------------------------------------------------

template <class Handle>
struct ModelObject {
    Handle handle;
    rt::RuntimeHandle runtime;  // where the fold task runs and the blocking waits wait
};

using TasksObject = ModelObject<cortex::TasksAdapter>;
using MemoriesObject = ModelObject<cortex::MemoriesAdapter>;

template <class Handle>
struct AsyncModelObject {
    Handle handle;
};

using AsyncTasksObject = AsyncModelObject<cortex::TasksAdapter>;
using AsyncMemoriesObject = AsyncModelObject<cortex::MemoriesAdapter>;

// The model's names where its twins differ.
struct ModelTexts {
    const char* cls;  // "TasksAdapter"
};
constexpr ModelTexts kTasks{"TasksAdapter"};
constexpr ModelTexts kMemories{"MemoriesAdapter"};

// A bool argument with the default False: only True or False (None included is refused).
bool flag_arg(const Args& args, size_t i, const pyb::args& a, const pyb::kwargs& k, const char* name) {
    if (!given(a, k, i, name)) return false;
    return convert_arg(name, [&] { return to_bool(args[i]); });
}

// open(redex, origin_hash, persistent=False): returns once the fold has caught up with the log.
template <class Handle>
ModelObject<Handle> open_model(const ModelTexts& t, const pyb::args& a, const pyb::kwargs& k) {
    const std::string display = std::string(t.cls) + ".open()";
    const ArgSpec spec{display.c_str(), {"redex", "origin_hash", "persistent"}, 2};
    Args args = match_args(spec, a, k);
    std::shared_ptr<redex::Redex> redex = extract_redex_arg(args[0]);
    const uint64_t origin = convert_arg("origin_hash", [&] { return to_u64(args[1]); });
    const bool persistent = flag_arg(args, 2, a, k, "persistent");
    rt::RuntimeHandle runtime = redex->runtime();
    auto r = blocking_wait(runtime, Handle::open(redex, origin, persistent));
    if (!r) cortex_error(std::string(t.cls) + " open failed: " + r.error().to_string());
    return ModelObject<Handle>{std::move(*r), std::move(runtime)};
}

// open_from_snapshot(redex, origin_hash, state_bytes, last_seq=None, persistent=False).
template <class Handle>
ModelObject<Handle> open_model_from_snapshot(const ModelTexts& t, const pyb::args& a, const pyb::kwargs& k) {
    const std::string display = std::string(t.cls) + ".open_from_snapshot()";
    const ArgSpec spec{display.c_str(), {"redex", "origin_hash", "state_bytes", "last_seq", "persistent"}, 3};
    Args args = match_args(spec, a, k);
    std::shared_ptr<redex::Redex> redex = extract_redex_arg(args[0]);
    const uint64_t origin = convert_arg("origin_hash", [&] { return to_u64(args[1]); });
    pyb::bytes state = convert_arg("state_bytes", [&] { return to_bytes(args[2]); });
    const std::optional<uint64_t> last_seq = opt_u64(args, 3, "last_seq");
    const bool persistent = flag_arg(args, 4, a, k, "persistent");
    std::string_view view = state;
    std::vector<uint8_t> bytes(view.begin(), view.end());
    rt::RuntimeHandle runtime = redex->runtime();
    auto r = blocking_wait(runtime, Handle::open_from_snapshot(redex, origin, std::move(bytes), last_seq, persistent));
    if (!r) cortex_error(std::string(t.cls) + " open_from_snapshot failed: " + r.error().to_string());
    return ModelObject<Handle>{std::move(*r), std::move(runtime)};
}

template <class Handle>
pyb::tuple snapshot_of(const Handle& h) {
    cortex::ModelSnapshot s = h.snapshot();
    pyb::bytes bytes(reinterpret_cast<const char*>(s.bytes.data()), s.bytes.size());
    pyb::object last = s.last_seq ? pyb::object(pyb::int_(*s.last_seq)) : pyb::object(pyb::none());
    return pyb::make_tuple(bytes, last);
}

uint64_t written(Result<uint64_t, cortex::CortexAdapterError> r, const char* op) {
    if (!r) cortex_error(std::string(op) + " failed: " + r.error().to_string());
    return *r;
}

// ---- read-your-writes ----------------------------------------------------------------------------

std::string folded_through_text(const std::optional<uint64_t>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}

void raise_seq_wait(const cortex::SeqWait& w) {
    if (!w.reached)
        cortex_error("wait_for_seq: fold task stopped; folded_through=" + folded_through_text(w.folded_through));
}

void raise_token_wait(const Result<void, cortex::TokenWaitError>& r) {
    if (!r) cortex_error("wait_for_token: " + r.error().to_string());
}

// The write token of a wait: an instance of the module's WriteToken (or of a subclass); its two
// numbers are read through its getters.
cortex::WriteToken token_arg(const pyb::object& v) {
    pyb::module_ mod = pyb::module_::import("qel._qel");
    if (!pyb::hasattr(mod, "WriteToken") || !pyb::isinstance(v, mod.attr("WriteToken")))
        convert_arg("token", [&] { raise_downcast(v, "WriteToken"); });
    return cortex::WriteToken{to_u64(v.attr("origin_hash")), to_u64(v.attr("seq"))};
}

struct TokenArgs {
    cortex::WriteToken token;
    uint64_t deadline_ms = cortex::kDefaultTokenWaitMs;
};

TokenArgs token_args(const char* display, const pyb::args& a, const pyb::kwargs& k) {
    const ArgSpec spec{display, {"token", "deadline_ms"}, 1};
    Args args = match_args(spec, a, k);
    TokenArgs t;
    t.token = token_arg(args[0]);
    // Omitted keeps the models' default; None is refused like any other non-integer.
    if (given(a, k, 1, "deadline_ms")) t.deadline_ms = convert_arg("deadline_ms", [&] { return to_u64(args[1]); });
    return t;
}

uint64_t seq_arg(const char* display, const pyb::args& a, const pyb::kwargs& k) {
    const ArgSpec spec{display, {"seq"}, 1};
    Args args = match_args(spec, a, k);
    return convert_arg("seq", [&] { return to_u64(args[0]); });
}

template <class Handle>
void blocking_wait_for_seq(const ModelObject<Handle>& self, uint64_t seq) {
    raise_seq_wait(blocking_wait(self.runtime, self.handle.wait_for_seq(seq)));
}

template <class Handle>
void blocking_wait_for_token(const ModelObject<Handle>& self, const TokenArgs& t) {
    if (t.deadline_ms == 0) {
        raise_token_wait(self.handle.adapter()->poll_token(t.token));
        return;
    }
    raise_token_wait(blocking_wait(self.runtime, self.handle.wait_for_token(t.token, t.deadline_ms)));
}

// ---- watches -------------------------------------------------------------------------------------

template <class Item>
using Batch = std::vector<Item>;
template <class Item>
using BatchState = WatchIterState<Batch<Item>>;

template <class Item>
std::shared_ptr<BatchState<Item>> watch_state(cortex::WatchStream<Item> stream) {
    auto pull = [](cortex::WatchStream<Item>& w) { return w.next(); };
    return std::make_shared<BatchState<Item>>(make_item_stream<Batch<Item>>(std::move(stream), pull));
}

template <class Item>
struct WatchIterObject {
    std::shared_ptr<BatchState<Item>> state;
    rt::RuntimeHandle runtime;
};

template <class Item>
struct AsyncWatchIterObject {
    std::shared_ptr<BatchState<Item>> state;
};

using TaskWatchIterObject = WatchIterObject<cortex::Task>;
using MemoryWatchIterObject = WatchIterObject<MemoryRef>;
using AsyncTaskWatchIterObject = AsyncWatchIterObject<cortex::Task>;
using AsyncMemoryWatchIterObject = AsyncWatchIterObject<MemoryRef>;

pyb::object batch_to_python(const Batch<cortex::Task>& b) { return tasks_to_python(b); }
pyb::object batch_to_python(const Batch<MemoryRef>& b) { return memories_to_python(b); }

// The model's item type and watcher for a handle.
template <class Handle>
struct ModelTraits;
template <>
struct ModelTraits<cortex::TasksAdapter> {
    using Item = cortex::Task;
    using Watcher = cortex::TasksWatcher;
    static cortex::TasksQuery query(const ArgSpec& s, const pyb::args& a, const pyb::kwargs& k) {
        return task_query(s, a, k);
    }
};
template <>
struct ModelTraits<cortex::MemoriesAdapter> {
    using Item = MemoryRef;
    using Watcher = cortex::MemoriesWatcher;
    static cortex::MemoriesQuery query(const ArgSpec& s, const pyb::args& a, const pyb::kwargs& k) {
        return memory_query(s, a, k);
    }
};

// The watcher of a watch call: the filters converted and checked, then the subscription taken.
template <class Handle>
typename ModelTraits<Handle>::Watcher make_watcher(const Handle& h, const ArgSpec& spec, const pyb::args& a,
                                                   const pyb::kwargs& k) {
    auto query = ModelTraits<Handle>::query(spec, a, k);
    auto w = h.watcher();
    w.query = std::move(query);
    return w;
}

template <class Handle>
pyb::object blocking_watch(const ModelObject<Handle>& self, const ArgSpec& spec, const pyb::args& a,
                           const pyb::kwargs& k, bool with_snapshot) {
    using Item = typename ModelTraits<Handle>::Item;
    require_this_process(self.handle.adapter()->runtime(), "this adapter");
    auto w = make_watcher(self.handle, spec, a, k);
    std::optional<Batch<Item>> snapshot;
    std::shared_ptr<BatchState<Item>> st;
    {
        // The first evaluation reads the whole state under its read lock.
        ReleasedLock released;
        if (with_snapshot) {
            auto [snap, stream] = self.handle.snapshot_and_watch(std::move(w), self.runtime);
            snapshot = std::move(snap);
            st = watch_state<Item>(std::move(stream));
        } else {
            st = watch_state<Item>(self.handle.watch(std::move(w), self.runtime));
        }
        released.retake();
    }
    pyb::object it = pyb::cast(WatchIterObject<Item>{std::move(st), self.runtime});
    if (!snapshot) return it;
    return pyb::make_tuple(batch_to_python(*snapshot), it);
}

template <class Item>
struct StartedWatch {
    std::optional<Batch<Item>> snapshot;
    std::shared_ptr<BatchState<Item>> state;
};

template <class Handle>
rt::Task<StartedWatch<typename ModelTraits<Handle>::Item>> start_watch_task(Handle h,
                                                                            typename ModelTraits<Handle>::Watcher w,
                                                                            bool with_snapshot) {
    using Item = typename ModelTraits<Handle>::Item;
    StartedWatch<Item> out;
    rt::RuntimeHandle runtime = bridge_runtime();
    if (with_snapshot) {
        auto [snap, stream] = h.snapshot_and_watch(std::move(w), runtime);
        out.snapshot = std::move(snap);
        out.state = watch_state<Item>(std::move(stream));
    } else {
        out.state = watch_state<Item>(h.watch(std::move(w), runtime));
    }
    co_return out;
}

template <class Handle>
pyb::object async_watch(const AsyncModelObject<Handle>& self, const ArgSpec& spec, const pyb::args& a,
                        const pyb::kwargs& k, bool with_snapshot) {
    using Item = typename ModelTraits<Handle>::Item;
    auto w = make_watcher(self.handle, spec, a, k);
    return make_awaitable(start_watch_task<Handle>(self.handle, std::move(w), with_snapshot),
                          [](StartedWatch<Item>& s) -> pyb::object {
                              pyb::object it = pyb::cast(AsyncWatchIterObject<Item>{std::move(s.state)});
                              if (!s.snapshot) return it;
                              return pyb::make_tuple(batch_to_python(*s.snapshot), it);
                          });
}

// ---- the awaitable waits -------------------------------------------------------------------------

template <class Handle>
pyb::object async_wait_for_seq(const Handle& h, uint64_t seq) {
    require_this_process(h.adapter()->runtime(), "this adapter");
    return make_awaitable(h.wait_for_seq(seq), [](cortex::SeqWait& w) -> pyb::object {
        raise_seq_wait(w);
        return pyb::none();
    });
}

rt::Task<Result<void, cortex::TokenWaitError>> decided(Result<void, cortex::TokenWaitError> r) { co_return r; }

template <class Handle>
pyb::object async_wait_for_token(const Handle& h, const TokenArgs& t) {
    auto conv = [](Result<void, cortex::TokenWaitError>& r) -> pyb::object {
        raise_token_wait(r);
        return pyb::none();
    };
    require_this_process(h.adapter()->runtime(), "this adapter");
    // deadline_ms 0: decided now, from the state at the call; the awaitable only delivers it.
    if (t.deadline_ms == 0) return make_awaitable(decided(h.adapter()->poll_token(t.token)), conv);
    return make_awaitable(h.wait_for_token(t.token, t.deadline_ms), conv);
}

// ---- class registration --------------------------------------------------------------------------

template <class Cls, class Obj>
void add_shared_handle_members(Cls& cls) {
    cls.def(
        "count", [](Obj& self) { return self.handle.count(); },
        "count(self, /)\n--\n\nThe number of records in the fold's current state (ignores filters).");
    cls.def(
        "close", [](Obj& self) { self.handle.close(); },
        "close(self, /)\n--\n\nClose the adapter (shared with its twin): later writes raise CortexError. "
        "Idempotent.");
    cls.def(
        "is_running", [](Obj& self) { return self.handle.is_running(); },
        "is_running(self, /)\n--\n\nTrue while the fold task is running.");
}

template <class Item, class Cls>
void add_blocking_iter_members(Cls& it, const char* close_doc) {
    using Obj = WatchIterObject<Item>;
    it.def(
        "__iter__", [](pyb::object self) { return self; }, "__iter__(self, /)\n--\n\n");
    it.def(
        "__next__",
        [](Obj& self) {
        std::shared_ptr<BatchState<Item>> st = self.state;
        std::optional<Batch<Item>> b = blocking_next(st, self.runtime);
        if (!b) raise_stop_iteration();
        return batch_to_python(*b);
        },
        "__next__(self, /)\n--\n\n");
    it.def(
        "close", [](Obj& self) { self.state->close(); }, close_doc);
}

template <class Item, class Cls>
void add_async_iter_members(Cls& it, const char* close_doc, const char* aclose_doc) {
    using Obj = AsyncWatchIterObject<Item>;
    it.def(
        "__aiter__", [](pyb::object self) { return self; }, "__aiter__(self, /)\n--\n\n");
    it.def(
        "__anext__",
        [](Obj& self) { return async_next(self.state, [](Batch<Item>& b) { return batch_to_python(b); }); },
        "__anext__(self, /)\n--\n\n");
    it.def(
        "close", [](Obj& self) { self.state->close(); }, close_doc);
    it.def(
        "aclose", [](Obj& self) { return async_close(self.state); }, aclose_doc);
}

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

// Memory, MemoriesAdapter, MemoryWatchIter, AsyncMemoriesAdapter, AsyncMemoryWatchIter.
void register_memory_classes(Registrar& r) {
    pyb::module_& m = r.module();

    pyb::class_<MemoryObject> mem(m, "Memory", "A materialized memory record.", pyb::is_final());
    mem.def_property_readonly(
        "id", [](MemoryObject& o) { return o.id; }, "The memory's id.");
    mem.def_property_readonly(
        "content", [](MemoryObject& o) { return o.content; }, "Its content as last stored.");
    mem.def_property_readonly(
        "tags",
        [](MemoryObject& o) {
        pyb::list out;
        for (const auto& t : o.tags) out.append(pyb::str(t));
        return out;
        },
        "Its tags, as the latest store or retag set them (a new list each time).");
    mem.def_property_readonly(
        "source", [](MemoryObject& o) { return o.source; }, "The source its latest store named.");
    mem.def_property_readonly(
        "created_ns", [](MemoryObject& o) { return o.created_ns; }, "The `now_ns` of its first store.");
    mem.def_property_readonly(
        "updated_ns", [](MemoryObject& o) { return o.updated_ns; },
        "The `now_ns` of its latest store, retag, pin or unpin.");
    mem.def_property_readonly(
        "pinned", [](MemoryObject& o) { return o.pinned; },
        "True after `pin`, False after `unpin` (a store keeps it).");
    mem.def("__repr__", [](MemoryObject& o) {
        std::string tags = "[";
        for (size_t i = 0; i < o.tags.size(); ++i) {
            if (i) tags += ", ";
            tags += debug_quoted(o.tags[i]);
        }
        tags += "]";
        return fmt::format("Memory(id={}, content={}, tags={}, source={}, pinned={}, created_ns={}, updated_ns={})",
                           o.id, debug_quoted(o.content), tags, debug_quoted(o.source), o.pinned ? "true" : "false",
                           o.created_ns, o.updated_ns);
    });
    r.add_class("Memory", mem);

    static const ArgSpec kList{"MemoriesAdapter.list_memories()", kMemoryFilterNames, 0};
    static const ArgSpec kWatch{"MemoriesAdapter.watch_memories()", kMemoryFilterNames, 0};
    static const ArgSpec kSnapWatch{"MemoriesAdapter.snapshot_and_watch_memories()", kMemoryFilterNames, 0};
    static const ArgSpec kStore{"MemoriesAdapter.store()", {"id", "content", "tags", "source", "now_ns"}, 5};
    static const ArgSpec kRetag{"MemoriesAdapter.retag()", {"id", "tags", "now_ns"}, 3};
    static const ArgSpec kPin{"MemoriesAdapter.pin()", {"id", "now_ns"}, 2};
    static const ArgSpec kUnpin{"MemoriesAdapter.unpin()", {"id", "now_ns"}, 2};
    static const ArgSpec kDelete{"MemoriesAdapter.delete()", {"id"}, 1};
    static const ArgSpec kAList{"AsyncMemoriesAdapter.list_memories()", kMemoryFilterNames, 0};
    static const ArgSpec kAWatch{"AsyncMemoriesAdapter.watch_memories()", kMemoryFilterNames, 0};
    static const ArgSpec kASnapWatch{"AsyncMemoriesAdapter.snapshot_and_watch_memories()", kMemoryFilterNames, 0};
    static const ArgSpec kAStore{"AsyncMemoriesAdapter.store()", {"id", "content", "tags", "source", "now_ns"}, 5};
    static const ArgSpec kARetag{"AsyncMemoriesAdapter.retag()", {"id", "tags", "now_ns"}, 3};
    static const ArgSpec kAPin{"AsyncMemoriesAdapter.pin()", {"id", "now_ns"}, 2};
    static const ArgSpec kAUnpin{"AsyncMemoriesAdapter.unpin()", {"id", "now_ns"}, 2};
    static const ArgSpec kADelete{"AsyncMemoriesAdapter.delete()", {"id"}, 1};
    static const ArgSpec kANew{"AsyncMemoriesAdapter()", {"memories"}, 1};

    auto store = [](const cortex::MemoriesAdapter& h, const ArgSpec& s, const pyb::args& a, const pyb::kwargs& k) {
        Args args = match_args(s, a, k);
        const uint64_t id = convert_arg("id", [&] { return to_u64(args[0]); });
        const std::string content = convert_arg("content", [&] { return to_str(args[1]); });
        std::vector<std::string> tags = convert_arg("tags", [&] { return to_str_list(args[2]); });
        const std::string source = convert_arg("source", [&] { return to_str(args[3]); });
        const uint64_t now = convert_arg("now_ns", [&] { return to_u64(args[4]); });
        return written(h.store(id, content, std::move(tags), source, now), "store");
    };
    auto retag = [](const cortex::MemoriesAdapter& h, const ArgSpec& s, const pyb::args& a, const pyb::kwargs& k) {
        Args args = match_args(s, a, k);
        const uint64_t id = convert_arg("id", [&] { return to_u64(args[0]); });
        std::vector<std::string> tags = convert_arg("tags", [&] { return to_str_list(args[1]); });
        const uint64_t now = convert_arg("now_ns", [&] { return to_u64(args[2]); });
        return written(h.retag(id, std::move(tags), now), "retag");
    };
    auto pin =
        [](const cortex::MemoriesAdapter& h, const ArgSpec& s, const pyb::args& a, const pyb::kwargs& k, bool pinned) {
        Args args = match_args(s, a, k);
        const uint64_t id = convert_arg("id", [&] { return to_u64(args[0]); });
        const uint64_t now = convert_arg("now_ns", [&] { return to_u64(args[1]); });
        return pinned ? written(h.pin(id, now), "pin") : written(h.unpin(id, now), "unpin");
    };
    auto remove = [](const cortex::MemoriesAdapter& h, const ArgSpec& s, const pyb::args& a, const pyb::kwargs& k) {
        Args args = match_args(s, a, k);
        const uint64_t id = convert_arg("id", [&] { return to_u64(args[0]); });
        return written(h.remove(id), "delete");
    };
    auto list = [](const cortex::MemoriesAdapter& h, const ArgSpec& s, const pyb::args& a, const pyb::kwargs& k) {
        cortex::MemoriesQuery q = memory_query(s, a, k);
        return memories_to_python(h.list_memories(q));
    };

    pyb::class_<MemoriesObject> ma(
        m, "MemoriesAdapter",
        "Typed memories adapter handle.\n\nAsync equivalent: :class:`AsyncMemoriesAdapter`, which shares the same "
        "inner\nadapter and has awaitable `wait_for_seq`, `wait_for_token`,\n`watch_memories` and "
        "`snapshot_and_watch_memories`.",
        pyb::is_final());
    ma.def_static(
        "open", [](pyb::args a, pyb::kwargs k) { return open_model<cortex::MemoriesAdapter>(kMemories, a, k); },
        "open(redex, origin_hash, persistent=False)\n--\n\nOpen the memories adapter against a Redex "
        "manager.\nSee `TasksAdapter.open` for the meaning of `persistent`.");
    ma.def_static(
        "open_from_snapshot",
        [](pyb::args a, pyb::kwargs k) { return open_model_from_snapshot<cortex::MemoriesAdapter>(kMemories, a, k); },
        "open_from_snapshot(redex, origin_hash, state_bytes, last_seq=None, persistent=False)\n--\n\n"
        "Open from a snapshot captured via `snapshot()`.");
    ma.def(
        "snapshot", [](MemoriesObject& self) { return snapshot_of(self.handle); },
        "snapshot(self, /)\n--\n\nCapture a state snapshot for restore via `open_from_snapshot`.");
    add_shared_handle_members<decltype(ma), MemoriesObject>(ma);
    ma.def(
        "store", [store](MemoriesObject& self, pyb::args a, pyb::kwargs k) { return store(self.handle, kStore, a, k); },
        "store(self, /, id, content, tags, source, now_ns)\n--\n\nStore memory `id`: `content`, `tags` and `source` at "
        "`now_ns`; a known id keeps its `created_ns` and `pinned` and has the rest replaced.\n\nAppends one event to "
        "the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s `seq`\nwith the adapter's origin "
        "hash; pass it to `wait_for_seq` to read the write back). CortexError\nwhen the adapter is closed or the "
        "append fails.");
    ma.def(
        "retag", [retag](MemoriesObject& self, pyb::args a, pyb::kwargs k) { return retag(self.handle, kRetag, a, k); },
        "retag(self, /, id, tags, now_ns)\n--\n\nReplace the tags of memory `id` at `now_ns` (an unknown id changes "
        "nothing when folded).\n\nAppends one event to the model's RedEX channel and returns its RedEX sequence (a "
        "`WriteToken`'s `seq`\nwith the adapter's origin hash; pass it to `wait_for_seq` to read the write back). "
        "CortexError\nwhen the adapter is closed or the append fails.");
    ma.def(
        "pin", [pin](MemoriesObject& self, pyb::args a, pyb::kwargs k) { return pin(self.handle, kPin, a, k, true); },
        "pin(self, /, id, now_ns)\n--\n\nPin memory `id` at `now_ns` (an unknown id changes nothing when "
        "folded).\n\nAppends one event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s "
        "`seq`\nwith the adapter's origin hash; pass it to `wait_for_seq` to read the write back). CortexError\nwhen "
        "the adapter is closed or the append fails.");
    ma.def(
        "unpin",
        [pin](MemoriesObject& self, pyb::args a, pyb::kwargs k) { return pin(self.handle, kUnpin, a, k, false); },
        "unpin(self, /, id, now_ns)\n--\n\nUnpin memory `id` at `now_ns` (an unknown id changes nothing when "
        "folded).\n\nAppends one event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s "
        "`seq`\nwith the adapter's origin hash; pass it to `wait_for_seq` to read the write back). CortexError\nwhen "
        "the adapter is closed or the append fails.");
    ma.def(
        "delete",
        [remove](MemoriesObject& self, pyb::args a, pyb::kwargs k) { return remove(self.handle, kDelete, a, k); },
        "delete(self, /, id)\n--\n\nRemove memory `id` (an absent id changes nothing when folded).\n\nAppends one "
        "event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s `seq`\nwith the adapter's "
        "origin hash; pass it to `wait_for_seq` to read the write back). CortexError\nwhen the adapter is closed or "
        "the append fails.");
    ma.def(
        "wait_for_seq",
        [](MemoriesObject& self, pyb::args a, pyb::kwargs k) {
        blocking_wait_for_seq(self, seq_arg("MemoriesAdapter.wait_for_seq()", a, k));
        },
        "wait_for_seq(self, /, seq)\n--\n\nBlock until the fold has consumed every entry up to `seq`.");
    ma.def(
        "wait_for_token",
        [](MemoriesObject& self, pyb::args a, pyb::kwargs k) {
        blocking_wait_for_token(self, token_args("MemoriesAdapter.wait_for_token()", a, k));
        },
        "wait_for_token(self, /, token, deadline_ms=1000)\n--\n\nRead-your-writes wait: block until the write "
        "`token` names is applied,\nat most `deadline_ms`. `deadline_ms == 0` only looks once.");
    ma.def(
        "list_memories",
        [list](MemoriesObject& self, pyb::args a, pyb::kwargs k) { return list(self.handle, kList, a, k); },
        (memory_filter_signature("list_memories") + "Snapshot query. All filter args are keyword-only.").c_str());
    ma.def(
        "watch_memories",
        [](MemoriesObject& self, pyb::args a, pyb::kwargs k) { return blocking_watch(self, kWatch, a, k, false); },
        (memory_filter_signature("watch_memories") +
         "Open a reactive watcher. Returns a Python iterator yielding the\nfiltered list (ordered by id unless "
         "`order_by` says otherwise) now\nand again each time it changes.")
            .c_str());
    ma.def(
        "snapshot_and_watch_memories",
        [](MemoriesObject& self, pyb::args a, pyb::kwargs k) { return blocking_watch(self, kSnapWatch, a, k, true); },
        (memory_filter_signature("snapshot_and_watch_memories") +
         "Atomic snapshot + watch. See `TasksAdapter.snapshot_and_watch_tasks`.")
            .c_str());
    r.add_class("MemoriesAdapter", ma);

    pyb::class_<MemoryWatchIterObject> mwi(
        m, "MemoryWatchIter",
        "Sync Python iterator over a live memory filter.\n\nAsync equivalent: :class:`AsyncMemoryWatchIter` — "
        "PEP 525 async\niterator with the same yield shape.",
        pyb::is_final());
    add_blocking_iter_members<MemoryRef>(
        mwi,
        "close(self, /)\n--\n\nTerminate the iterator. Subsequent `__next__` raises\n`StopIteration`. Idempotent.");
    r.add_class("MemoryWatchIter", mwi);

    pyb::class_<AsyncMemoriesObject> ama(
        m, "AsyncMemoriesAdapter",
        "AsyncMemoriesAdapter(memories)\n--\n\nAsync sibling of `MemoriesAdapter`. Construct from a sync\n"
        "`MemoriesAdapter`; the underlying `MemoriesAdapter` is\nshared.\n\nSync equivalent: "
        ":class:`MemoriesAdapter`.",
        pyb::is_final());
    ama.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kANew, a, k);
        if (!pyb::isinstance<MemoriesObject>(args[0]))
            convert_arg("memories", [&] { raise_downcast(args[0], "MemoriesAdapter"); });
        return AsyncMemoriesObject{args[0].cast<MemoriesObject&>().handle};
    }));
    ama.def(
        "store",
        [store](AsyncMemoriesObject& self, pyb::args a, pyb::kwargs k) { return store(self.handle, kAStore, a, k); },
        "store(self, /, id, content, tags, source, now_ns)\n--\n\nStore memory `id`: `content`, `tags` and `source` at "
        "`now_ns`; a known id keeps its `created_ns` and `pinned` and has the rest replaced.\n\nAppends one event to "
        "the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s `seq`\nwith the adapter's origin "
        "hash; pass it to `wait_for_seq` to read the write back). CortexError\nwhen the adapter is closed or the "
        "append fails. Sync: the append does not wait for the fold.");
    ama.def(
        "retag",
        [retag](AsyncMemoriesObject& self, pyb::args a, pyb::kwargs k) { return retag(self.handle, kARetag, a, k); },
        "retag(self, /, id, tags, now_ns)\n--\n\nReplace the tags of memory `id` at `now_ns` (an unknown id changes "
        "nothing when folded).\n\nAppends one event to the model's RedEX channel and returns its RedEX sequence (a "
        "`WriteToken`'s `seq`\nwith the adapter's origin hash; pass it to `wait_for_seq` to read the write back). "
        "CortexError\nwhen the adapter is closed or the append fails. Sync: the append does not wait for the fold.");
    ama.def(
        "pin",
        [pin](AsyncMemoriesObject& self, pyb::args a, pyb::kwargs k) { return pin(self.handle, kAPin, a, k, true); },
        "pin(self, /, id, now_ns)\n--\n\nPin memory `id` at `now_ns` (an unknown id changes nothing when "
        "folded).\n\nAppends one event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s "
        "`seq`\nwith the adapter's origin hash; pass it to `wait_for_seq` to read the write back). CortexError\nwhen "
        "the adapter is closed or the append fails. Sync: the append does not wait for the fold.");
    ama.def(
        "unpin",
        [pin](AsyncMemoriesObject& self, pyb::args a, pyb::kwargs k) { return pin(self.handle, kAUnpin, a, k, false); },
        "unpin(self, /, id, now_ns)\n--\n\nUnpin memory `id` at `now_ns` (an unknown id changes nothing when "
        "folded).\n\nAppends one event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s "
        "`seq`\nwith the adapter's origin hash; pass it to `wait_for_seq` to read the write back). CortexError\nwhen "
        "the adapter is closed or the append fails. Sync: the append does not wait for the fold.");
    ama.def(
        "delete",
        [remove](AsyncMemoriesObject& self, pyb::args a, pyb::kwargs k) { return remove(self.handle, kADelete, a, k); },
        "delete(self, /, id)\n--\n\nRemove memory `id` (an absent id changes nothing when folded).\n\nAppends one "
        "event to the model's RedEX channel and returns its RedEX sequence (a `WriteToken`'s `seq`\nwith the adapter's "
        "origin hash; pass it to `wait_for_seq` to read the write back). CortexError\nwhen the adapter is closed or "
        "the append fails. Sync: the append does not wait for the fold.");
    add_shared_handle_members<decltype(ama), AsyncMemoriesObject>(ama);
    ama.def(
        "snapshot", [](AsyncMemoriesObject& self) { return snapshot_of(self.handle); },
        "snapshot(self, /)\n--\n\nCapture a state snapshot for restore via\n`MemoriesAdapter.open_from_snapshot`. "
        "Sync: taken from the in-memory state.");
    ama.def(
        "list_memories",
        [list](AsyncMemoriesObject& self, pyb::args a, pyb::kwargs k) { return list(self.handle, kAList, a, k); },
        (memory_filter_signature("list_memories") + "In-memory query over the fold's current state. Sync.").c_str());
    ama.def(
        "wait_for_seq",
        [](AsyncMemoriesObject& self, pyb::args a, pyb::kwargs k) {
        return async_wait_for_seq(self.handle, seq_arg("AsyncMemoriesAdapter.wait_for_seq()", a, k));
        },
        "wait_for_seq(self, /, seq)\n--\n\nAwait the fold task to consume up to `seq`. Returns an\n"
        "awaitable resolving to ``None`` on success.");
    ama.def(
        "wait_for_token",
        [](AsyncMemoriesObject& self, pyb::args a, pyb::kwargs k) {
        return async_wait_for_token(self.handle, token_args("AsyncMemoriesAdapter.wait_for_token()", a, k));
        },
        "wait_for_token(self, /, token, deadline_ms=1000)\n--\n\nRead-your-writes wait. `deadline_ms == 0` is a "
        "non-blocking\npoll (raises immediately if the token isn't ready).");
    ama.def(
        "watch_memories",
        [](AsyncMemoriesObject& self, pyb::args a, pyb::kwargs k) { return async_watch(self, kAWatch, a, k, false); },
        (memory_filter_signature("watch_memories") +
         "Returns an awaitable resolving to an `AsyncMemoryWatchIter`\nover the live fold stream. Use ``async for`` "
         "on the\nreturned iterator.")
            .c_str());
    ama.def(
        "snapshot_and_watch_memories",
        [](AsyncMemoriesObject& self, pyb::args a, pyb::kwargs k) {
        return async_watch(self, kASnapWatch, a, k, true);
        },
        (memory_filter_signature("snapshot_and_watch_memories") +
         "Atomic snapshot + watch. Returns an awaitable resolving to\n``(snapshot_list, AsyncMemoryWatchIter)``.")
            .c_str());
    r.add_class("AsyncMemoriesAdapter", ama);

    pyb::class_<AsyncMemoryWatchIterObject> amwi(
        m, "AsyncMemoryWatchIter",
        "Async sibling of `MemoryWatchIter`. PEP 525 async iterator\n(``async for batch in iter:``). Each yield "
        "is a batch of\n`Memory` objects matching the watch's filters.\n\nSync equivalent: :class:`MemoryWatchIter`.",
        pyb::is_final());
    add_async_iter_members<MemoryRef>(
        amwi,
        "close(self, /)\n--\n\nStop the iterator. Idempotent. Subsequent `__anext__` calls\nraise "
        "`StopAsyncIteration`.",
        "aclose(self, /)\n--\n\nAsync alias for :meth:`close` so users can write\n``await iter.aclose()``.");
    r.add_class("AsyncMemoryWatchIter", amwi);
}

// ---- QelDb ---------------------------------------------------------------------------------------

struct QelDbObject {
    std::optional<cortex::TasksAdapter> tasks;
    std::optional<cortex::MemoriesAdapter> memories;
    rt::RuntimeHandle runtime;
};

[[noreturn]] void qeldb_error(const std::string& text) { raise_exception("QelDbError", text); }

// The database's configuration (the switches not given keep their defaults there) and where the
// persistent files go.
struct QelDbArgs {
    cortex::QelDbConfig config;
    std::optional<std::string> persistent_dir;
};

// The keyword-only arguments from `first` on, converted in signature order.
QelDbArgs qeldb_args(const Args& args, size_t first, const pyb::args& a, const pyb::kwargs& k) {
    QelDbArgs q;
    q.config.origin_hash = convert_arg("origin_hash", [&] { return to_u64(args[first]); });
    q.persistent_dir = convert_arg("persistent_dir", [&] { return to_opt_str(args[first + 1]); });
    auto flag = [&](size_t i, const char* name, bool& out) {
        if (given(a, k, first + i, name)) out = convert_arg(name, [&] { return to_bool(args[first + i]); });
    };
    flag(2, "persistent", q.config.persistent);
    flag(3, "with_tasks", q.config.with_tasks);
    flag(4, "with_memories", q.config.with_memories);
    return q;
}

std::shared_ptr<redex::Redex> qeldb_manager(const QelDbArgs& q) {
    return q.persistent_dir ? redex::Redex::with_persistent_dir(std::filesystem::path(*q.persistent_dir))
                            : redex::Redex::create();
}

// Opens each requested model, from its bundle entry when there is one; a failure closes what was
// opened before it.
QelDbObject open_qeldb(const QelDbArgs& q, const std::optional<cortex::QelDbBundle>& bundle) {
    const cortex::QelDbConfig& c = q.config;
    std::shared_ptr<redex::Redex> redex = qeldb_manager(q);
    QelDbObject db;
    db.runtime = redex->runtime();
    auto entry_bytes = [](const cortex::BundleEntry& e) { return e.state_bytes; };
    if (c.with_tasks) {
        const cortex::BundleEntry* e = bundle && bundle->tasks ? &*bundle->tasks : nullptr;
        auto r = e ? blocking_wait(db.runtime, cortex::TasksAdapter::open_from_snapshot(
                                                   redex, c.origin_hash, entry_bytes(*e), e->last_seq, c.persistent))
                   : blocking_wait(db.runtime, cortex::TasksAdapter::open(redex, c.origin_hash, c.persistent));
        if (!r)
            cortex_error(std::string(e ? "TasksAdapter open_from_snapshot failed: " : "TasksAdapter open failed: ") +
                         r.error().to_string());
        db.tasks = std::move(*r);
    }
    if (c.with_memories) {
        const cortex::BundleEntry* e = bundle && bundle->memories ? &*bundle->memories : nullptr;
        auto r = e ? blocking_wait(db.runtime, cortex::MemoriesAdapter::open_from_snapshot(
                                                   redex, c.origin_hash, entry_bytes(*e), e->last_seq, c.persistent))
                   : blocking_wait(db.runtime, cortex::MemoriesAdapter::open(redex, c.origin_hash, c.persistent));
        if (!r) {
            if (db.tasks) db.tasks->close();  // nobody else holds it
            cortex_error(
                std::string(e ? "MemoriesAdapter open_from_snapshot failed: " : "MemoriesAdapter open failed: ") +
                r.error().to_string());
        }
        db.memories = std::move(*r);
    }
    return db;
}

template <class Handle>
cortex::BundleEntry bundle_entry(const Handle& h) {
    cortex::ModelSnapshot s = h.snapshot();
    return cortex::BundleEntry{std::move(s.bytes), s.last_seq};
}

void register_qeldb_class(Registrar& r) {
    pyb::module_& m = r.module();
    static const ArgSpec kOpen{
        "QelDb.open()", {"origin_hash", "persistent_dir", "persistent", "with_tasks", "with_memories"}, 1};
    static const ArgSpec kOpenSnap{
        "QelDb.open_from_snapshot()",
        {"bundle", "origin_hash", "persistent_dir", "persistent", "with_tasks", "with_memories"},
        2};
    pyb::class_<QelDbObject> db(
        m, "QelDb",
        "Unified QelDB handle bundling `TasksAdapter` + `MemoriesAdapter`.\n\nBuilt through `open` or "
        "`open_from_snapshot`; the per-model work (writing,\nlisting, watching) goes through the adapters of the "
        "`tasks` and\n`memories` properties, and raw event access through those adapters or\nRedEX directly.",
        pyb::is_final());
    db.def_static(
        "open",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args_kwonly(kOpen, 0, a, k);
        return open_qeldb(qeldb_args(args, 0, a, k), std::nullopt);
        },
        "open(*, origin_hash, persistent_dir=None, persistent=False, with_tasks=False, with_memories=False)\n--\n\n"
        "Open a QelDB with the requested models; each enabled model runs its own\nfold task.");
    db.def_static(
        "open_from_snapshot",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args_kwonly(kOpenSnap, 1, a, k);
        pyb::bytes bundle = convert_arg("bundle", [&] { return to_bytes(args[0]); });
        QelDbArgs q = qeldb_args(args, 1, a, k);
        std::string_view view = bundle;
        auto decoded = cortex::decode_qeldb_bundle(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(view.data()), view.size()));
        if (!decoded) qeldb_error("decode bundle: snapshot: " + decoded.error().to_string());
        return open_qeldb(q, *decoded);
        },
        "open_from_snapshot(bundle, *, origin_hash, persistent_dir=None, persistent=False, with_tasks=False, "
        "with_memories=False)\n--\n\n"
        "Open a QelDB and restore each enabled model's state from `bundle`; a\nmodel whose entry is `None` opens "
        "from scratch, as `open` would.");
    db.def(
        "snapshot",
        [](QelDbObject& self) {
        cortex::QelDbBundle b;
        if (self.tasks) b.tasks = bundle_entry(*self.tasks);
        if (self.memories) b.memories = bundle_entry(*self.memories);
        std::vector<uint8_t> bytes = cortex::encode_qeldb_bundle(b);
        return pyb::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        },
        "snapshot(self, /)\n--\n\nEvery enabled model in one opaque blob: persist it and hand it to\n"
        "`open_from_snapshot` later.");
    db.def(
        "close",
        [](QelDbObject& self) {
        if (self.tasks) self.tasks->close();
        if (self.memories) self.memories->close();
        },
        "close(self, /)\n--\n\nClose every enabled adapter. Idempotent.");
    db.def_property_readonly(
        "tasks",
        [](QelDbObject& self) -> pyb::object {
            if (!self.tasks) return pyb::none();
            return pyb::cast(TasksObject{*self.tasks, self.runtime});
        },
        "The tasks adapter, or None when the model was not enabled.");
    db.def_property_readonly(
        "memories",
        [](QelDbObject& self) -> pyb::object {
            if (!self.memories) return pyb::none();
            return pyb::cast(MemoriesObject{*self.memories, self.runtime});
        },
        "The memories adapter, or None when the model was not enabled.");
    db.def("__repr__", [](QelDbObject& self) {
        return fmt::format("QelDb(tasks={}, memories={})", self.tasks ? "true" : "false",
                           self.memories ? "true" : "false");
    });
    r.add_class("QelDb", db);
}

}  // namespace

void register_cortex_tasks(Registrar& r) { register_task_classes(r); }
void register_cortex_memories(Registrar& r) { register_memory_classes(r); }
void register_qeldb(Registrar& r) { register_qeldb_class(r); }

}  // namespace qel::py
