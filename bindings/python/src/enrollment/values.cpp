// The enrollment wire classes InviteToken, JoinRequest, JoinOutcome and DeviceRecord: immutable
// values over the SDK's records, with no Python constructor. Their binary and text forms, signing
// bytes and checks are the SDK's (sdk/enrollment/); this file converts arguments, prints and raises.
// Nothing here waits: every member runs with the interpreter lock held.

#include <fmt/format.h>

#include "base/hex.hpp"
#include "enrollment/enrollment.hpp"
#include "identity/identity.hpp"
#include "mesh/zere_frame.hpp"
#include "sdk/delegation/chain.hpp"

namespace qel::py {

namespace {

using sdk::enrollment::InviteToken;
using sdk::enrollment::JoinOutcome;
using sdk::enrollment::JoinRequest;

const ArgSpec kDecodeSpec{"InviteToken.decode()", {"s"}, 1};
const ArgSpec kIsExpiredSpec{"InviteToken.is_expired()", {"now"}, 1};
const ArgSpec kInviteFromBytesSpec{"InviteToken.from_bytes()", {"data"}, 1};
const ArgSpec kCreateSpec{"JoinRequest.create()", {"device", "name", "tags", "invite"}, 4};
const ArgSpec kRequestFromBytesSpec{"JoinRequest.from_bytes()", {"data"}, 1};
const ArgSpec kOutcomeFromBytesSpec{"JoinOutcome.from_bytes()", {"data"}, 1};
const ArgSpec kIntoChainSpec{"JoinOutcome.into_chain()", {"device", "invite_root"}, 2};

pyb::bytes bytes_at(const Args& a, size_t i, const char* name) {
    return convert_arg(name, [&] { return to_bytes(a[i]); });
}

pyb::list str_list(const std::vector<std::string>& items) {
    pyb::list out;
    for (const auto& s : items) out.append(pyb::str(s));
    return out;
}

InviteToken invite_or_raise(Result<InviteToken, sdk::enrollment::EnrollmentError> r) {
    if (!r) throw std::runtime_error(r.error().to_string());
    return std::move(*r);
}

}  // namespace

pyb::object invite_object(InviteToken token) {
    return pyb::cast(std::make_unique<InviteTokenObject>(InviteTokenObject{std::move(token)}));
}

void register_enrollment_values(Registrar& r) {
    pyb::module_& m = r.module();

    pyb::class_<InviteTokenObject> it(
        m, "InviteToken",
        "A single-use pre-authorisation for one device to ask to join a mesh (not a key).\n"
        "Carried as text (\"qel-invite:...\", for copy-paste or a QR code) or as bytes.",
        pyb::is_final());
    it.def_static(
        "decode",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kDecodeSpec, a, k);
        std::string s = convert_arg("s", [&] { return to_str(args[0]); });
        return invite_object(invite_or_raise(InviteToken::parse(s)));
        },
        "decode(s)\n--\n\nThe invite of its text form; white space around it is ignored.");
    it.def(
        "encode", [](const InviteTokenObject& self) { return self.token.encode(); },
        "encode(self, /)\n--\n\nThe text form: \"qel-invite:\" and the byte form in unpadded URL-safe base64.");
    it.def_property_readonly(
        "root", [](const InviteTokenObject& self) { return py_bytes_of(self.token.root); },
        "bytes: the entity id of the mesh root this invite admits into");
    it.def_property_readonly(
        "rendezvous", [](const InviteTokenObject& self) { return self.token.rendezvous; },
        "str: the rendezvous locator the device dials");
    it.def_property_readonly(
        "expires_at", [](const InviteTokenObject& self) { return self.token.expires_at; },
        "int: the expiry, Unix seconds");
    it.def(
        "root_fingerprint",
        [](const InviteTokenObject& self) { return sdk::delegation::fingerprint_text(self.token.root); },
        "root_fingerprint(self, /)\n--\n\nThe mesh root's fingerprint to show the joining user (XXXX-XXXX-XXXX-XXXX).");
    it.def(
        "is_expired",
        [](const InviteTokenObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kIsExpiredSpec, a, k);
        uint64_t now = convert_arg("now", [&] { return to_u64(args[0]); });
        return self.token.is_expired(now);
        },
        "is_expired(self, /, now)\n--\n\nTrue when `now` (Unix seconds) is at or after the expiry.");
    it.def(
        "to_bytes", [](const InviteTokenObject& self) { return py_bytes_of(self.token.to_bytes()); },
        "to_bytes(self, /)\n--\n\nThe canonical byte form (\"QMI1\").");
    it.def_static(
        "from_bytes",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kInviteFromBytesSpec, a, k);
        pyb::bytes data = bytes_at(args, 0, "data");
        return invite_object(invite_or_raise(InviteToken::from_bytes(bytes_view(data))));
        },
        "from_bytes(data)\n--\n\nThe invite of its byte form.");
    it.def("__repr__", [](const InviteTokenObject& self) {
        return fmt::format("InviteToken(root_fingerprint={}, rendezvous={}, expires_at={})",
                           sdk::delegation::fingerprint_text(self.token.root), quoted_escaped(self.token.rendezvous),
                           self.token.expires_at);
    });
    r.add_class("InviteToken", it);

    pyb::class_<JoinRequestObject> jr(
        m, "JoinRequest", "A device's request to join a mesh with an invite, signed by the device's own key.",
        pyb::is_final());
    jr.def_static(
        "create",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kCreateSpec, a, k);
        IdentityObject& device = convert_arg("device", [&]() -> IdentityObject& { return identity_arg(args[0]); });
        std::string name = convert_arg("name", [&] { return to_str(args[1]); });
        std::vector<std::string> tags = convert_arg("tags", [&] { return to_str_list(args[2]); });
        const InviteTokenObject& invite = convert_arg("invite", [&]() -> InviteTokenObject& {
            if (!pyb::isinstance<InviteTokenObject>(args[3])) raise_downcast(args[3], "InviteToken");
            return args[3].cast<InviteTokenObject&>();
        });
        auto req = JoinRequest::make(device.id.keypair(), invite.token, std::move(name), std::move(tags));
        return std::make_unique<JoinRequestObject>(JoinRequestObject{std::move(req)});
        },
        "create(device, name, tags, invite)\n--\n\n"
        "A request for `invite`, signed by the device key of the Identity `device` (its seed never leaves it).");
    jr.def(
        "verify_self_signature",
        [](const JoinRequestObject& self) { return self.request.verify_self_signature().has_value(); },
        "verify_self_signature(self, /)\n--\n\nTrue when the signature verifies under `device`.");
    jr.def_property_readonly(
        "device", [](const JoinRequestObject& self) { return py_bytes_of(self.request.device); },
        "bytes: the entity id of the device key being enrolled");
    jr.def_property_readonly(
        "name", [](const JoinRequestObject& self) { return self.request.name; }, "str: the device-chosen name");
    jr.def_property_readonly(
        "tags", [](const JoinRequestObject& self) { return str_list(self.request.tags); },
        "list[str]: the device-chosen tags (a new list each time)");
    jr.def(
        "to_bytes", [](const JoinRequestObject& self) { return py_bytes_of(self.request.to_bytes()); },
        "to_bytes(self, /)\n--\n\nThe canonical byte form (\"QMJ1\").");
    jr.def_static(
        "from_bytes",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kRequestFromBytesSpec, a, k);
        pyb::bytes data = bytes_at(args, 0, "data");
        auto req = JoinRequest::from_bytes(bytes_view(data));
        if (!req) throw std::runtime_error(req.error().to_string());
        return std::make_unique<JoinRequestObject>(JoinRequestObject{std::move(*req)});
        },
        "from_bytes(data)\n--\n\nThe request of its byte form; the signature is not checked.");
    jr.def("__repr__", [](const JoinRequestObject& self) {
        return fmt::format("JoinRequest(device=0x{}, name={})", hex_encode(self.request.device),
                           quoted_escaped(self.request.name));
    });
    r.add_class("JoinRequest", jr);

    pyb::class_<JoinOutcomeObject> jo(m, "JoinOutcome",
                                      "The operator's answer to a join request: admitted with the root -> device\n"
                                      "delegation chain, or rejected with a code and a reason.",
                                      pyb::is_final());
    jo.def_static(
        "from_bytes",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kOutcomeFromBytesSpec, a, k);
        pyb::bytes data = bytes_at(args, 0, "data");
        auto o = JoinOutcome::from_bytes(bytes_view(data));
        if (!o) throw std::runtime_error(o.error().to_string());
        return std::make_unique<JoinOutcomeObject>(JoinOutcomeObject{std::move(*o)});
        },
        "from_bytes(data)\n--\n\nThe outcome of its byte form (\"QMO1\").");
    jo.def(
        "to_bytes", [](const JoinOutcomeObject& self) { return py_bytes_of(self.outcome.to_bytes()); },
        "to_bytes(self, /)\n--\n\nThe canonical byte form.");
    jo.def_property_readonly(
        "is_admitted", [](const JoinOutcomeObject& self) { return self.outcome.admitted(); },
        "bool: whether the device was admitted");
    jo.def_property_readonly(
        "reject_code",
        [](const JoinOutcomeObject& self) -> pyb::object {
            if (auto* rej = std::get_if<JoinOutcome::Rejected>(&self.outcome.value)) return pyb::int_(rej->code);
            return pyb::none();
        },
        "int | None: the reject code (1 to 7; 8 from a renewal), None when admitted");
    jo.def_property_readonly(
        "reject_message",
        [](const JoinOutcomeObject& self) -> pyb::object {
            if (auto* rej = std::get_if<JoinOutcome::Rejected>(&self.outcome.value)) return pyb::str(rej->message);
            return pyb::none();
        },
        "str | None: the operator's reason, None when admitted");
    jo.def(
        "into_chain",
        [](const JoinOutcomeObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kIntoChainSpec, a, k);
        pyb::bytes device = bytes_at(args, 0, "device");
        pyb::bytes root = bytes_at(args, 1, "invite_root");
        const zere::EntityId d = entity_id_arg(device);
        const zere::EntityId rt = entity_id_arg(root);
        auto chain = self.outcome.into_chain(d, rt);
        if (!chain) throw std::runtime_error(chain.error().to_string());
        return chain_object(std::move(*chain));
        },
        "into_chain(self, /, device, invite_root)\n--\n\n"
        "The admitted chain, verified to run from `invite_root` to `device` (60 s of clock skew allowed);\n"
        "RuntimeError for a rejection or a chain that does not verify.");
    jo.def("__repr__", [](const JoinOutcomeObject& self) -> std::string {
        if (auto* rej = std::get_if<JoinOutcome::Rejected>(&self.outcome.value))
            return fmt::format("JoinOutcome(rejected, code={}, message={})", rej->code, quoted_escaped(rej->message));
        return "JoinOutcome(admitted)";
    });
    r.add_class("JoinOutcome", jo);

    pyb::class_<DeviceRecordObject> dr(m, "DeviceRecord", "One enrolled device in the operator's inventory.",
                                       pyb::is_final());
    dr.def_property_readonly(
        "device", [](const DeviceRecordObject& self) { return py_bytes_of(self.record.device); },
        "bytes: the device's entity id");
    dr.def_property_readonly(
        "name", [](const DeviceRecordObject& self) { return self.record.name; }, "str: the name the device chose");
    dr.def_property_readonly(
        "tags", [](const DeviceRecordObject& self) { return str_list(self.record.tags); },
        "list[str]: the tags the device chose");
    dr.def_property_readonly(
        "enrolled_at", [](const DeviceRecordObject& self) { return self.record.enrolled_at; },
        "int: enrollment time, Unix seconds");
    dr.def_property_readonly(
        "revoked_at",
        [](const DeviceRecordObject& self) -> pyb::object {
            if (self.record.revoked_at) return pyb::int_(*self.record.revoked_at);
            return pyb::none();
        },
        "int | None: when the device was revoked, Unix seconds; None while active");
    dr.def_property_readonly(
        "is_revoked", [](const DeviceRecordObject& self) { return self.record.is_revoked(); },
        "bool: whether the device was revoked");
    dr.def("__repr__", [](const DeviceRecordObject& self) {
        return fmt::format("DeviceRecord(name={}, device=0x{}, revoked={})", quoted_escaped(self.record.name),
                           hex_encode(self.record.device), self.record.is_revoked() ? "true" : "false");
    });
    r.add_class("DeviceRecord", dr);
}

}  // namespace qel::py
