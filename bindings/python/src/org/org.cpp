// The organisation facade's caller half and node start-up: OrgCredentials (a validated set, consumed
// by one bind), OrgClient (the set bound to a live QelZere), install_org_authority and
// install_provider_grant_audience, and the Python form of every organisation error.

#include "org/org.hpp"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "boundary/holder.hpp"
#include "mesh/zere_frame.hpp"
#include "rpc/zere_rpc.hpp"
#include "sdk/org/client.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/announce/state.hpp"
#include "zere/authority/install.hpp"
#include "zere/authority/node_authority.hpp"
#include "zere/node/node.hpp"
#include "zere/org/audience.hpp"
#include "zere/org/audience_file.hpp"
#include "zere/org/component.hpp"

namespace qel::py {

namespace {

namespace so = sdk::org;
namespace zo = zere::org;
using NodePtr = std::shared_ptr<zere::node::ZereNode>;

const char* const kAlreadyConsumed =
    "org:credentials:already_consumed: these OrgCredentials were already bound; construct a new set to bind again";
const char* const kClosed = "org:credentials:closed: this OrgClient has been closed";

const ArgSpec kCredentialsSpec{"OrgCredentials()", {"membership", "dispatcher", "grants", "audience_secret_paths"}, 4};
const ArgSpec kBindSpec{"bind()", {"mesh", "credentials"}, 2};
const ArgSpec kCallSpec{"call()", {"service", "request"}, 2};
const ArgSpec kCallExportedSpec{"call_exported()", {"service", "request"}, 2};
const ArgSpec kExitSpec{"__exit__()", {"_exc_type", "_exc_val", "_exc_tb"}, 0};
const ArgSpec kAuthoritySpec{"install_org_authority()", {"mesh", "authority_dir"}, 2};
const ArgSpec kProviderSpec{"install_provider_grant_audience()", {"mesh", "grant", "audience_secret_path"}, 3};

struct OrgCredentialsObject {
    std::mutex mu;
    std::optional<so::OrgCredentials> set;  // emptied once, by bind
};

struct OrgClientObject {
    std::shared_ptr<RuntimeGuard> runtime;
    std::atomic<std::shared_ptr<const so::OrgClientState>> state;
    OwnerProcess owner;

    ~OrgClientObject() {
        auto s = state.exchange(nullptr);
        end_shares(owner, runtime, s);
    }
};

std::span<const uint8_t> view(const pyb::bytes& b) {
    char* data = nullptr;
    Py_ssize_t n = 0;
    PyBytes_AsStringAndSize(b.ptr(), &data, &n);
    return {reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(n)};
}

pyb::bytes py_bytes(std::span<const uint8_t> b) {
    return pyb::bytes(reinterpret_cast<const char*>(b.data()), b.size());
}

// The state of a client, or the closed error.
std::shared_ptr<const so::OrgClientState> loaded(const OrgClientObject& self) {
    auto s = self.state.load(std::memory_order_acquire);
    if (!s) raise_exception("OrgCredentialsError", kClosed);
    return s;
}

pyb::bytes client_call(OrgClientObject& self, const ArgSpec& spec, bool exported, const pyb::args& a,
                       const pyb::kwargs& k) {
    Args args = match_args(spec, a, k);
    std::string service = convert_arg("service", [&] { return to_str(args[0]); });
    pyb::bytes request = convert_arg("request", [&] { return to_bytes(args[1]); });
    auto state = loaded(self);
    Bytes body = Bytes::copy_from(std::string_view(PyBytes_AS_STRING(request.ptr()), PyBytes_GET_SIZE(request.ptr())));
    auto r = blocking_wait(self.runtime, so::org_capability_call(state, std::move(service), std::move(body), exported),
                           "this OrgClient");
    state.reset();
    if (!r) org_error_to_pyerr(r.error());
    auto sv = r->as_string_view();
    return pyb::bytes(sv.data(), sv.size());
}

void close_client(OrgClientObject& self) {
    auto s = self.state.exchange(nullptr, std::memory_order_acq_rel);
    s.reset();  // the leases go with the last reference
}

// install_org_authority on the node's runtime: the directory read on the blocking pool, the
// installation on a worker (where a running node's re-announcement can start).
rt::Task<Result<void, zere::authority::NodeAuthorityError>> install_authority_task(NodePtr node, std::string dir) {
    const zere::EntityId entity = node->identity().entity_id();
    auto clock = node->clock();
    // A named job (see the g++ 12 note in runtime/runtime.hpp).
    auto job = [dir, entity, clock] { return zere::authority::NodeAuthority::load(dir, entity, *clock); };
    auto loaded_authority = co_await rt::spawn_blocking(node->runtime(), std::move(job));
    if (!loaded_authority) co_return std::unexpected(loaded_authority.error());
    auto& component = *node->org()->authority;
    if (auto built = zere::authority::SensingOrgAudience::build(component, std::move(*loaded_authority)); !built)
        co_return std::unexpected(built.error());
    if (!node->org()->state().installed_authority->load(std::memory_order_acquire))
        co_return std::unexpected(zere::authority::NodeAuthorityError::no_installed_authority());
    if (auto flagged = zere::authority::flag_authority_reannounce(component); !flagged)
        co_return std::unexpected(flagged.error());
    co_return Result<void, zere::authority::NodeAuthorityError>{};
}

rt::Task<void> announce_now(std::shared_ptr<zere::announce::AnnounceComponent> announce) {
    (void)co_await zere::announce::announce_capabilities_now(std::move(announce));
}

// install_provider_grant_audience after the conversions: "" on success, else the RuntimeError text.
std::string install_provider(const NodePtr& node, std::vector<uint8_t> grant_bytes, const std::string& path) {
    auto grant = zo::ProviderGrant::from_bytes(grant_bytes);
    if (!grant) return "provider grant did not decode: " + zere::authority::to_string(grant.error());
    auto secret = zo::read_audience_secret(path);
    if (!secret) return "provider audience secret: " + secret.error().to_string();
    std::optional<zo::AudienceInstallContext> ctx;
    if (auto a = node->org()->state().installed_authority->load(std::memory_order_acquire))
        ctx = zo::AudienceInstallContext{a->owner_org(), node->identity().entity_id(),
                                         a->membership().verification_skew_secs};
    auto changed = zo::install_provider_grant_audience(*node->announce()->provider_grants, ctx, *grant, *secret,
                                                       node->clock()->wall_secs());
    secret->wipe();
    if (!changed) return "provider audience install: " + zo::to_string(changed.error());
    if (*changed) rt::spawn(node->runtime(), announce_now(node->announce())).detach();
    return {};
}

}  // namespace

void org_error_to_pyerr(const so::OrgCallError& error) {
    using D = so::OrgCallError::Domain;
    if (error.domain == D::AdmissionDenied)
        raise_exception("OrgAdmissionDeniedError",
                        "org:admission_denied:" + std::string(so::bucket_kind(error.bucket)));
    const std::string message = fmt::format("org:{}:{}: {}", error.domain_name(), error.kind_name(), error.to_string());
    switch (error.domain) {
        case D::Credentials: raise_exception("OrgCredentialsError", message);
        case D::Discovery: raise_exception("OrgDiscoveryError", message);
        default: raise_exception("OrgError", message);
    }
}

std::pair<NodePtr, std::shared_ptr<RuntimeGuard>> org_mesh_of(pyb::handle zere) { return rpc_parts_of_zere(zere); }

void register_org(Registrar& r) {
    pyb::module_& m = r.module();

    // ---- OrgCredentials ----------------------------------------------------------------------------
    pyb::class_<OrgCredentialsObject> creds(
        m, "OrgCredentials",
        "OrgCredentials(membership, dispatcher, grants, audience_secret_paths)\n--\n\n"
        "A validated organisation credential set: the 156-byte membership certificate, the 185-byte\n"
        "dispatcher grant, the 318-byte capability grants held and the paths of their audience secret\n"
        "files (the raw keys never enter Python). Consumed by OrgClient.bind, which takes ownership: a\n"
        "second bind of the same instance fails; construct a new set to bind again.",
        pyb::is_final());
    creds.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kCredentialsSpec, a, k);
        pyb::bytes membership = convert_arg("membership", [&] { return to_bytes(args[0]); });
        pyb::bytes dispatcher = convert_arg("dispatcher", [&] { return to_bytes(args[1]); });
        auto grants = convert_arg("grants", [&] { return convert_items<std::vector<uint8_t>>(args[2], to_byte_vec); });
        auto paths = convert_arg("audience_secret_paths", [&] { return to_str_list(args[3]); });
        auto mv = view(membership);
        auto dv = view(dispatcher);
        std::vector<uint8_t> m_copy(mv.begin(), mv.end()), d_copy(dv.begin(), dv.end());
        std::optional<Result<so::OrgCredentials, so::OrgCredentialsError>> built;
        {
            ReleasedLock released;
            built.emplace(so::OrgCredentials::from_wire(m_copy, d_copy, grants, paths));
        }
        if (!*built) org_error_to_pyerr(so::OrgCallError::of(built->error()));
        auto obj = std::make_unique<OrgCredentialsObject>();
        obj->set.emplace(std::move(**built));
        return obj;
    }));
    creds.def("__repr__", [](OrgCredentialsObject& self) {
        std::lock_guard lock(self.mu);
        return std::string(self.set ? "OrgCredentials(unbound)" : "OrgCredentials(consumed)");
    });
    r.add_class("OrgCredentials", creds);

    // ---- OrgClient ---------------------------------------------------------------------------------
    pyb::class_<OrgClientObject> client(
        m, "OrgClient",
        "A credential set bound to a live mesh: the caller half of the organisation facade. Close it\n"
        "when done (before the mesh's shutdown), or use it as a context manager.",
        pyb::is_final());
    client.def_static(
        "bind",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kBindSpec, a, k);
        if (!pyb::isinstance<ZereObject>(args[0])) convert_arg("mesh", [&] { raise_downcast(args[0], "QelZere"); });
        if (!pyb::isinstance<OrgCredentialsObject>(args[1]))
            convert_arg("credentials", [&] { raise_downcast(args[1], "OrgCredentials"); });
        auto [node, runtime] = org_mesh_of(args[0]);
        OrgCredentialsObject& c = args[1].cast<OrgCredentialsObject&>();
        std::optional<so::OrgCredentials> taken;
        {
            std::lock_guard lock(c.mu);
            taken.swap(c.set);
        }
        if (!taken) raise_exception("OrgCredentialsError", kAlreadyConsumed);
        auto bound = so::OrgClient::bind(node, std::move(*taken));
        taken.reset();
        if (!bound) org_error_to_pyerr(so::OrgCallError::of(bound.error()));
        auto obj = std::make_unique<OrgClientObject>();
        obj->runtime = runtime;
        obj->state.store(bound->state(), std::memory_order_release);
        bound->close();
        return obj;
        },
        "bind(mesh, credentials)\n--\n\n"
        "Bind credentials to a mesh. Consumes `credentials`.\n\n"
        "Refuses unless the complete private-discovery identity relation holds: the mesh's identity was\n"
        "configured explicitly (identity_seed; a generated ephemeral keypair is refused), a node authority\n"
        "is installed, its owner organisation is the membership's and the membership vouches for this\n"
        "node's entity. Takes one counted lease per held grant audience on the node.");
    client.def(
        "call",
        [](OrgClientObject& self, pyb::args a, pyb::kwargs k) { return client_call(self, kCallSpec, false, a, k); },
        "call(self, /, service, request)\n--\n\n"
        "Call a protected service — bytes in, bytes out.\n\n"
        "Discovers providers privately, selects one authorized provider with a direct session and issues\n"
        "one exact-target call; it never retries, because a signed proof is bound to one call id. The\n"
        "interpreter lock is released for the duration of the call.\n\n"
        "Discovery waits for nothing: it reads the node's organisation index, which holds a provider once\n"
        "the provider's sealed announcement of the service has reached this node and the node holds its\n"
        "audience (the installed authority for a same_org service, an installed grant audience for a\n"
        "granted one). Announcements that came before the authority or the audience was installed are\n"
        "kept and opened when it is, so a provider that greeted this node earlier is found at once. A\n"
        "provider not yet heard of raises OrgDiscoveryError (no_authorized_provider): a caller that has\n"
        "just connected retries until the provider's greeting has come.");
    client.def(
        "call_exported",
        [](OrgClientObject& self, pyb::args a, pyb::kwargs k) {
        return client_call(self, kCallExportedSpec, true, a, k);
        },
        "call_exported(self, /, service, request)\n--\n\n"
        "Call a subnet-exported service — bytes in, bytes out.\n\n"
        "Discovers on the public plane through the verified ownership projection, derives the same-org or\n"
        "granted relation from the verified owner, mints the same proof as `call` and sends exactly once.\n"
        "The caller never joins the provider's subnet. The interpreter lock is released for the call.");
    client.def(
        "close", [](OrgClientObject& self) { close_client(self); },
        "close(self, /)\n--\n\n"
        "Release the client: drops its audience leases and its node reference once calls in flight\n"
        "end. Idempotent; call it before the mesh's shutdown.");
    client.def(
        "__enter__", [](pyb::object self) { return self; }, "__enter__(self, /)\n--\n\n");
    client.def(
        "__exit__",
        [](OrgClientObject& self, pyb::args a, pyb::kwargs k) {
        match_args(kExitSpec, a, k);
        close_client(self);
        return false;
        },
        "__exit__(self, /, _exc_type=None, _exc_val=None, _exc_tb=None)\n--\n\n");
    client.def_property_readonly(
        "caller",
        [](OrgClientObject& self) {
        auto s = loaded(self);
        return py_bytes(s->identity->entity_id());
        },
        "The entity this client calls as, as 32 raw bytes.");
    client.def_property_readonly(
        "acting_org",
        [](OrgClientObject& self) {
        auto s = loaded(self);
        return py_bytes(s->acting_org);
        },
        "The organization this client acts for, as 32 raw bytes.");
    client.def_property_readonly(
        "is_closed", [](OrgClientObject& self) { return self.state.load(std::memory_order_acquire) == nullptr; },
        "Whether `close` has been called.");
    r.add_class("OrgClient", client);

    register_org_serve_handle(r);

    // ---- functions ---------------------------------------------------------------------------------
    r.add_function("serve_org", org_serve_function(m));
    r.add_function("install_org_authority",
                   pyb::cpp_function(
                       [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kAuthoritySpec, a, k);
        if (!pyb::isinstance<ZereObject>(args[0])) convert_arg("mesh", [&] { raise_downcast(args[0], "QelZere"); });
        std::string dir = convert_arg("authority_dir", [&] { return to_str(args[1]); });
        auto [node, runtime] = org_mesh_of(args[0]);
        auto installed = blocking_wait(runtime, install_authority_task(node, dir), kZereOwnerName);
        if (!installed) throw std::runtime_error("install_org_authority: " + installed.error().to_string());
                       },
                       pyb::name("install_org_authority"), pyb::scope(m),
                       "install_org_authority(mesh, authority_dir)\n--\n\n"
                       "Install an adopted node authority from `authority_dir`: the owner-only directory holding\n"
                       "owner-membership.json, owner-audience.key and revocation-state.json that the organisation\n"
                       "wrote for this node (the README's \"Organisations\" section lays them out, and\n"
                       "examples/org_provision.py writes them).\n\n"
                       "Required before OrgClient.bind can succeed or a 'granted' service can serve. This is node\n"
                       "start-up (loading already-adopted files), not adoption: the library mints no certificate or\n"
                       "grant. The node's identity must be the one the membership names, so the mesh must have been\n"
                       "created with the matching `identity_seed`."));
    r.add_function(
        "install_provider_grant_audience",
        pyb::cpp_function(
            [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kProviderSpec, a, k);
        if (!pyb::isinstance<ZereObject>(args[0])) convert_arg("mesh", [&] { raise_downcast(args[0], "QelZere"); });
        pyb::bytes grant = convert_arg("grant", [&] { return to_bytes(args[1]); });
        std::string path = convert_arg("audience_secret_path", [&] { return to_str(args[2]); });
        auto [node, runtime] = org_mesh_of(args[0]);
        auto gv = view(grant);
        std::vector<uint8_t> copy(gv.begin(), gv.end());
        std::string failure;
        {
            ReleasedLock released;
            failure = install_provider(node, std::move(copy), path);
        }
        if (!failure.empty()) throw std::runtime_error(failure);
            },
            pyb::name("install_provider_grant_audience"), pyb::scope(m),
            "install_provider_grant_audience(mesh, grant, audience_secret_path)\n--\n\n"
            "Install a provider grant audience so a 'granted' service can seal its announcements: the grant\n"
            "this node's organisation issued (wire bytes) and the path of its out-of-band secret (the raw key\n"
            "never enters Python). A 'same_org' provider does not need this."));
    for (const char* n :
         {"OrgError", "OrgCredentialsError", "OrgDiscoveryError", "OrgAdmissionDeniedError", "OrgUnclassifiedError"})
        r.add_exception(n);
}

}  // namespace qel::py
