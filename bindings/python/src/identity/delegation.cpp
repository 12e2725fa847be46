// The Python faces of the SDK's delegation chains and revocation floors (sdk/delegation/):
// DelegationChain, RevocationRegistry and GATEWAY_DELEGATION_CHANNEL. The chains, their byte form,
// their verification and the revocation store file are the SDK's; this file converts arguments and
// raises the Python errors.

#include <fmt/format.h>

#include "base/hex.hpp"
#include "boundary/registry.hpp"
#include "boundary/runtimes.hpp"
#include "identity/identity.hpp"
#include "mesh/zere_frame.hpp"
#include "sdk/delegation/chain.hpp"
#include "sdk/delegation/revocation.hpp"

namespace qel::py {

void register_delegation_functions(Registrar& r);  // identity.cpp: derive_child_identity, store path

namespace {

using sdk::delegation::DelegationChain;
using zere::EntityId;

struct DelegationChainObject {
    DelegationChain chain;
};

struct RevocationRegistryObject {
    sdk::delegation::RevocationRegistry registry;
};

// os.fspath of a str or path-like argument, as text.
std::string path_arg(pyb::handle h) {
    PyObject* p = PyOS_FSPath(h.ptr());
    if (!p) throw pyb::error_already_set();
    pyb::object path = pyb::reinterpret_steal<pyb::object>(p);
    if (PyBytes_Check(path.ptr()))
        return std::string(PyBytes_AS_STRING(path.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(path.ptr())));
    return to_str(path);
}

DelegationChain chain_or_raise(Result<DelegationChain, zere::TokenError> r) {
    if (!r) token_error(r.error());
    return std::move(*r);
}

const ArgSpec kDeriveGatewaySpec{
    "DelegationChain.derive_gateway()", {"root", "machine", "gateway", "ttl_seconds", "max_depth"}, 4};
const ArgSpec kExtendSpec{"DelegationChain.extend_to_subagent()", {"leaf_signer", "subagent"}, 2};
const ArgSpec kVerifySpec{"DelegationChain.verify()", {"presenter", "root", "registry", "skew_seconds"}, 3};
const ArgSpec kChainFromBytesSpec{"DelegationChain.from_bytes()", {"data"}, 1};
const ArgSpec kRegistryNewSpec{"RevocationRegistry()", {}, 0};
const ArgSpec kFloorSpec2{"RevocationRegistry.floor()", {"issuer"}, 1};
const ArgSpec kRevokeSpec{"RevocationRegistry.revoke()", {"issuer"}, 1};
const ArgSpec kRevokeBelowSpec{"RevocationRegistry.revoke_below()", {"issuer", "generation"}, 2};
const ArgSpec kLoadSpec{"RevocationRegistry.load_from_store()", {"path"}, 1};

pyb::bytes bytes_at(const Args& a, size_t i, const char* name) {
    return convert_arg(name, [&] { return to_bytes(a[i]); });
}
IdentityObject& identity_at(const Args& a, size_t i, const char* name) {
    return convert_arg(name, [&]() -> IdentityObject& { return identity_arg(a[i]); });
}
RevocationRegistryObject& registry_at(const Args& a, size_t i, const char* name) {
    return convert_arg(name, [&]() -> RevocationRegistryObject& {
        if (!pyb::isinstance<RevocationRegistryObject>(a[i])) raise_downcast(a[i], "RevocationRegistry");
        return a[i].cast<RevocationRegistryObject&>();
    });
}

}  // namespace

pyb::object chain_object(sdk::delegation::DelegationChain chain) {
    return pyb::cast(std::make_unique<DelegationChainObject>(DelegationChainObject{std::move(chain)}));
}

const sdk::delegation::DelegationChain& chain_arg(pyb::handle h) {
    if (!pyb::isinstance<DelegationChainObject>(h)) raise_downcast(h, "DelegationChain");
    return h.cast<DelegationChainObject&>().chain;
}

const sdk::delegation::RevocationRegistry& revocation_registry_arg(pyb::handle h) {
    if (!pyb::isinstance<RevocationRegistryObject>(h)) raise_downcast(h, "RevocationRegistry");
    return h.cast<RevocationRegistryObject&>().registry;
}

void register_delegation(Registrar& r) {
    pyb::module_& m = r.module();
    pyb::class_<DelegationChainObject> dc(
        m, "DelegationChain",
        "A root -> ... -> leaf chain of permission tokens on GATEWAY_DELEGATION_CHANNEL that attributes a\n"
        "capability invocation to the agent identity at its end (usually root -> machine -> gateway, and\n"
        "one more link per subagent). Immutable; carried as bytes with to_bytes / from_bytes.",
        pyb::is_final());
    dc.def_static(
        "derive_gateway",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kDeriveGatewaySpec, a, k);
        IdentityObject& root = identity_at(args, 0, "root");
        IdentityObject& machine = identity_at(args, 1, "machine");
        IdentityObject& gateway = identity_at(args, 2, "gateway");
        uint64_t ttl = convert_arg("ttl_seconds", [&] { return to_u64(args[3]); });
        std::optional<uint8_t> depth;
        if (!is_none(args[4])) depth = convert_arg("max_depth", [&] { return to_u8(args[4]); });
        return chain_object(
            chain_or_raise(DelegationChain::derive_gateway(root.id, machine.id, gateway.id, ttl, depth)));
        },
        "derive_gateway(root, machine, gateway, ttl_seconds, max_depth=None)\n--\n\n"
        "The two-link chain root -> machine -> gateway: subscribe and delegate on the gateway channel,\n"
        "depths max_depth (4 when None) and max_depth - 1, valid for ttl_seconds from now.");
    dc.def(
        "extend_to_subagent",
        [](DelegationChainObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kExtendSpec, a, k);
        IdentityObject& signer = identity_at(args, 0, "leaf_signer");
        pyb::bytes sub = bytes_at(args, 1, "subagent");
        EntityId subagent = entity_id_arg(sub);
        return chain_object(chain_or_raise(self.chain.extend_to_subagent(signer.id, subagent)));
        },
        "extend_to_subagent(self, /, leaf_signer, subagent)\n--\n\n"
        "A new chain one link longer: the leaf (signing with leaf_signer) grants `subagent` subscribe only,\n"
        "so the subagent's calls verify but it cannot delegate again. This chain is unchanged.");
    dc.def(
        "verify",
        [](DelegationChainObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kVerifySpec, a, k);
        pyb::bytes presenter = bytes_at(args, 0, "presenter");
        pyb::bytes root = bytes_at(args, 1, "root");
        RevocationRegistryObject& registry = registry_at(args, 2, "registry");
        uint64_t skew =
            given(a, k, 3, "skew_seconds") ? convert_arg("skew_seconds", [&] { return to_u64(args[3]); }) : 0;
        EntityId p = entity_id_arg(presenter);
        EntityId rt = entity_id_arg(root);
        return self.chain.verify(p, rt, registry.registry, skew).has_value();
        },
        "verify(self, /, presenter, root, registry, skew_seconds=0)\n--\n\n"
        "True when the chain authorises an invocation by `presenter` anchored at `root`, honouring the\n"
        "registry's revocation floors and `skew_seconds` of clock difference; False otherwise (never\n"
        "raises once the arguments are valid).");
    dc.def(
        "to_bytes", [](DelegationChainObject& self) { return py_bytes_of(self.chain.to_bytes()); },
        "to_bytes(self, /)\n--\n\nThe byte form: a link count, then each link's 169 bytes, root first.");
    dc.def_static(
        "from_bytes",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kChainFromBytesSpec, a, k);
        pyb::bytes data = bytes_at(args, 0, "data");
        return chain_object(chain_or_raise(DelegationChain::from_bytes(bytes_view(data))));
        },
        "from_bytes(data)\n--\n\nThe chain of a byte form of 1 to 8 links (nothing is verified until verify).");
    dc.def(
        "subjects",
        [](DelegationChainObject& self) {
        pyb::list out;
        for (const auto& s : self.chain.subjects()) out.append(py_bytes_of(s));
        return out;
        },
        "subjects(self, /)\n--\n\nEach link's subject, root to leaf.");
    dc.def_property_readonly(
        "leaf", [](DelegationChainObject& self) { return py_bytes_of(self.chain.leaf()); },
        "bytes: the last link's subject, the agent the chain attributes to");
    dc.def_property_readonly(
        "root", [](DelegationChainObject& self) { return py_bytes_of(self.chain.root()); },
        "bytes: the first link's issuer, where the chain anchors");
    dc.def("__len__", [](DelegationChainObject& self) { return self.chain.len(); });
    dc.def("__repr__", [](DelegationChainObject& self) {
        return fmt::format("DelegationChain(links={}, leaf=0x{})", self.chain.len(), hex_encode(self.chain.leaf()));
    });
    r.add_class("DelegationChain", dc);

    pyb::class_<RevocationRegistryObject> rr(
        m, "RevocationRegistry",
        "RevocationRegistry()\n--\n\n"
        "Per-issuer revocation floors for delegation chains: a link whose issuer generation is below its\n"
        "issuer's floor is revoked. Floors only rise. Handles passed on share one set of floors, so a\n"
        "revocation through any of them is seen by every verification.",
        pyb::is_final());
    rr.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        match_args(kRegistryNewSpec, a, k);
        return std::make_unique<RevocationRegistryObject>();
    }));
    rr.def(
        "floor",
        [](RevocationRegistryObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kFloorSpec2, a, k);
        return self.registry.floor(entity_id_arg(bytes_at(args, 0, "issuer")));
        },
        "floor(self, /, issuer)\n--\n\nThe issuer's floor; 0 when it was never revoked.");
    rr.def(
        "revoke",
        [](RevocationRegistryObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kRevokeSpec, a, k);
        self.registry.revoke(entity_id_arg(bytes_at(args, 0, "issuer")));
        },
        "revoke(self, /, issuer)\n--\n\nRaise the issuer's floor to at least 1: every generation-0 delegation from "
        "it is revoked.");
    rr.def(
        "revoke_below",
        [](RevocationRegistryObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kRevokeBelowSpec, a, k);
        pyb::bytes issuer = bytes_at(args, 0, "issuer");
        uint32_t g = convert_arg("generation", [&] { return to_u32(args[1]); });
        self.registry.revoke_below(entity_id_arg(issuer), g);
        },
        "revoke_below(self, /, issuer, generation)\n--\n\nRaise the issuer's floor to at least `generation` (never "
        "lowers it).");
    rr.def(
        "load_from_store",
        [](RevocationRegistryObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kLoadSpec, a, k);
        std::string path = convert_arg("path", [&] { return path_arg(args[0]); });
        Result<void, sdk::delegation::RevocationStoreError> loaded;
        {
            ReleasedLock released;
            loaded = self.registry.load_from_store(path);
        }
        if (!loaded) throw std::runtime_error("revocation store: " + loaded.error().to_string());
        },
        "load_from_store(self, /, path)\n--\n\n"
        "Merge the floors of the revocation store file at `path` (default_revocation_store_path(), or\n"
        "$QEL_ZERE_REVOCATION_STORE when honoured). A missing file changes nothing; an unreadable or corrupt\n"
        "one raises RuntimeError and changes nothing.");
    r.add_class("RevocationRegistry", rr);

    register_delegation_functions(r);
    r.add_constant("GATEWAY_DELEGATION_CHANNEL", sdk::delegation::kGatewayDelegationChannel.data());
}

}  // namespace qel::py
