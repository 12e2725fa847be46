#pragma once
// What the Cortex model faces share across their files (tasks.cpp: Task, TasksAdapter, the task watch
// iterators and the awaitable twins; memories.cpp: the same for memories; qeldb.cpp: QelDb): the
// records, the keyword filters all their list and watch methods share, the model handles and their
// opens, the read-your-writes waits, the watches (blocking and awaitable) and the members both twins
// of a model add. The definitions that are no templates are in cortex_models.cpp.
//
// A handle wraps one model adapter (src/cortex) and the process-wide runtime of the RedEX and Cortex
// classes, on which the model's fold task and the blocking handles' watch tasks run. Every handle,
// twin and database made over one model adapter shares it: closing through any of them closes the
// model for all. Writes, lists, count, snapshot, close and is_running run on the calling thread with
// the interpreter lock held; opens, the waits and the watch starts release it while they wait.
// Closing a model ends its watches once they have delivered the last result the fold published.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boundary/registry.hpp"
#include "boundary/watch_iter.hpp"
#include "cortex/memories/adapter.hpp"
#include "cortex/model.hpp"
#include "cortex/query.hpp"
#include "cortex/tasks/adapter.hpp"
#include "mesh/zere_frame.hpp"
#include "services/redex.hpp"

namespace qel::py::cortex_faces {

using cortex::MemoryRef;
using cortex::OrderBy;
using cortex::TaskStatus;

// CortexError with the text.
[[noreturn]] void cortex_error(const std::string& text);

// ---- texts ---------------------------------------------------------------------------------------

// A text between double quotes with backslash escapes: \\, \", \t, \r, \n, \0, and \u{hex} for every
// other character Python's str.isprintable refuses; everything else as it is.
std::string debug_quoted(std::string_view s);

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

const char* status_text(TaskStatus s);

pyb::list tasks_to_python(const std::vector<cortex::Task>& tasks);

pyb::list memories_to_python(const std::vector<MemoryRef>& batch);

// ---- filters -------------------------------------------------------------------------------------

TaskStatus parse_task_status(const std::string& text);

OrderBy parse_order(const std::string& text, bool tasks);

// The keywords of the list and watch methods, in signature order.
extern const std::vector<const char*> kTaskFilterNames;
extern const std::vector<const char*> kMemoryFilterNames;

// An optional keyword of a filter: None or absent is nothing.
std::optional<std::string> opt_text(const Args& a, size_t i, const char* name);
std::optional<uint64_t> opt_u64(const Args& a, size_t i, const char* name);
std::optional<uint64_t> opt_limit(const Args& a, size_t i);

// Every keyword converted in signature order first, then the status, then the order.
cortex::TasksQuery task_query(const ArgSpec& spec, const pyb::args& a, const pyb::kwargs& k);

cortex::MemoriesQuery memory_query(const ArgSpec& spec, const pyb::args& a, const pyb::kwargs& k);

std::string task_filter_signature(const char* name);

std::string memory_filter_signature(const char* name);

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
bool flag_arg(const Args& args, size_t i, const pyb::args& a, const pyb::kwargs& k, const char* name);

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

uint64_t written(Result<uint64_t, cortex::CortexAdapterError> r, const char* op);

// ---- read-your-writes ----------------------------------------------------------------------------

std::string folded_through_text(const std::optional<uint64_t>& v);

void raise_seq_wait(const cortex::SeqWait& w);

void raise_token_wait(const Result<void, cortex::TokenWaitError>& r);

// The write token of a wait: an instance of the module's WriteToken (or of a subclass); its two
// numbers are read through its getters.
cortex::WriteToken token_arg(const pyb::object& v);

struct TokenArgs {
    cortex::WriteToken token;
    uint64_t deadline_ms = cortex::kDefaultTokenWaitMs;
};

TokenArgs token_args(const char* display, const pyb::args& a, const pyb::kwargs& k);

uint64_t seq_arg(const char* display, const pyb::args& a, const pyb::kwargs& k);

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

pyb::object batch_to_python(const Batch<cortex::Task>& b);
pyb::object batch_to_python(const Batch<MemoryRef>& b);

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

// A token wait already decided, as a task the awaitable delivers.
rt::Task<Result<void, cortex::TokenWaitError>> decided(Result<void, cortex::TokenWaitError> r);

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

}  // namespace qel::py::cortex_faces
