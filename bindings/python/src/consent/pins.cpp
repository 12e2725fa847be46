// The machine-shared pin store from Python: PinStore (blocking, on the awaitable runtime with the
// interpreter lock released), AsyncPinStore (the same operations as awaitables), AsyncPinWatcher and
// PinChange (a live subscription to the approved set), default_pin_store_path and PinsError. The
// file, its lock, its format and the watcher are the SDK's (sdk/pins/); a failure of the store is
// PinsError "pins: <store error>".

#include <algorithm>
#include <utility>

#include "boundary/bridge.hpp"
#include "boundary/watch_iter.hpp"
#include "consent/consent.hpp"
#include "mesh/zere_frame.hpp"
#include "sdk/pins/store.hpp"
#include "sdk/pins/watcher.hpp"

namespace qel::py {

namespace {

namespace pins = sdk::pins;
using pins::CapabilityId;
using pins::PinState;
using pins::PinStoreError;

template <class T>
using PinResult = Result<T, PinStoreError>;

struct PinStoreObject {
    std::string path;
};
struct AsyncPinStoreObject {
    std::string path;
};
struct PinChangeObject {
    std::vector<std::string> added, removed;
};
using WatchState = WatchIterState<pins::PinChange>;
struct AsyncPinWatcherObject {
    std::shared_ptr<WatchState> state;
};

[[noreturn]] void raise_pins(const PinStoreError& e) { raise_exception("PinsError", "pins: " + e.to_string()); }

template <class T>
T value_or_raise(PinResult<T>& r) {
    if (!r) raise_pins(r.error());
    return std::move(*r);
}

// os.fspath of the argument, which must give a str.
std::string path_arg(pyb::handle h) {
    PyObject* p = PyOS_FSPath(h.ptr());
    if (!p) throw pyb::error_already_set();
    pyb::object path = pyb::reinterpret_steal<pyb::object>(p);
    return to_str(path);
}

pins::PinStore store_at(const std::string& path) { return pins::PinStore(bridge_runtime(), path); }

pyb::list listing(const std::vector<std::pair<CapabilityId, PinState>>& records) {
    std::vector<std::pair<std::string, std::string>> rows;
    rows.reserve(records.size());
    for (const auto& [id, s] : records) rows.emplace_back(id.display(), std::string(pins::pin_state_name(s)));
    std::sort(rows.begin(), rows.end());
    pyb::list out;
    for (auto& [id, s] : rows) out.append(pyb::make_tuple(id, s));
    return out;
}

pyb::object state_value(const std::optional<PinState>& s) {
    if (!s) return pyb::none();
    return pyb::str(std::string(pins::pin_state_name(*s)));
}

// The eight store operations, each as the task it runs and the conversion of its outcome (with the
// interpreter lock held); both classes use these.
enum class Op : uint8_t { Request, Approve, Reject, IsApproved, State, Approved, Pending, List };

struct OpSpec {
    Op op;
    const char* name;
    bool takes_id;
    const char* doc;
};

constexpr OpSpec kOps[] = {
    {Op::Request, "request", true,
     "Record a pin request (the model-callable verb): writes a \"pending\" record if none exists; an\n"
     "existing record, pending or approved, is left untouched (a request never upgrades a pin). Returns\n"
     "the resulting state."},
    {Op::Approve, "approve", true,
     "Approve a pin (operator verb; creates the record if absent). Returns whether this changed the\n"
     "stored state."},
    {Op::Reject, "reject", true,
     "Reject, that is remove, a pin entirely (operator verb). Returns whether a record was removed."},
    {Op::IsApproved, "is_approved", true, "Is the capability approved (fresh snapshot)?"},
    {Op::State, "state", true, "The capability's state — `\"pending\"`, `\"approved\"`, or `None`."},
    {Op::Approved, "approved", false, "Every approved capability's display id, sorted."},
    {Op::Pending, "pending", false, "Every pending capability's display id, sorted."},
    {Op::List, "list", false, "All records as `(cap_id, state)` tuples, sorted by cap_id."},
};

// One operation's task, yielding its converter: a function that builds the Python value (or raises)
// once the interpreter lock is held.
using Converter = std::function<pyb::object()>;

template <class T, class Conv>
rt::Task<Converter> converted(rt::Task<PinResult<T>> task, Conv conv) {
    auto shared = std::make_shared<PinResult<T>>(co_await std::move(task));
    co_return Converter([shared, conv]() -> pyb::object { return conv(value_or_raise(*shared)); });
}

// A coroutine, so the store its member tasks refer to lives until they end.
rt::Task<Converter> run_op(Op op, std::string path, CapabilityId id) {
    const pins::PinStore store = store_at(path);
    auto as_bool = [](bool b) -> pyb::object { return pyb::bool_(b); };
    auto as_ids = [](std::vector<CapabilityId> ids) -> pyb::object { return str_list(pins::sorted_displays(ids)); };
    // Each task is made before it is awaited (see the g++ 12 note in runtime/runtime.hpp).
    std::optional<rt::Task<Converter>> task;
    switch (op) {
        case Op::Request:
            task.emplace(converted(store.request(std::move(id)), [](PinState s) -> pyb::object {
                return pyb::str(std::string(pins::pin_state_name(s)));
            }));
            break;
        case Op::Approve: task.emplace(converted(store.approve(std::move(id)), as_bool)); break;
        case Op::Reject: task.emplace(converted(store.reject(std::move(id)), as_bool)); break;
        case Op::IsApproved: task.emplace(converted(store.is_approved(std::move(id)), as_bool)); break;
        case Op::State: task.emplace(converted(store.state(std::move(id)), state_value)); break;
        case Op::Approved: task.emplace(converted(store.approved(), as_ids)); break;
        case Op::Pending: task.emplace(converted(store.pending(), as_ids)); break;
        case Op::List:
            task.emplace(converted(store.list(), [](const std::vector<std::pair<CapabilityId, PinState>>& rows) {
                return pyb::object(listing(rows));
            }));
            break;
    }
    Converter done = co_await std::move(*task);
    co_return done;
}

// The arguments of one operation: the id converted at the call (before anything starts).
CapabilityId op_id(const OpSpec& spec, const std::string& display, const pyb::args& a, const pyb::kwargs& k) {
    if (!spec.takes_id) {
        match_args(ArgSpec{display.c_str(), {}, 0}, a, k);
        return {};
    }
    Args args = match_args(ArgSpec{display.c_str(), {"cap_id"}, 1}, a, k);
    return extract_cap_id(args[0]);
}

std::string signature_doc(const OpSpec& spec) {
    return std::string(spec.name) + (spec.takes_id ? "(self, /, cap_id)" : "(self, /)") + "\n--\n\n";
}

pyb::object change_object(pins::PinChange c) {
    return pyb::cast(std::make_unique<PinChangeObject>(PinChangeObject{std::move(c.added), std::move(c.removed)}));
}

pyb::object watcher_object(std::unique_ptr<pins::PinWatcher> w) {
    auto stream = make_item_stream<pins::PinChange>(
        std::move(w), [](std::unique_ptr<pins::PinWatcher>& source) { return source->next(); });
    return pyb::cast(std::make_unique<AsyncPinWatcherObject>(
        AsyncPinWatcherObject{std::make_shared<WatchState>(std::move(stream))}));
}

std::string list_repr(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += quoted_escaped(items[i]);
    }
    return out + "]";
}

template <class Obj>
void add_path_members(pyb::class_<Obj>& cls, const char* class_name) {
    cls.def_property_readonly(
        "path", [](const Obj& self) { return self.path; }, "The store's file path.");
    const std::string prefix = std::string(class_name) + "(path='";
    cls.def("__repr__", [prefix](const Obj& self) { return prefix + self.path + "')"; });
}

}  // namespace

void register_pin_classes(Registrar& r) {
    pyb::module_& m = r.module();

    pyb::class_<PinStoreObject> ps(
        m, "PinStore",
        "PinStore(path)\n--\n\n"
        "A path-scoped handle on the persistent, machine-shared pin store. Reads load a fresh snapshot;\n"
        "every mutation is a load, apply, save transaction under the store's cross-process lock, so no\n"
        "other process or thread is overwritten by a stale snapshot. The interpreter lock is released for\n"
        "every store operation. `request` is the model-callable verb (it only ever writes a pending\n"
        "record); `approve` and `reject` are operator verbs that do not belong in any model loop.",
        pyb::is_final());
    ps.def(pyb::init([](pyb::args a, pyb::kwargs k) {
               Args args = match_args(ArgSpec{"PinStore()", {"path"}, 1}, a, k);
               return std::make_unique<PinStoreObject>(
                   PinStoreObject{convert_arg("path", [&] { return path_arg(args[0]); })});
           }),
           "__init__(self, /, path)\n--\n\n"
           "A handle on the pin-store file at `path` (a missing file is an empty store; nothing is read or\n"
           "written until a method runs). default_pin_store_path() gives the machine-shared one.");
    add_path_members(ps, "PinStore");
    for (const OpSpec& spec : kOps) {
        const std::string display = std::string("PinStore.") + spec.name + "()";
        ps.def(
            spec.name,
            [spec, display](const PinStoreObject& self, pyb::args a, pyb::kwargs k) {
            CapabilityId id = op_id(spec, display, a, k);
            Converter done = blocking_wait(bridge_runtime(), run_op(spec.op, self.path, std::move(id)));
            return done();
            },
            (signature_doc(spec) + spec.doc).c_str());
    }
    r.add_class("PinStore", ps);

    pyb::class_<AsyncPinStoreObject> as(m, "AsyncPinStore",
                                        "AsyncPinStore(path)\n--\n\n"
                                        "Async dual of :class:`PinStore` — the same path-scoped, lock-protected\n"
                                        "operations as awaitables on the shared bridge runtime. Construct with\n"
                                        "the store path; use from `asyncio` code that must not block the loop on\n"
                                        "the cross-process lock.",
                                        pyb::is_final());
    as.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{"AsyncPinStore()", {"path"}, 1}, a, k);
        return std::make_unique<AsyncPinStoreObject>(
            AsyncPinStoreObject{convert_arg("path", [&] { return path_arg(args[0]); })});
    }));
    add_path_members(as, "AsyncPinStore");
    for (const OpSpec& spec : kOps) {
        const std::string display = std::string("AsyncPinStore.") + spec.name + "()";
        as.def(
            spec.name,
            [spec, display](const AsyncPinStoreObject& self, pyb::args a, pyb::kwargs k) {
            CapabilityId id = op_id(spec, display, a, k);
            return make_awaitable(run_op(spec.op, self.path, std::move(id)), [](Converter& done) { return done(); });
            },
            (signature_doc(spec) + "Awaitable :meth:`PinStore." + spec.name + "`.").c_str());
    }
    as.def(
        "watch",
        [](const AsyncPinStoreObject& self, pyb::args a, pyb::kwargs k) {
        match_args(ArgSpec{"AsyncPinStore.watch()", {}, 0}, a, k);
        return make_awaitable(
            pins::PinWatcher::watch(bridge_runtime(), self.path),
            [](PinResult<std::unique_ptr<pins::PinWatcher>>& w) { return watcher_object(value_or_raise(w)); });
        },
        "watch(self, /)\n--\n\n"
        "Subscribe to approved-pin changes, discarding the initial snapshot.\n"
        "Returns an :class:`AsyncPinWatcher`.");
    as.def(
        "snapshot_and_watch",
        [](const AsyncPinStoreObject& self, pyb::args a, pyb::kwargs k) {
        match_args(ArgSpec{"AsyncPinStore.snapshot_and_watch()", {}, 0}, a, k);
        using Both = std::pair<std::vector<CapabilityId>, std::unique_ptr<pins::PinWatcher>>;
        return make_awaitable(pins::PinWatcher::snapshot_and_watch(bridge_runtime(), self.path),
                              [](PinResult<Both>& both) {
            Both b = value_or_raise(both);
            pyb::list snapshot = str_list(pins::sorted_displays(b.first));
            return pyb::object(pyb::make_tuple(snapshot, watcher_object(std::move(b.second))));
        });
        },
        "snapshot_and_watch(self, /)\n--\n\n"
        "Snapshot the currently-approved capabilities AND subscribe to changes,\n"
        "atomically. Returns ``(approved: list[str], AsyncPinWatcher)`` — promote\n"
        "the snapshot, then ``async for change in watcher:`` to consume deltas.\n"
        "The subscription is an OS file watcher, so an approval or revocation made\n"
        "by another process (``PinStore(path).approve(cap_id)`` there) arrives as an\n"
        "event, not a poll.");
    r.add_class("AsyncPinStore", as);

    pyb::class_<AsyncPinWatcherObject> aw(m, "AsyncPinWatcher",
                                          "An async iterator over approved-pin changes in the machine-shared store,\n"
                                          "backed by an OS file watcher (not polling). Consume it with\n"
                                          "``async for change in watcher:``; each ``change`` is a :class:`PinChange`.",
                                          pyb::is_final());
    aw.def("__aiter__", [](pyb::object self) { return self; });
    aw.def("__anext__", [](const AsyncPinWatcherObject& self) {
        self.state->owner().check("this watcher");
        // A cancelled pull leaves the subscription running: the next pull waits for the next change.
        return make_awaitable(WatchState::next(self.state), [](std::optional<pins::PinChange>& c) {
            if (!c) raise_stop_async_iteration();
            return change_object(std::move(*c));
        });
    });
    aw.def(
        "close", [](const AsyncPinWatcherObject& self) { self.state->close(); },
        "close(self, /)\n--\n\n"
        "Stop the subscription now: the file watcher ends and a pending or later __anext__ raises\n"
        "StopAsyncIteration. Closing again does nothing.");
    aw.def(
        "aclose", [](const AsyncPinWatcherObject& self) { return async_close(self.state); },
        "aclose(self, /)\n--\n\nAwaitable close(): stops the subscription at once, resolves to None.");
    r.add_class("AsyncPinWatcher", aw);

    pyb::class_<PinChangeObject> pc(m, "PinChange",
                                    "A single approved-pin change: which capabilities became approved, and which\n"
                                    "are no longer approved, since the previous event. Yielded by\n"
                                    ":class:`AsyncPinWatcher`.",
                                    pyb::is_final());
    pc.def_property_readonly(
        "added", [](const PinChangeObject& self) { return str_list(self.added); },
        "Capabilities newly `approved` (display ids).");
    pc.def_property_readonly(
        "removed", [](const PinChangeObject& self) { return str_list(self.removed); },
        "Capabilities no longer `approved` (display ids).");
    pc.def("__repr__", [](const PinChangeObject& self) {
        return "PinChange(added=" + list_repr(self.added) + ", removed=" + list_repr(self.removed) + ")";
    });
    r.add_class("PinChange", pc);
}

void register_pin_functions(Registrar& r) {
    r.add_function(
        "default_pin_store_path",
        pyb::cpp_function(
            [](pyb::args a, pyb::kwargs k) -> pyb::object {
                match_args(ArgSpec{"default_pin_store_path()", {}, 0}, a, k);
                auto p = pins::default_pin_store_path();
                if (!p) return pyb::none();
                const std::string text = p->string();
                PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
                if (!decoded) throw pyb::error_already_set();
                return pyb::reinterpret_steal<pyb::object>(decoded);
            },
            pyb::name("default_pin_store_path"), pyb::scope(r.module()),
            "default_pin_store_path()\n--\n\n"
            "The per-user default pin store, \"<local data>/qel-mesh/mcp-pins.json\" (the user data folder,\n"
            "falling back to the home directory), or None if neither resolves. It is the file the command-line\n"
            "tool and a running serving process use: passing it to PinStore, AsyncPinStore or a\n"
            "CapabilityGateway makes a Python client share consent decisions with the rest of the machine (an\n"
            "approval made anywhere is honoured everywhere) without hard-coding the path."));
}

void register_consent(Registrar& r) {
    register_consent_classes(r);  // CapabilityId, ConsentPolicy
    register_pin_classes(r);      // PinStore, AsyncPinStore, AsyncPinWatcher, PinChange
    register_consent_functions(r);
    register_pin_functions(r);
    r.add_exception("PinsError");
}

}  // namespace qel::py
