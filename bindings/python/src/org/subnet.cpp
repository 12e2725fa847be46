// The subnet functions of a gateway node: serve_subnet_exported, apply_subnet_control_fact,
// declare_subnet_boundaries and install_subnet_gateway_credentials. Their refusals raise
// SubnetProvisionError carrying the stable "subnet:<kind>" text and, where the failure is one of the
// subnet layer's, its kind (taken from the error, not read back out of the text) as `kind`.

#include <optional>

#include "mesh/zere_frame.hpp"
#include "org/org.hpp"
#include "sdk/subnet/gateway.hpp"
#include "zere/node/node.hpp"

namespace qel::py {

namespace {

namespace so = sdk::org;
namespace ss = sdk::subnet;

const ArgSpec kExportedSpec{
    "serve_subnet_exported()", {"mesh", "service", "export_name", "handler", "handler_timeout_ms"}, 4};
const ArgSpec kFactSpec{"apply_subnet_control_fact()", {"mesh", "fact"}, 2};
const ArgSpec kDeclareSpec{"declare_subnet_boundaries()", {"mesh", "declaration"}, 2};
const ArgSpec kInstallSpec{"install_subnet_gateway_credentials()", {"mesh", "credential_sets"}, 2};

// SubnetProvisionError with `message`; `kind`, when the failure has one, becomes its `kind` attribute.
[[noreturn]] void raise_provision(const std::string& message, std::optional<std::string_view> kind) {
    pyb::handle type = exception_type("SubnetProvisionError");
    PyObject* exc = PyObject_CallOneArg(type.ptr(), pyb::str(message).ptr());
    if (!exc) throw pyb::error_already_set();
    if (kind) {
        if (PyObject_SetAttrString(exc, "kind", pyb::str(std::string(*kind)).ptr()) != 0)
            PyErr_Clear();  // a failure to set it is ignored
    }
    PyErr_SetObject(type.ptr(), exc);
    Py_DECREF(exc);
    throw pyb::error_already_set();
}

[[noreturn]] void raise_provision(const zere::subnet::SubnetError& e) { raise_provision(e.to_string(), e.code()); }

void require_zere(const pyb::object& h) {
    if (!pyb::isinstance<ZereObject>(h)) convert_arg("mesh", [&] { raise_downcast(h, "QelZere"); });
}

pyb::object dict_key(const pyb::dict& d, const char* key) {
    pyb::str k(key);
    PyObject* v = PyDict_GetItemWithError(d.ptr(), k.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw pyb::error_already_set();
        PyErr_SetObject(PyExc_KeyError, pyb::str(std::string("missing '") + key + "'").ptr());
        throw pyb::error_already_set();
    }
    return pyb::reinterpret_borrow<pyb::object>(v);
}

}  // namespace

void register_subnet_functions(Registrar& r) {
    pyb::module_& m = r.module();

    r.add_function(
        "serve_subnet_exported",
        pyb::cpp_function(
            [](pyb::args a, pyb::kwargs k) -> pyb::
                                               object {
        Args args = match_args(kExportedSpec, a, k);
        require_zere(args[0]);
        std::string service = convert_arg("service", [&] { return to_str(args[1]); });
        std::string export_name = convert_arg("export_name", [&] { return to_str(args[2]); });
        std::optional<uint64_t> timeout_ms =
            opt_arg<uint64_t>("handler_timeout_ms", args[4], [](pyb::handle h) { return to_u64(h); });
        if (!PyCallable_Check(args[3].ptr()))
            throw pyb::type_error(
                "serve_subnet_exported handler must be callable: handler(caller: dict, request: bytes) -> bytes");
        auto [node, runtime] = org_mesh_of(args[0]);
        const auto [wait_s, wait_ns] = org_handler_wait(timeout_ms);
        auto served = so::serve_subnet_exported(node, service, export_name,
                                                org_handler_bridge(args[3], node->runtime(), wait_s, wait_ns));
        if (!served) {
            const auto& e = served.error();
            std::optional<std::string_view> kind;
            if (e.subnet_kind) kind = zere::subnet::subnet_error_code(*e.subnet_kind);
            raise_provision("subnet-exported serve registration failed: " + e.to_string(), kind);
        }
        return new_org_serve_handle(std::move(*served));
            },
            pyb::name("serve_subnet_exported"), pyb::scope(m),
            "serve_subnet_exported(mesh, service, export_name, handler, handler_timeout_ms=None)\n--\n\n"
            "Serve an organization-protected unary service under one of the named exports configured at\n"
            "mesh construction (subnet_exports). It is announced publicly; callers prove organization\n"
            "authority and never join this node's subnet. The node's boundary declaration and gateway\n"
            "credentials must authorise the export now. handler(caller: dict, request: bytes) -> bytes runs\n"
            "as for serve_org. Returns an OrgServeHandle."));

    r.add_function(
        "install_subnet_gateway_credentials",
        pyb::cpp_function(
            [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kInstallSpec, a, k);
        require_zere(args[0]);
        auto sets =
            convert_arg("credential_sets", [&] { return convert_items<std::vector<uint8_t>>(args[1], to_byte_vec); });
        auto [node, runtime] = org_mesh_of(args[0]);
        Result<void, zere::subnet::SubnetError> installed;
        {
            ReleasedLock released;
            installed = ss::install_gateway_credentials(*node, sets, node->clock()->wall_secs());
        }
        if (!installed) raise_provision(installed.error());
            },
            pyb::name("install_subnet_gateway_credentials"), pyb::scope(m),
            "install_subnet_gateway_credentials(mesh, credential_sets)\n--\n\n"
            "Replace this node's gateway credential sets. Pass every currently held set, not a delta: every\n"
            "artifact (199 or 357 bytes) decodes and verifies before anything installs, so one bad artifact\n"
            "changes no node state; an empty list removes them all. The interpreter lock is released."));

    r.add_function("declare_subnet_boundaries",
                   pyb::cpp_function(
                       [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kDeclareSpec, a, k);
        require_zere(args[0]);
        pyb::dict decl = convert_arg("declaration", [&] { return to_dict(args[1]); });
        auto [node, runtime] = org_mesh_of(args[0]);
        std::string authority = to_str(dict_key(decl, "authority_hex"));
        uint32_t epoch = to_u32(dict_key(decl, "topology_epoch"));
        auto boundaries = convert_items<std::vector<uint32_t>>(dict_key(decl, "boundaries"), to_u32_list);
        auto declared = ss::declare_boundaries(*node, authority, epoch, boundaries);
        if (!declared) raise_provision(declared.error());
                       },
                       pyb::name("declare_subnet_boundaries"), pyb::scope(m),
                       "declare_subnet_boundaries(mesh, declaration)\n--\n\n"
                       "Replace this node's declared boundary inventory with `declaration`: {'authority_hex': str,\n"
                       "'topology_epoch': int, 'boundaries': [[level, ...], ...]}. The subnet ids are sorted and\n"
                       "deduplicated and swapped in whole; an empty list declares no boundary."));

    r.add_function(
        "apply_subnet_control_fact",
        pyb::cpp_function(
            [](pyb::args a, pyb::kwargs k) -> pyb::dict {
                Args args = match_args(kFactSpec, a, k);
                require_zere(args[0]);
                pyb::bytes fact = convert_arg("fact", [&] { return to_bytes(args[1]); });
                auto [node, runtime] = org_mesh_of(args[0]);
                const std::string_view sv(PyBytes_AS_STRING(fact.ptr()),
                                          static_cast<size_t>(PyBytes_GET_SIZE(fact.ptr())));
                std::vector<uint8_t> copy(sv.begin(), sv.end());
                Result<zere::subnet::ControlFactOutcome, zere::subnet::SubnetError> applied;
                {
                    ReleasedLock released;
                    applied = ss::apply_control_fact(*node, copy);
                }
                if (!applied) raise_provision(applied.error());
                pyb::dict out;
                out["kind"] = pyb::str(std::string(zere::subnet::control_fact_kind_name(applied->kind)));
                out["applied"] = pyb::bool_(applied->applied);
                return out;
            },
            pyb::name("apply_subnet_control_fact"), pyb::scope(m),
            "apply_subnet_control_fact(mesh, fact)\n--\n\n"
            "Authenticate and apply one signed subnet control fact (descriptor, gateway advertisement, export\n"
            "policy or revocation floor). Returns {'kind': str, 'applied': bool}; 'applied' is False for an\n"
            "authenticated fact that was stale or already applied. The interpreter lock is released."));
}

}  // namespace qel::py
