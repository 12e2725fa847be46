// DelegationChain (root -> machine -> gateway [-> subagent] chains of permission tokens on the gateway
// channel, their byte form and their verification), RevocationRegistry (shared per-issuer revocation
// floors and the loading of the per-user revocation store file) and GATEWAY_DELEGATION_CHANNEL.
//
// The store file is JSON: {"floors": [{"issuer": "<64 hex digits>", "generation": <u32>}, ...]}; each
// record may also be given as the array of its values; other members are ignored; "floors" may be
// absent (no floors). An issuer may carry a "0x" prefix; a repeated issuer counts with its largest
// generation. Loading reads and checks the whole file before any floor is raised.

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include <map>

#include "base/hex.hpp"
#include "base/json_record.hpp"
#include "base/record_codec.hpp"
#include "boundary/registry.hpp"
#include "boundary/runtimes.hpp"
#include "identity/identity.hpp"
#include "mesh/zere_frame.hpp"
#include "platform/sys.hpp"
#include "zere/channel/token_chain.hpp"
#include "zere/node/channel_name.hpp"

namespace qel::py {

void register_delegation_functions(Registrar& r);  // identity.cpp: derive_child_identity, store path

namespace {

using zere::EntityId;
using zere::PermissionToken;

constexpr const char* kGatewayChannel = "qel.mcp.capability-invoke";
constexpr size_t kMaxLinks = 8;
constexpr uint8_t kDefaultMaxDepth = 4;

uint64_t gateway_channel_hash() { return zere::channel::channel_hash(kGatewayChannel); }

struct DelegationChainObject {
    std::vector<PermissionToken> links;  // root first; never empty
};

struct RevocationRegistryObject {
    std::shared_ptr<zere::RevocationFloors> floors = std::make_shared<zere::RevocationFloors>();
};

void raise_floor(zere::RevocationFloors& floors, const EntityId& issuer, uint32_t generation) {
    floors.update_or_insert(
        issuer, [] { return uint32_t{0}; },
        [&](uint32_t& f) {
        if (generation > f) f = generation;
        });
}

uint32_t floor_of(const zere::RevocationFloors& floors, const EntityId& issuer) {
    return floors.get(issuer).value_or(0);
}

// ---- the store file ------------------------------------------------------------------------------

using json_record::Field;
using json_record::Kind;
constexpr Field kFloorFields[] = {
    {"issuer", Kind::String, true, true},
    {"generation", Kind::Unsigned, true, true, 0xffffffffu},
};
constexpr json_record::RecordSpec kFloorSpec{"StoredFloor", kFloorFields, 2};
constexpr Field kFileFields[] = {
    {"floors", Kind::Array, false, false, UINT64_MAX, Kind::Object, &kFloorSpec},
};
constexpr json_record::RecordSpec kFileSpec{"RevocationFile", kFileFields, 0};

// The 32 bytes of an issuer text, or the reason it is refused.
Result<EntityId, std::string> parse_issuer_hex(std::string_view text) {
    if (text.size() >= 2 && text.substr(0, 2) == "0x") text.remove_prefix(2);
    if (text.size() != 64) return std::unexpected(fmt::format("issuer must be 64 hex chars, got {}", text.size()));
    for (size_t i = 0; i < text.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return std::unexpected(fmt::format("issuer has non-hex char at {}", i));
    auto bytes = hex_decode(text);
    EntityId out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

struct StoreFailure {
    bool io = false;
    std::string detail;
};

// The floors of the store file at `path`: empty when it does not exist.
Result<std::map<EntityId, uint32_t>, StoreFailure> load_store(const std::string& path) {
    std::map<EntityId, uint32_t> floors;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return floors;
        return std::unexpected(StoreFailure{true, std::strerror(err)});
    }
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = qel::platform::sys::read(fd, buf, sizeof buf);
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return std::unexpected(StoreFailure{true, std::strerror(err)});
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!utf8_valid(text)) return std::unexpected(StoreFailure{true, "stream did not contain valid UTF-8"});
    json_record::Json doc;
    auto rec = json_record::read_text(text, kFileSpec, doc);
    if (!rec) return std::unexpected(StoreFailure{false, rec.error().message});
    if (const auto* list = rec->get("floors")) {
        for (const auto& entry : *list) {
            auto floor = json_record::read(entry, kFloorSpec);
            auto issuer = parse_issuer_hex(*floor->string("issuer"));
            if (!issuer) return std::unexpected(StoreFailure{false, issuer.error()});
            const auto g = static_cast<uint32_t>(*floor->unsigned_int("generation"));
            auto [it, fresh] = floors.emplace(*issuer, g);
            if (!fresh && g > it->second) it->second = g;
        }
    }
    return floors;
}

// os.fspath of a str or path-like argument, as text.
std::string path_arg(pyb::handle h) {
    PyObject* p = PyOS_FSPath(h.ptr());
    if (!p) throw pyb::error_already_set();
    pyb::object path = pyb::reinterpret_steal<pyb::object>(p);
    if (PyBytes_Check(path.ptr()))
        return std::string(PyBytes_AS_STRING(path.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(path.ptr())));
    return to_str(path);
}

// ---- chains -------------------------------------------------------------------------------------------

PermissionToken delegated(const PermissionToken& parent, const zere::Identity& signer, const EntityId& subject,
                          uint32_t mask) {
    auto t = signer.delegate_token(parent, subject, mask);
    if (!t) token_error(t.error());
    return *t;
}

std::vector<uint8_t> chain_bytes(const std::vector<PermissionToken>& links) {
    std::vector<uint8_t> out;
    out.reserve(1 + links.size() * PermissionToken::kSize);
    out.push_back(static_cast<uint8_t>(links.size()));
    for (const auto& l : links) {
        auto b = l.to_bytes();
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

Result<std::vector<PermissionToken>, zere::TokenError> chain_from_bytes(std::span<const uint8_t> data) {
    if (data.empty() || data[0] == 0 || data[0] > kMaxLinks || data.size() != 1 + data[0] * PermissionToken::kSize)
        return std::unexpected(zere::TokenError::invalid_format);
    std::vector<PermissionToken> links;
    for (size_t i = 0; i < data[0]; ++i) {
        auto t = PermissionToken::from_bytes(data.subspan(1 + i * PermissionToken::kSize, PermissionToken::kSize));
        if (!t) return std::unexpected(t.error());
        links.push_back(*t);
    }
    return links;
}

bool verify_chain(const std::vector<PermissionToken>& links, const EntityId& presenter, const EntityId& root,
                  const zere::RevocationFloors& floors, uint64_t skew) {
    zere::channel::ChainPolicy policy;
    policy.required_scope = zere::scope::subscribe;
    policy.channel_hash = gateway_channel_hash();
    policy.expected_subject = presenter;
    policy.trust_roots = std::span<const EntityId>(&root, 1);
    policy.floors = &floors;
    policy.skew_secs = skew;
    return zere::channel::verify_token_chain_at(links, policy, zere::unix_now_secs()) == zere::channel::kTokenChainOk;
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

pyb::object chain_object(std::vector<PermissionToken> links) {
    auto obj = std::make_unique<DelegationChainObject>();
    obj->links = std::move(links);
    return pyb::cast(std::move(obj));
}

}  // namespace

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
        uint8_t depth = is_none(args[4]) ? kDefaultMaxDepth : convert_arg("max_depth", [&] { return to_u8(args[4]); });
        const uint32_t scope = zere::scope::subscribe | zere::scope::delegate;
        auto first = root.id.issue_token(machine.id.entity_id(), scope, gateway_channel_hash(), ttl, depth);
        if (!first) token_error(first.error());
        PermissionToken second = delegated(*first, machine.id, gateway.id.entity_id(), scope);
        return chain_object({*first, second});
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
        // A ninth link could not be written: refused before anything is signed.
        if (self.links.size() >= kMaxLinks) token_error(zere::TokenError::invalid_format);
        PermissionToken link = delegated(self.links.back(), signer.id, subagent, zere::scope::subscribe);
        std::vector<PermissionToken> links = self.links;
        links.push_back(link);
        return chain_object(std::move(links));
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
        return verify_chain(self.links, p, rt, *registry.floors, skew);
        },
        "verify(self, /, presenter, root, registry, skew_seconds=0)\n--\n\n"
        "True when the chain authorises an invocation by `presenter` anchored at `root`, honouring the\n"
        "registry's revocation floors and `skew_seconds` of clock difference; False otherwise (never\n"
        "raises once the arguments are valid).");
    dc.def(
        "to_bytes", [](DelegationChainObject& self) { return py_bytes_of(chain_bytes(self.links)); },
        "to_bytes(self, /)\n--\n\nThe byte form: a link count, then each link's 169 bytes, root first.");
    dc.def_static(
        "from_bytes",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kChainFromBytesSpec, a, k);
        pyb::bytes data = bytes_at(args, 0, "data");
        auto links = chain_from_bytes(bytes_view(data));
        if (!links) token_error(links.error());
        return chain_object(std::move(*links));
        },
        "from_bytes(data)\n--\n\nThe chain of a byte form of 1 to 8 links (nothing is verified until verify).");
    dc.def(
        "subjects",
        [](DelegationChainObject& self) {
        pyb::list out;
        for (const auto& l : self.links) out.append(py_bytes_of(l.subject));
        return out;
        },
        "subjects(self, /)\n--\n\nEach link's subject, root to leaf.");
    dc.def_property_readonly(
        "leaf", [](DelegationChainObject& self) { return py_bytes_of(self.links.back().subject); },
        "bytes: the last link's subject, the agent the chain attributes to");
    dc.def_property_readonly(
        "root", [](DelegationChainObject& self) { return py_bytes_of(self.links.front().issuer); },
        "bytes: the first link's issuer, where the chain anchors");
    dc.def("__len__", [](DelegationChainObject& self) { return self.links.size(); });
    dc.def("__repr__", [](DelegationChainObject& self) {
        return fmt::format("DelegationChain(links={}, leaf=0x{})", self.links.size(),
                           hex_encode(self.links.back().subject));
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
        return floor_of(*self.floors, entity_id_arg(bytes_at(args, 0, "issuer")));
        },
        "floor(self, /, issuer)\n--\n\nThe issuer's floor; 0 when it was never revoked.");
    rr.def(
        "revoke",
        [](RevocationRegistryObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kRevokeSpec, a, k);
        raise_floor(*self.floors, entity_id_arg(bytes_at(args, 0, "issuer")), 1);
        },
        "revoke(self, /, issuer)\n--\n\nRaise the issuer's floor to at least 1: every generation-0 delegation from "
        "it is revoked.");
    rr.def(
        "revoke_below",
        [](RevocationRegistryObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kRevokeBelowSpec, a, k);
        pyb::bytes issuer = bytes_at(args, 0, "issuer");
        uint32_t g = convert_arg("generation", [&] { return to_u32(args[1]); });
        raise_floor(*self.floors, entity_id_arg(issuer), g);
        },
        "revoke_below(self, /, issuer, generation)\n--\n\nRaise the issuer's floor to at least `generation` (never "
        "lowers it).");
    rr.def(
        "load_from_store",
        [](RevocationRegistryObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kLoadSpec, a, k);
        std::string path = convert_arg("path", [&] { return path_arg(args[0]); });
        Result<std::map<EntityId, uint32_t>, StoreFailure> loaded = std::map<EntityId, uint32_t>{};
        {
            ReleasedLock released;
            loaded = load_store(path);
        }
        if (!loaded) {
            const auto& f = loaded.error();
            throw std::runtime_error(
                f.io ? fmt::format("revocation store: revocation store I/O at {}: {}", path, f.detail)
                     : fmt::format("revocation store: revocation store at {} is corrupt: {}", path, f.detail));
        }
        for (const auto& [issuer, g] : *loaded) raise_floor(*self.floors, issuer, g);
        },
        "load_from_store(self, /, path)\n--\n\n"
        "Merge the floors of the revocation store file at `path` (default_revocation_store_path(), or\n"
        "$QEL_ZERE_REVOCATION_STORE when honoured). A missing file changes nothing; an unreadable or corrupt\n"
        "one raises RuntimeError and changes nothing.");
    r.add_class("RevocationRegistry", rr);

    register_delegation_functions(r);
    r.add_constant("GATEWAY_DELEGATION_CHANNEL", kGatewayChannel);
}

}  // namespace qel::py
