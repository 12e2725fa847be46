// The provider half of the organisation facade: serve_org, the OrgServeHandle it returns, and the
// bridge that runs the Python handler of an organisation service for each admitted request.
//
// Each request is one job on the mesh runtime's blocking pool: it takes the interpreter lock, builds
// the caller dict (six keys in a fixed order) and a bytes copy of the body, calls handler(caller,
// request) and converts the returned bytes-like value. The serving task waits for the job under the
// handler wait; a late result is dropped and the handler is never interrupted. A raising handler is
// answered as the application error 0x8001, never as an admission denial.

#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "boundary/run_deadlines.hpp"
#include "mesh/zere_frame.hpp"
#include "org/org.hpp"
#include "rpc/zere_rpc_bridges.hpp"
#include "runtime/time.hpp"
#include "zere/node/node.hpp"

namespace qel::py {

namespace {

namespace so = sdk::org;
namespace zs = zere::rpc::serve;

const ArgSpec kServeOrgSpec{"serve_org()", {"mesh", "service", "access", "handler", "handler_timeout_ms"}, 4};
const ArgSpec kExitSpec{"__exit__()", {"_exc_type", "_exc_val", "_exc_tb"}, 0};

struct OrgServeHandleObject {
    std::mutex mu;
    std::optional<zs::ServeHandle> registration;
};

struct BridgeShared {
    PyRef handler;
    rt::RuntimeHandle mesh;
    uint64_t wait_s = 60;
    uint32_t wait_ns = 0;
};

// The text of the Python error being handled (lock held); the binding layer's panic resumes as one.
std::string caught_error() {
    pyb::object value;
    try {
        throw;
    } catch (pyb::error_already_set& e) {
        value = e.value();
    } catch (pyb::builtin_exception& e) {
        e.set_error();
        pyb::error_already_set err;
        value = err.value();
    }
    if (PyObject_IsInstance(value.ptr(), panic_type().ptr()) == 1) throw std::runtime_error(exception_text(value));
    return exception_text(value);
}

pyb::bytes id_bytes(const so::Id32& id) { return pyb::bytes(reinterpret_cast<const char*>(id.data()), id.size()); }

// One request: the interpreter lock taken for the call only.
so::OrgHandlerResult call_org_handler(const BridgeShared& shared, const so::OrgCaller& caller, const Bytes& body) {
    InterpreterEntry entry;
    if (!entry) return so::OrgInternalError{"Python interpreter is shutting down"};
    drain_deferred_releases();
    pyb::dict d;
    try {
        const std::pair<const char*, const so::Id32*> fields[] = {{"entity", &caller.entity},
                                                                  {"acting_org", &caller.acting_org},
                                                                  {"provider_org", &caller.provider_org},
                                                                  {"provider", &caller.provider},
                                                                  {"capability", &caller.capability}};
        for (const auto& [key, value] : fields) d[key] = id_bytes(*value);
        d["is_same_org"] = pyb::bool_(caller.is_same_org());
    } catch (...) {
        return so::OrgInternalError{"failed to build caller: " + caught_error()};
    }
    const auto sv = body.as_string_view();
    pyb::bytes request(sv.data(), sv.size());
    pyb::object returned;
    try {
        returned = shared.handler.get()(std::move(d), std::move(request));
    } catch (...) {
        return so::OrgAppError{so::kOrgHandlerFailedStatus, "org handler raised: " + caught_error()};
    }
    try {
        std::vector<uint8_t> out = to_byte_vec(returned);
        return Bytes(std::move(out));
    } catch (...) {
        return so::OrgInternalError{"org handler must return bytes: " + caught_error()};
    }
}

// The wait as a duration; a sum past the clock's range waits kFarDeadline instead.
std::chrono::nanoseconds wait_limit(const BridgeShared& s) { return RunDeadlines::limit_of(s.wait_s, s.wait_ns); }

rt::Task<so::OrgHandlerResult> run_bridge(std::shared_ptr<const BridgeShared> shared, so::OrgCaller caller,
                                          Bytes body) {
    const auto limit = wait_limit(*shared);
    try {
        // Named locals (see the g++ 12 note in runtime/runtime.hpp).
        auto job = [shared, caller, body] { return call_org_handler(*shared, caller, body); };
        rt::Task<so::OrgHandlerResult> blocking = rt::spawn_blocking(shared->mesh, std::move(job));
        auto r = co_await rt::timeout(limit, std::move(blocking));
        if (!r) {
            const unsigned __int128 ms =
                static_cast<unsigned __int128>(shared->wait_s) * 1000u + shared->wait_ns / 1'000'000u;
            co_return so::OrgAppError{
                so::kOrgHandlerFailedStatus,
                fmt::format("org handler did not respond within {} ms", static_cast<uint64_t>(ms))};
        }
        co_return std::move(*r);
    } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;
        co_return so::OrgAppError{so::kOrgHandlerFailedStatus, std::string("org handler task panicked: ") + e.what()};
    } catch (const std::exception& e) {
        co_return so::OrgAppError{so::kOrgHandlerFailedStatus, std::string("org handler task panicked: ") + e.what()};
    }
}

void close_handle(OrgServeHandleObject& self) {
    std::optional<zs::ServeHandle> taken;
    {
        std::lock_guard lock(self.mu);
        taken.swap(self.registration);
    }
    taken.reset();
}

}  // namespace

std::pair<uint64_t, uint32_t> org_handler_wait(const std::optional<uint64_t>& timeout_ms) {
    if (!timeout_ms) return {60, 0};
    if (*timeout_ms == 0) return {4294967295ULL, 0};
    return {*timeout_ms / 1000, static_cast<uint32_t>((*timeout_ms % 1000) * 1'000'000)};
}

so::OrgHandler org_handler_bridge(pyb::object handler, rt::RuntimeHandle mesh, uint64_t wait_s, uint32_t wait_ns) {
    auto shared = std::make_shared<BridgeShared>();
    shared->handler = PyRef(std::move(handler));
    shared->mesh = std::move(mesh);
    shared->wait_s = wait_s;
    shared->wait_ns = wait_ns;
    std::shared_ptr<const BridgeShared> frozen = std::move(shared);
    return [frozen](so::OrgCaller caller, Bytes body) { return run_bridge(frozen, caller, std::move(body)); };
}

pyb::object new_org_serve_handle(zs::ServeHandle registration) {
    auto obj = std::make_unique<OrgServeHandleObject>();
    obj->registration.emplace(std::move(registration));
    return pyb::cast(std::move(obj));
}

void register_org_serve_handle(Registrar& r) {
    pyb::class_<OrgServeHandleObject> cls(r.module(), "OrgServeHandle",
                                          "Handle for a served organization service. `close()` unregisters.",
                                          pyb::is_final());
    cls.def(
        "close", [](OrgServeHandleObject& self) { close_handle(self); },
        "close(self, /)\n--\n\n"
        "Unregister the service (its channel handler and announcement go). Idempotent; handlers\n"
        "already running finish.");
    cls.def(
        "__enter__", [](pyb::object self) { return self; }, "__enter__(self, /)\n--\n\n");
    cls.def(
        "__exit__",
        [](OrgServeHandleObject& self, pyb::args a, pyb::kwargs k) {
        match_args(kExitSpec, a, k);
        close_handle(self);
        return false;
        },
        "__exit__(self, /, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n");
    cls.def_property_readonly(
        "is_closed",
        [](OrgServeHandleObject& self) {
        std::lock_guard lock(self.mu);
        return !self.registration.has_value();
        },
        "Whether the service has been unregistered.");
    r.add_class("OrgServeHandle", cls);
}

pyb::cpp_function org_serve_function(pyb::module_& m) {
    return pyb::cpp_function(
        [](pyb::args a, pyb::kwargs k) -> pyb::object {
            Args args = match_args(kServeOrgSpec, a, k);
            if (!pyb::isinstance<ZereObject>(args[0])) convert_arg("mesh", [&] { raise_downcast(args[0], "QelZere"); });
            std::string service = convert_arg("service", [&] { return to_str(args[1]); });
            std::string access = convert_arg("access", [&] { return to_str(args[2]); });
            std::optional<uint64_t> timeout_ms =
                opt_arg<uint64_t>("handler_timeout_ms", args[4], [](pyb::handle h) { return to_u64(h); });
            if (!PyCallable_Check(args[3].ptr()))
                throw pyb::type_error(
                    "serve_org handler must be callable: handler(caller: dict, request: bytes) -> bytes");
            auto [node, runtime] = org_mesh_of(args[0]);
            so::OrgAccess mode;
            if (access == "same_org" || access == "SameOrg")
                mode = so::OrgAccess::SameOrg;
            else if (access == "granted" || access == "Granted")
                mode = so::OrgAccess::Granted;
            else
                throw pyb::value_error("access must be 'same_org' or 'granted', got " + access);
            const auto [wait_s, wait_ns] = org_handler_wait(timeout_ms);
            auto served =
                so::serve_org(node, service, mode, org_handler_bridge(args[3], node->runtime(), wait_s, wait_ns));
            if (!served) throw std::runtime_error("org serve registration failed: " + served.error().to_string());
            return new_org_serve_handle(std::move(*served));
        },
        pyb::name("serve_org"), pyb::scope(m),
        "serve_org(mesh, service, access, handler, handler_timeout_ms=None)\n--\n\n"
        "Serve an organization-protected unary service: `access` 'same_org' (callers of this node's own\n"
        "organization) or 'granted' (holders of a capability grant of it), announced only inside the\n"
        "matching encrypted audience. Every request's admission proof is checked before\n"
        "handler(caller: dict, request: bytes) -> bytes runs, on the blocking pool; `caller` holds\n"
        "entity, acting_org, provider_org, provider, capability (32 bytes each) and is_same_org.\n"
        "handler_timeout_ms: None waits 60 s, 0 without bound. Returns an OrgServeHandle.");
}

}  // namespace qel::py
