// The blob adapter registry from Python (shared with the C exports: one process-wide table), the
// publish and resolve functions with their awaitable twins, the exit hook that empties the table while
// the interpreter still runs, and PyBlobAdapter: a Python object serving as a blob store. Its four
// methods are called on a blocking-pool thread of the runtime that drives the operation, with the
// interpreter lock taken there; `async def` methods run on the dispatcher loop.

#include <cstdio>
#include <cstdlib>
#include <variant>

#include "boundary/bridge.hpp"
#include "boundary/runtimes.hpp"
#include "dataforts/blob.hpp"
#include "dataforts/blocking_job.hpp"
#include "dataforts/dispatch.hpp"
#include "dataforts/fs_adapter.hpp"
#include "dataforts/registry.hpp"
#include "mesh/zere_frame.hpp"

namespace qel::py {

namespace df = qel::dataforts;

namespace {

// ---- the Python blob store -----------------------------------------------------------------------

// Inside a catch block: the exception being handled as "<type qualname>: <text>".
std::string current_error_text() {
    try {
        throw;
    } catch (pyb::error_already_set& e) {
        return py_error_text(e);
    } catch (pyb::builtin_exception& e) {
        e.set_error();
        pyb::error_already_set pending;
        return py_error_text(pending);
    } catch (const std::exception& e) {
        return std::string("RuntimeError: ") + e.what();
    }
}

// How a result of a served method is taken.
enum class Take { Nothing, Bytes, Bool };

struct PyCall {
    const char* method;
    Take take;
};

using CallOutcome = df::BlobResult<std::variant<std::monostate, Bytes, bool>>;

// The second half of an operation, on a blocking-pool thread.
CallOutcome call_instance(const std::shared_ptr<PyRef>& instance, PyCall call, const df::BlobRef& ref,
                          const Bytes* data, std::optional<std::pair<uint64_t, uint64_t>> range) {
    InterpreterEntry entry;
    if (!entry) return df::fail(df::BlobError::backend(std::string(call.method) + ": the interpreter is shutting down"));
    pyb::object result;
    try {
        pyb::object inst = instance->get();
        pyb::object fn = inst.attr(call.method);
        pyb::object blob_ref = wrap_blob_ref(ref);
        if (data)
            result = fn(blob_ref, py_bytes(data->span()));
        else if (range)
            result = fn(blob_ref, pyb::int_(range->first), pyb::int_(range->second));
        else
            result = fn(blob_ref);
    } catch (...) {
        return df::fail(df::BlobError::backend(std::string(call.method) + ": " + current_error_text()));
    }
    auto resolved = resolve_maybe_coroutine(std::move(result), call.method);
    if (!resolved) return df::fail(df::BlobError::backend(resolved.error()));
    try {
        switch (call.take) {
            case Take::Nothing: return std::monostate{};
            case Take::Bool: return to_bool(*resolved);
            case Take::Bytes: break;
        }
        if (PyBytes_Check(resolved->ptr()))
            return Bytes::copy_from(std::string_view(PyBytes_AS_STRING(resolved->ptr()),
                                                     static_cast<size_t>(PyBytes_GET_SIZE(resolved->ptr()))));
        return Bytes(to_byte_vec(*resolved));
    } catch (...) {
        return df::fail(df::BlobError::backend(std::string(call.method) + " return: " + current_error_text()));
    }
}

class PyBlobAdapter final : public df::BlobAdapter {
public:
    PyBlobAdapter(std::string id, pyb::object instance)
        : id_(std::move(id)), instance_(std::make_shared<PyRef>(std::move(instance))) {}

    const std::string& id() const override { return id_; }

    rt::Task<df::BlobResult<void>> store(df::BlobRef ref, Bytes data) override {
        auto r = co_await run({"store", Take::Nothing}, std::move(ref), std::move(data), std::nullopt);
        if (!r) co_return df::fail(r.error());
        co_return df::BlobResult<void>{};
    }
    rt::Task<df::BlobResult<Bytes>> fetch(df::BlobRef ref) override {
        auto r = co_await run({"fetch", Take::Bytes}, std::move(ref), std::nullopt, std::nullopt);
        if (!r) co_return df::fail(r.error());
        co_return std::get<Bytes>(*r);
    }
    rt::Task<df::BlobResult<Bytes>> fetch_range(df::BlobRef ref, uint64_t start, uint64_t end) override {
        auto r = co_await run({"fetch_range", Take::Bytes}, std::move(ref), std::nullopt, std::pair{start, end});
        if (!r) co_return df::fail(r.error());
        co_return std::get<Bytes>(*r);
    }
    rt::Task<df::BlobResult<bool>> exists(df::BlobRef ref) override {
        auto r = co_await run({"exists", Take::Bool}, std::move(ref), std::nullopt, std::nullopt);
        if (!r) co_return df::fail(r.error());
        co_return std::get<bool>(*r);
    }

private:
    // The first half: owned copies, then the second half on the blocking pool of the runtime that
    // drives this operation (the store's runtime is never blocked while Python runs).
    rt::Task<CallOutcome> run(PyCall call, df::BlobRef ref, std::optional<Bytes> data,
                              std::optional<std::pair<uint64_t, uint64_t>> range) {
        auto job = [instance = instance_, call, ref = std::move(ref), data = std::move(data), range]() {
            return call_instance(instance, call, ref, data ? &*data : nullptr, range);
        };
        co_return co_await df::detail::run_on_blocking_pool<CallOutcome>(std::move(job), [](std::string text) {
            return CallOutcome(df::fail(df::BlobError::backend("joining the blocking work failed: " + text)));
        });
    }

    std::string id_;
    std::shared_ptr<PyRef> instance_;
};

// ---- the functions -------------------------------------------------------------------------------

std::shared_ptr<df::BlobAdapter> registered(const std::string& id) {
    auto a = df::blob_adapter_registry_get(id);
    if (!a) throw pyb::key_error("blob adapter " + id + " not registered");
    return std::move(*a);
}

rt::Task<df::BlobResult<std::vector<uint8_t>>> op_publish(std::shared_ptr<df::BlobAdapter> a, std::string uri,
                                                          Bytes data) {
    co_return co_await df::BlobDispatch::publish(*a, std::move(uri), data.span());
}

rt::Task<df::BlobResult<Bytes>> op_resolve(std::shared_ptr<df::BlobAdapter> a, Bytes payload) {
    co_return co_await df::BlobDispatch::resolve(*a, payload.span());
}

struct PublishArgs {
    std::shared_ptr<df::BlobAdapter> adapter;
    std::string uri;
    Bytes data;
};

PublishArgs publish_args(const char* display, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(ArgSpec{display, {"adapter_id", "uri", "data"}, 3}, a, k);
    const std::string id = convert_arg("adapter_id", [&] { return to_str(args[0]); });
    std::string uri = convert_arg("uri", [&] { return to_str(args[1]); });
    (void)convert_arg("data", [&] { return to_bytes(args[2]); });
    PublishArgs out{registered(id), std::move(uri), {}};
    out.data = copy_bytes_arg(args[2], "data");
    return out;
}

std::pair<std::shared_ptr<df::BlobAdapter>, Bytes> resolve_args(const char* display, const pyb::args& a,
                                                                const pyb::kwargs& k) {
    Args args = match_args(ArgSpec{display, {"adapter_id", "payload"}, 2}, a, k);
    const std::string id = convert_arg("adapter_id", [&] { return to_str(args[0]); });
    (void)convert_arg("payload", [&] { return to_bytes(args[1]); });
    auto adapter = registered(id);
    return {std::move(adapter), copy_bytes_arg(args[1], "payload")};
}

template <class T>
const T& ok_or_raise(const df::BlobResult<T>& r) {
    if (!r) raise_blob_error(r.error());
    return *r;
}

void insert_or_raise(std::shared_ptr<df::BlobAdapter> adapter) {
    auto r = df::BlobAdapterRegistry::insert(std::move(adapter));
    if (!r) raise_exception("BlobError", r.error().to_string());
}

std::string id_arg(const char* display, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args(ArgSpec{display, {"adapter_id"}, 1}, a, k);
    return convert_arg("adapter_id", [&] { return to_str(args[0]); });
}

void drain_blob_adapters() {
    const std::vector<std::string> ids = df::BlobAdapterRegistry::ids();
    uint64_t drained = 0, missing = 0;
    for (const auto& id : ids) {
        // Dropped here, with the lock held: a Python store's instance goes while the interpreter runs.
        if (auto gone = df::BlobAdapterRegistry::remove(id))
            ++drained;
        else
            ++missing;
    }
    if (std::getenv("QEL_PY_TRACE_ATEXIT")) {
        std::fprintf(stderr, "qel.py: atexit blob-adapter drain \xE2\x80\x94 total=%zu drained=%llu missing=%llu\n",
                     ids.size(), static_cast<unsigned long long>(drained), static_cast<unsigned long long>(missing));
        std::fflush(stderr);
    }
}


}  // namespace

void register_blob_functions(Registrar& r) {
    pyb::module_& m = r.module();
    auto fn = [&](const char* name, auto body, const char* doc) {
        r.add_function(name, pyb::cpp_function(std::move(body), pyb::name(name), pyb::scope(m), pyb::doc(doc)));
    };
    fn(
        "register_filesystem_blob_adapter",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{"register_filesystem_blob_adapter()", {"adapter_id", "root"}, 2}, a, k);
        std::string id = convert_arg("adapter_id", [&] { return to_str(args[0]); });
        std::string root = convert_arg("root", [&] { return to_str(args[1]); });
        insert_or_raise(std::make_shared<df::FileSystemAdapter>(std::move(id), std::filesystem::path(root)));
        },
        "register_filesystem_blob_adapter(adapter_id, root)\n--\n\n"
        "Registers a file-system blob store over the directory `root` (touched first by a store or\n"
        "fetch); it serves \"file:\" URIs. BlobError when the id is taken.");
    fn(
        "register_blob_adapter",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(ArgSpec{"register_blob_adapter()", {"adapter_id", "instance"}, 2}, a, k);
        std::string id = convert_arg("adapter_id", [&] { return to_str(args[0]); });
        insert_or_raise(std::make_shared<PyBlobAdapter>(std::move(id), args[1]));
        },
        "register_blob_adapter(adapter_id, instance)\n--\n\n"
        "Registers a Python object as the blob store `adapter_id`. It must have store(blob_ref, data) ->\n"
        "None, fetch(blob_ref) -> bytes, fetch_range(blob_ref, start, end) -> bytes and exists(blob_ref) ->\n"
        "bool. Each call is handed to a blocking thread, so the store's runtime is never blocked while\n"
        "Python runs. Methods may be `async def`: their coroutines run on one background event loop that\n"
        "the module owns for the life of the process and that all adapters share (so connections or pools\n"
        "can be reused across calls); code that must reach the application's own loop submits work to it\n"
        "itself (asyncio.run_coroutine_threadsafe). BlobError when the id is taken.");
    fn(
        "unregister_blob_adapter",
        [](pyb::args a, pyb::kwargs k) {
        const std::string id = id_arg("unregister_blob_adapter()", a, k);
        return df::BlobAdapterRegistry::remove(id).has_value();
        },
        "unregister_blob_adapter(adapter_id)\n--\n\nRemoves the registration; True when there was one. Operations "
        "in flight finish.");
    fn(
        "blob_adapter_registered",
        [](pyb::args a, pyb::kwargs k) {
        const std::string id = id_arg("blob_adapter_registered()", a, k);
        return df::blob_adapter_registry_get(id).has_value();
        },
        "blob_adapter_registered(adapter_id)\n--\n\nWhether an adapter is registered under `adapter_id`.");
    fn(
        "blob_adapter_ids",
        [](pyb::args a, pyb::kwargs k) {
        match_args(ArgSpec{"blob_adapter_ids()", {}, 0}, a, k);
        pyb::list out;
        for (const auto& id : df::BlobAdapterRegistry::ids()) out.append(pyb::str(id));
        return out;
        },
        "blob_adapter_ids()\n--\n\nThe registered ids (those registered from C too), in no particular order.");
    fn(
        "blob_publish",
        [](pyb::args a, pyb::kwargs k) {
        PublishArgs p = publish_args("blob_publish()", a, k);
        rt::RuntimeHandle runtime = blob_runtime();
        auto got = blocking_wait(runtime, op_publish(std::move(p.adapter), std::move(p.uri), std::move(p.data)));
        return py_bytes(ok_or_raise(got));
        },
        "blob_publish(adapter_id, uri, data)\n--\n\n"
        "Stores `data` through the adapter registered under `adapter_id` as a Small blob under `uri` and\n"
        "returns the encoded BlobRef, an event payload that blob_resolve turns back into `data`.\n"
        "KeyError for an unregistered id; BlobError when the store fails.");
    fn(
        "blob_resolve",
        [](pyb::args a, pyb::kwargs k) {
        auto [adapter, payload] = resolve_args("blob_resolve()", a, k);
        rt::RuntimeHandle runtime = blob_runtime();
        auto got = blocking_wait(runtime, op_resolve(std::move(adapter), std::move(payload)));
        return py_bytes(ok_or_raise(got).span());
        },
        "blob_resolve(adapter_id, payload)\n--\n\n"
        "The content an event payload stands for: an encoded BlobRef is fetched through the adapter and\n"
        "verified against its hash; any other payload is inline and comes back as it is.");
    fn(
        "async_blob_publish",
        [](pyb::args a, pyb::kwargs k) {
        PublishArgs p = publish_args("async_blob_publish()", a, k);
        return make_awaitable(op_publish(std::move(p.adapter), std::move(p.uri), std::move(p.data)),
                              [](const df::BlobResult<std::vector<uint8_t>>& r) -> pyb::object {
            return py_bytes(ok_or_raise(r));
        });
        },
        "async_blob_publish(adapter_id, uri, data)\n--\n\nAwaitable variant of blob_publish; the lookup happens at "
        "the call.");
    fn(
        "async_blob_resolve",
        [](pyb::args a, pyb::kwargs k) {
        auto [adapter, payload] = resolve_args("async_blob_resolve()", a, k);
        return make_awaitable(op_resolve(std::move(adapter), std::move(payload)),
                              [](const df::BlobResult<Bytes>& r) -> pyb::object { return py_bytes(ok_or_raise(r).span()); });
        },
        "async_blob_resolve(adapter_id, payload)\n--\n\nAwaitable variant of blob_resolve; the lookup happens at "
        "the call.");
    r.add_exception("BlobError");
    // The exit hook: bound to the module but not added to it.
    pyb::cpp_function drain(
        [](pyb::args a, pyb::kwargs k) {
        match_args(ArgSpec{"_drain_blob_adapters()", {}, 0}, a, k);
        drain_blob_adapters();
        },
        pyb::name("_drain_blob_adapters"), pyb::scope(m),
        pyb::doc("_drain_blob_adapters()\n--\n\n"
                 "Removes every registered adapter (run at interpreter exit, while Python objects can still be\n"
                 "released); with QEL_PY_TRACE_ATEXIT set, writes a summary line to standard error."));
    pyb::module_::import("atexit").attr("register")(drain);
}

}  // namespace qel::py
