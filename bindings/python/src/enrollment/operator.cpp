// OperatorEnrollment (the operator side: invites, approval, the device inventory), the handle that
// keeps served enrollment alive, and DeviceEnrollment (the device's persisted enrollment and its
// file). The decisions, the registry and revocation files and the enrollment file are the SDK's
// (sdk/enrollment/); members that touch files or sign release the interpreter lock meanwhile.

#include <fmt/format.h>

#include "base/hex.hpp"
#include "boundary/runtimes.hpp"
#include "enrollment/enrollment.hpp"
#include "identity/identity.hpp"
#include "mesh/zere_frame.hpp"
#include "sdk/delegation/chain.hpp"
#include "sdk/delegation/revocation.hpp"
#include "sdk/enrollment/operator.hpp"
#include "zere/rpc/serve_loop/core.hpp"

namespace qel::py {

namespace {

using sdk::enrollment::OperatorEnrollment;
using sdk::enrollment::OperatorError;

struct ServeHandleObject {
    std::mutex mu;
    std::vector<zere::rpc::serve::ServeHandle> registrations;  // empty once stopped
    bool serving = true;

    void stop() {
        std::vector<zere::rpc::serve::ServeHandle> gone;
        {
            std::lock_guard lock(mu);
            gone.swap(registrations);
            serving = false;
        }
    }
};

const ArgSpec kNewSpec{"OperatorEnrollment()", {"root", "registry_path", "revocation_path"}, 3};
const ArgSpec kDefaultsSpec{"OperatorEnrollment.with_default_paths()", {"root"}, 1};
const ArgSpec kInviteSpec{"OperatorEnrollment.invite()", {"rendezvous", "ttl_seconds"}, 2};
const ArgSpec kApproveSpec{"OperatorEnrollment.approve()", {"request", "grant_ttl_seconds", "max_depth"}, 2};
const ArgSpec kHandleSpec{
    "OperatorEnrollment.handle_join_request()", {"request_bytes", "grant_ttl_seconds", "max_depth"}, 2};
const ArgSpec kRevokeSpec{"OperatorEnrollment.revoke()", {"device"}, 1};
const ArgSpec kForgetSpec{"OperatorEnrollment.forget()", {"device"}, 1};
const ArgSpec kPendingSpec{"OperatorEnrollment.pending_invites()", {"now"}, 1};
const ArgSpec kDeviceNewSpec{"DeviceEnrollment()", {"device", "chain", "rendezvous", "enrolled_at"}, 4};
const ArgSpec kLoadSpec{"DeviceEnrollment.load()", {"path"}, 1};
const ArgSpec kSaveSpec{"DeviceEnrollment.save()", {"path"}, 1};
const ArgSpec kIsValidSpec{"DeviceEnrollment.is_valid()", {"revocation", "skew_seconds"}, 2};
const ArgSpec kRenewalSpec{"DeviceEnrollment.needs_renewal()", {"now", "window_seconds"}, 2};

[[noreturn]] void raise_operator(const OperatorError& e) { throw std::runtime_error(e.to_string()); }

// A 32-byte device id argument: the bytes conversion first, then IdentityError for another length.
zere::EntityId device_at(const Args& a, size_t i) {
    pyb::bytes b = convert_arg("device", [&] { return to_bytes(a[i]); });
    return entity_id_arg(b);
}

uint8_t depth_at(const Args& a, size_t i) {
    if (is_none(a[i])) return sdk::delegation::kDefaultGatewayDepth;
    return convert_arg("max_depth", [&] { return to_u8(a[i]); });
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

pyb::object identity_object(const zere::Identity& id) {
    // The same key and generation, with a token cache of its own.
    return pyb::cast(IdentityObject(id.at_generation(id.generation())));
}

}  // namespace

OperatorEnrollmentObject& operator_arg(pyb::handle h) {
    if (!pyb::isinstance<OperatorEnrollmentObject>(h)) raise_downcast(h, "OperatorEnrollment");
    return h.cast<OperatorEnrollmentObject&>();
}

const DeviceEnrollmentObject& device_enrollment_arg(pyb::handle h) {
    if (!pyb::isinstance<DeviceEnrollmentObject>(h)) raise_downcast(h, "DeviceEnrollment");
    return h.cast<DeviceEnrollmentObject&>();
}

pyb::object serve_handle_object(std::vector<zere::rpc::serve::ServeHandle> registrations) {
    auto h = std::make_unique<ServeHandleObject>();
    h->registrations = std::move(registrations);
    return pyb::cast(std::move(h));
}

void register_enrollment_operator(Registrar& r) {
    pyb::module_& m = r.module();

    pyb::class_<OperatorEnrollmentObject> op(
        m, "OperatorEnrollment",
        "OperatorEnrollment(root, registry_path, revocation_path)\n--\n\n"
        "The operator side of device enrollment for one mesh root: mints invites, approves join requests\n"
        "into root -> device delegations and manages the device inventory (the device registry and the\n"
        "delegation revocation store, files shared by every process that names the same paths).",
        pyb::is_final());
    op.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kNewSpec, a, k);
        IdentityObject& root = convert_arg("root", [&]() -> IdentityObject& { return identity_arg(args[0]); });
        std::string registry = convert_arg("registry_path", [&] { return to_str(args[1]); });
        std::string revocation = convert_arg("revocation_path", [&] { return to_str(args[2]); });
        auto state =
            std::make_shared<OperatorEnrollment>(root.id.at_generation(root.id.generation()), registry, revocation);
        return std::make_unique<OperatorEnrollmentObject>(OperatorEnrollmentObject{std::move(state)});
    }));
    op.def_static(
        "with_default_paths",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kDefaultsSpec, a, k);
        IdentityObject& root = convert_arg("root", [&]() -> IdentityObject& { return identity_arg(args[0]); });
        auto state = OperatorEnrollment::with_default_paths(root.id.at_generation(root.id.generation()));
        if (!state) throw std::runtime_error("no default store paths could be resolved");
        return std::make_unique<OperatorEnrollmentObject>(OperatorEnrollmentObject{std::move(state)});
        },
        "with_default_paths(root)\n--\n\n"
        "An operator over the per-user default stores (\"devices.json\" and \"delegation-revocations.json\" in\n"
        "the \"qel-mesh\" data folder), the files the command-line tool and a serving provider use; raises\n"
        "RuntimeError when no folder resolves.");
    op.def_property_readonly(
        "root_id", [](const OperatorEnrollmentObject& self) { return py_bytes_of(self.op->root().entity_id()); },
        "bytes: the root's entity id");
    op.def(
        "root_fingerprint", [](const OperatorEnrollmentObject& self) { return self.op->root_fingerprint(); },
        "root_fingerprint(self, /)\n--\n\nThe root's fingerprint, as invites show it to joining users.");
    op.def(
        "invite",
        [](OperatorEnrollmentObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kInviteSpec, a, k);
        std::string rendezvous = convert_arg("rendezvous", [&] { return to_str(args[0]); });
        uint64_t ttl = convert_arg("ttl_seconds", [&] { return to_u64(args[1]); });
        return invite_object(self.op->mint(std::move(rendezvous), ttl));
        },
        "invite(self, /, rendezvous, ttl_seconds)\n--\n\n"
        "Mint an invite for this mesh, valid for ttl_seconds and tracked so that a later approve can match a\n"
        "request to it; `rendezvous` is the locator devices dial (QelZere.rendezvous_string()).");
    op.def(
        "approve",
        [](OperatorEnrollmentObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kApproveSpec, a, k);
        const JoinRequestObject& req = convert_arg("request", [&]() -> JoinRequestObject& {
            if (!pyb::isinstance<JoinRequestObject>(args[0])) raise_downcast(args[0], "JoinRequest");
            return args[0].cast<JoinRequestObject&>();
        });
        uint64_t ttl = convert_arg("grant_ttl_seconds", [&] { return to_u64(args[1]); });
        uint8_t depth = depth_at(args, 2);
        sdk::enrollment::JoinRequest request = req.request;
        std::shared_ptr<OperatorEnrollment> state = self.op;
        Result<sdk::delegation::DelegationChain, OperatorError> chain = std::unexpected(OperatorError{});
        {
            ReleasedLock released;
            chain = state->approve(request, zere::unix_now_secs(), ttl, depth);
        }
        if (!chain) raise_operator(chain.error());
        return chain_object(std::move(*chain));
        },
        "approve(self, /, request, grant_ttl_seconds, max_depth=None)\n--\n\n"
        "Approve an arriving JoinRequest, the invite being the authorisation: the fail-closed checks, the\n"
        "device recorded, the single-use invite retired, and the root -> device chain returned (depth\n"
        "max_depth, 4 when None). RuntimeError on any rejection.");
    op.def(
        "handle_join_request",
        [](OperatorEnrollmentObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kHandleSpec, a, k);
        pyb::bytes data = convert_arg("request_bytes", [&] { return to_bytes(args[0]); });
        uint64_t ttl = convert_arg("grant_ttl_seconds", [&] { return to_u64(args[1]); });
        uint8_t depth = depth_at(args, 2);
        auto view = bytes_view(data);
        std::vector<uint8_t> request(view.begin(), view.end());
        std::shared_ptr<OperatorEnrollment> state = self.op;
        std::vector<uint8_t> outcome;
        {
            ReleasedLock released;
            outcome = state->handle_join_request(request, ttl, depth);
        }
        return py_bytes_of(outcome);
        },
        "handle_join_request(self, /, request_bytes, grant_ttl_seconds, max_depth=None)\n--\n\n"
        "Serialized JoinRequest in, serialized JoinOutcome out: what the enrollment service moves. Never\n"
        "raises for a malformed or rejected request; that becomes a coded outcome.");
    op.def(
        "revoke",
        [](OperatorEnrollmentObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kRevokeSpec, a, k);
        const zere::EntityId device = device_at(args, 0);
        std::shared_ptr<OperatorEnrollment> state = self.op;
        Result<void, OperatorError> done;
        {
            ReleasedLock released;
            done = state->revoke(device, zere::unix_now_secs());
        }
        if (!done) raise_operator(done.error());
        },
        "revoke(self, /, device)\n--\n\n"
        "Raise the device's revocation floor (killing all its current delegations), then stamp its record\n"
        "in the inventory as revoked.");
    op.def(
        "devices",
        [](OperatorEnrollmentObject& self) {
        std::shared_ptr<OperatorEnrollment> state = self.op;
        Result<std::vector<sdk::enrollment::DeviceRecord>, OperatorError> listed = std::unexpected(OperatorError{});
        {
            ReleasedLock released;
            listed = state->devices();
        }
        if (!listed) raise_operator(listed.error());
        pyb::list out;
        for (auto& d : *listed)
            out.append(pyb::cast(std::make_unique<DeviceRecordObject>(DeviceRecordObject{std::move(d)})));
        return out;
        },
        "devices(self, /)\n--\n\nThe enrolled devices, by entity id.");
    op.def(
        "forget",
        [](OperatorEnrollmentObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kForgetSpec, a, k);
        const zere::EntityId device = device_at(args, 0);
        std::shared_ptr<OperatorEnrollment> state = self.op;
        Result<bool, OperatorError> gone = std::unexpected(OperatorError{});
        {
            ReleasedLock released;
            gone = state->forget(device);
        }
        if (!gone) raise_operator(gone.error());
        return *gone;
        },
        "forget(self, /, device)\n--\n\n"
        "Prune a device from the inventory entirely (its revocation floor stays); whether a record existed.");
    op.def(
        "pending_invites",
        [](OperatorEnrollmentObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kPendingSpec, a, k);
        uint64_t now = convert_arg("now", [&] { return to_u64(args[0]); });
        pyb::list out;
        for (auto& t : self.op->pending_invites(now)) out.append(invite_object(std::move(t)));
        return out;
        },
        "pending_invites(self, /, now)\n--\n\n"
        "The outstanding invites (minted, unredeemed, unexpired at `now`); expired ones are dropped for good.");
    r.add_class("OperatorEnrollment", op);

    pyb::class_<ServeHandleObject> sh(
        m, "EnrollmentServeHandle",
        "Keeps the served enrollment services alive; dropping it, or stop(), unregisters them.", pyb::is_final());
    sh.def(
        "stop", [](ServeHandleObject& self) { self.stop(); },
        "stop(self, /)\n--\n\nStop serving enrollment (unregister the services); a second call does nothing.");
    sh.def_property_readonly(
        "serving",
        [](ServeHandleObject& self) {
        std::lock_guard lock(self.mu);
        return self.serving;
        },
        "bool: whether the services are still registered");
    sh.def("__repr__", [](ServeHandleObject& self) {
        std::lock_guard lock(self.mu);
        return std::string("EnrollmentServeHandle(serving=") + (self.serving ? "true" : "false") + ")";
    });
    r.add_class("EnrollmentServeHandle", sh);

    pyb::class_<DeviceEnrollmentObject> de(
        m, "DeviceEnrollment",
        "DeviceEnrollment(device, chain, rendezvous, enrolled_at)\n--\n\n"
        "A device's persisted enrollment: its own key plus the root -> device grant it received, so it\n"
        "survives restarts without pairing again; `device` hands back an opaque Identity.",
        pyb::is_final());
    de.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kDeviceNewSpec, a, k);
        IdentityObject& device = convert_arg("device", [&]() -> IdentityObject& { return identity_arg(args[0]); });
        const auto& chain =
            convert_arg("chain", [&]() -> const sdk::delegation::DelegationChain& { return chain_arg(args[1]); });
        std::string rendezvous = convert_arg("rendezvous", [&] { return to_str(args[2]); });
        uint64_t enrolled_at = convert_arg("enrolled_at", [&] { return to_u64(args[3]); });
        return std::make_unique<DeviceEnrollmentObject>(DeviceEnrollmentObject{sdk::enrollment::DeviceEnrollment{
            device.id.at_generation(device.id.generation()), chain, std::move(rendezvous), enrolled_at}});
    }));
    de.def_static(
        "load",
        [](pyb::args a, pyb::kwargs k) -> pyb::object {
            Args args = match_args(kLoadSpec, a, k);
            std::string path = convert_arg("path", [&] { return to_str(args[0]); });
            Result<std::optional<sdk::enrollment::DeviceEnrollment>, sdk::enrollment::DeviceFileError> loaded =
                std::unexpected(sdk::enrollment::DeviceFileError{});
            {
                ReleasedLock released;
                loaded = sdk::enrollment::load_device_enrollment(path);
            }
            if (!loaded) throw std::runtime_error(loaded.error().to_string());
            if (!*loaded) return pyb::none();
            return pyb::cast(std::make_unique<DeviceEnrollmentObject>(DeviceEnrollmentObject{std::move(**loaded)}));
        },
        "load(path)\n--\n\n"
        "The enrollment saved at `path`, or None when none is saved yet; RuntimeError for a corrupt file,\n"
        "or for a link or directory at the path (secret material is read from a regular file only).");
    de.def(
        "save",
        [](const DeviceEnrollmentObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kSaveSpec, a, k);
        std::string path = convert_arg("path", [&] { return to_str(args[0]); });
        Result<void, sdk::enrollment::DeviceFileError> saved;
        {
            ReleasedLock released;
            saved = sdk::enrollment::save_device_enrollment(path, self.enrollment);
        }
        if (!saved) throw std::runtime_error(saved.error().to_string());
        },
        "save(self, /, path)\n--\n\n"
        "Persist to `path` owner-only (0600, atomic: written beside it and renamed over it), replacing what\n"
        "is there, for instance after a renewal.");
    de.def_property_readonly(
        "device", [](const DeviceEnrollmentObject& self) { return identity_object(self.enrollment.device); },
        "Identity: the device's key, usable to extend the grant to a gateway");
    de.def_property_readonly(
        "chain", [](const DeviceEnrollmentObject& self) { return chain_object(self.enrollment.chain); },
        "DelegationChain: the root -> device grant");
    de.def_property_readonly(
        "rendezvous", [](const DeviceEnrollmentObject& self) { return self.enrollment.rendezvous; },
        "str: the operator's rendezvous locator, where the device dials to renew");
    de.def_property_readonly(
        "root", [](const DeviceEnrollmentObject& self) { return py_bytes_of(self.enrollment.chain.root()); },
        "bytes: the mesh root the grant anchors at");
    de.def_property_readonly(
        "enrolled_at", [](const DeviceEnrollmentObject& self) { return self.enrollment.enrolled_at; },
        "int: when the device enrolled, Unix seconds");
    de.def_property_readonly(
        "expires_at", [](const DeviceEnrollmentObject& self) { return self.enrollment.chain.expires_at(); },
        "int: the Unix second at which the grant expires (its earliest link's)");
    de.def(
        "is_valid",
        [](const DeviceEnrollmentObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kIsValidSpec, a, k);
        const auto& registry = convert_arg("revocation", [&]() -> const sdk::delegation::RevocationRegistry& {
            return revocation_registry_arg(args[0]);
        });
        uint64_t skew = convert_arg("skew_seconds", [&] { return to_u64(args[1]); });
        const auto& e = self.enrollment;
        return e.chain.verify(e.device.entity_id(), e.chain.root(), registry, skew).has_value();
        },
        "is_valid(self, /, revocation, skew_seconds)\n--\n\n"
        "Whether the grant still verifies and is unexpired (an empty RevocationRegistry is fine on the\n"
        "device: the provider enforces revocation when the grant is used).");
    de.def(
        "needs_renewal",
        [](const DeviceEnrollmentObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kRenewalSpec, a, k);
        uint64_t now = convert_arg("now", [&] { return to_u64(args[0]); });
        uint64_t window = convert_arg("window_seconds", [&] { return to_u64(args[1]); });
        return saturating_add(now, window) >= self.enrollment.chain.expires_at();
        },
        "needs_renewal(self, /, now, window_seconds)\n--\n\n"
        "Whether the grant is within window_seconds of expiry at `now`: the trigger for silent renewal.");
    de.def("__repr__", [](const DeviceEnrollmentObject& self) {
        return fmt::format("DeviceEnrollment(device=0x{}, expires_at={})",
                           hex_encode(self.enrollment.device.entity_id()), self.enrollment.chain.expires_at());
    });
    r.add_class("DeviceEnrollment", de);
}

void register_enrollment_classes(Registrar& r) {
    register_enrollment_values(r);    // InviteToken, JoinRequest, JoinOutcome, DeviceRecord
    register_enrollment_operator(r);  // OperatorEnrollment, EnrollmentServeHandle, DeviceEnrollment
}

}  // namespace qel::py
