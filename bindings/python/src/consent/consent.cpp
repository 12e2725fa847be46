// The consumer side of consent: CapabilityId (the canonical "provider/capability" identity a pin is
// keyed by), ConsentPolicy (an in-memory allow-list and pinned set) and credential_requires_consent.
// The canonical form and its parse are the SDK's (sdk/pins/capability_id.hpp). Nothing here waits.

#include <algorithm>
#include <set>

#include "boundary/value_class.hpp"
#include "consent/consent.hpp"
#include "mesh/zere_frame.hpp"

namespace qel::py {

namespace {

using sdk::pins::CapabilityId;

struct ConsentPolicyObject {
    std::set<CapabilityId> allowed;
    std::set<CapabilityId> pinned;
};

const ArgSpec kNewSpec{"CapabilityId()", {"provider", "capability"}, 2};
const ArgSpec kParseSpec{"CapabilityId.parse()", {"s"}, 1};
const ArgSpec kPolicyNewSpec{"ConsentPolicy()", {}, 0};
const ArgSpec kAllowSpec{"ConsentPolicy.allow()", {"cap_id"}, 1};
const ArgSpec kPinSpec{"ConsentPolicy.pin()", {"cap_id"}, 1};
const ArgSpec kUnpinSpec{"ConsentPolicy.unpin()", {"cap_id"}, 1};
const ArgSpec kIsPinnedSpec{"ConsentPolicy.is_pinned()", {"cap_id"}, 1};
const ArgSpec kDecideSpec{"ConsentPolicy.decide()", {"cap_id", "credential_status"}, 2};
const ArgSpec kRequiresSpec{"ConsentPolicy.requires_approval()", {"cap_id", "credential_status"}, 2};
const ArgSpec kCredentialSpec{"credential_requires_consent()", {"status"}, 1};

CapabilityId parse_or_raise(const std::string& text) {
    auto id = CapabilityId::parse(text);
    if (!id) throw pyb::value_error("consent: " + id.error().to_string());
    return std::move(*id);
}

pyb::object id_object(CapabilityId id) {
    return pyb::cast(std::make_unique<CapabilityIdObject>(CapabilityIdObject{std::move(id)}));
}

// Every wire status gates: "none" is not trusted, and an unknown or absent one gates like "unknown",
// so a discovered capability can over-gate but never bypass consent.
bool requires_consent(const std::string&) { return true; }

// The status is checked before the id, as the decision reads them.
bool needs_approval(const ConsentPolicyObject& p, const Args& args) {
    std::string status = convert_arg("credential_status", [&] { return to_str(args[1]); });
    CapabilityId id = extract_cap_id(args[0]);
    if (p.allowed.contains(id) || p.pinned.contains(id)) return false;
    return requires_consent(status);
}

}  // namespace

CapabilityId extract_cap_id(pyb::handle h) {
    if (pyb::isinstance<CapabilityIdObject>(h)) return h.cast<CapabilityIdObject&>().id;
    if (PyUnicode_Check(h.ptr())) return parse_or_raise(to_str(h));
    throw pyb::type_error("consent: cap_id must be a str or a CapabilityId");
}

void register_consent_classes(Registrar& r) {
    pyb::module_& m = r.module();

    pyb::class_<CapabilityIdObject> ci(
        m, "CapabilityId",
        "CapabilityId(provider, capability)\n--\n\n"
        "A capability's canonical identity, `provider/capability`. Construction and parsing canonicalise the\n"
        "provider (surrounding white space, node ids written in `0x` hex or decimal), so a pin or consent\n"
        "record keyed through it never misses its twin spelled differently.",
        pyb::is_final());
    ci.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kNewSpec, a, k);
        std::string provider = convert_arg("provider", [&] { return to_str(args[0]); });
        std::string capability = convert_arg("capability", [&] { return to_str(args[1]); });
        return std::make_unique<CapabilityIdObject>(CapabilityIdObject{CapabilityId::make(provider, capability)});
    }));
    ci.def_static(
        "parse",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kParseSpec, a, k);
        std::string s = convert_arg("s", [&] { return to_str(args[0]); });
        return id_object(parse_or_raise(s));
        },
        "parse(s)\n--\n\n"
        "Parse the `provider/capability` display form, splitting on the first `/` (the capability half may\n"
        "itself contain `/`); ValueError on a missing or empty half.");
    ci.def(
        "display", [](const CapabilityIdObject& self) { return self.id.display(); },
        "display(self, /)\n--\n\nThe `provider/capability` display / wire form.");
    ci.def("__str__", [](const CapabilityIdObject& self) { return self.id.display(); });
    ci.def("__repr__", [](const CapabilityIdObject& self) {
        return "CapabilityId(provider='" + self.id.provider + "', capability='" + self.id.capability + "')";
    });
    ci.def_property_readonly(
        "provider", [](const CapabilityIdObject& self) { return self.id.provider; },
        "The provider node qualifier (canonical spelling).");
    ci.def_property_readonly(
        "capability", [](const CapabilityIdObject& self) { return self.id.capability; }, "The capability / tool name.");
    add_value_equality<CapabilityIdObject>(
        ci, [](const CapabilityIdObject& x, const CapabilityIdObject& y) { return x.id == y.id; },
        [](const CapabilityIdObject& self) {
        HashFeed feed;
        feed.text(self.id.provider);
        feed.text(self.id.capability);
        return python_hash(feed);
        });
    r.add_class("CapabilityId", ci);

    pyb::class_<ConsentPolicyObject> cp(
        m, "ConsentPolicy",
        "ConsentPolicy()\n--\n\n"
        "The consumer-side consent gate: a configuration allow-list plus a set of pinned capabilities,\n"
        "deciding per capability and wire credential status. It only carries state; the decision rule is\n"
        "the SDK layer's.",
        pyb::is_final());
    cp.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        match_args(kPolicyNewSpec, a, k);
        return std::make_unique<ConsentPolicyObject>();
    }));
    cp.def(
        "allow",
        [](ConsentPolicyObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kAllowSpec, a, k);
        self.allowed.insert(extract_cap_id(args[0]));
        },
        "allow(self, /, cap_id)\n--\n\nAllowlist a capability (operator config) — a standing pre-approval.");
    cp.def(
        "pin",
        [](ConsentPolicyObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kPinSpec, a, k);
        self.pinned.insert(extract_cap_id(args[0]));
        },
        "pin(self, /, cap_id)\n--\n\nRecord an approved pin.");
    cp.def(
        "unpin",
        [](ConsentPolicyObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kUnpinSpec, a, k);
        self.pinned.erase(extract_cap_id(args[0]));
        },
        "unpin(self, /, cap_id)\n--\n\nRemove a pin.");
    cp.def(
        "is_pinned",
        [](const ConsentPolicyObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kIsPinnedSpec, a, k);
        return self.pinned.contains(extract_cap_id(args[0]));
        },
        "is_pinned(self, /, cap_id)\n--\n\nIs the capability pinned?");
    cp.def(
        "pinned",
        [](const ConsentPolicyObject& self) {
        std::vector<std::string> out;
        for (const auto& id : self.pinned) out.push_back(id.display());
        std::sort(out.begin(), out.end());
        return str_list(out);
        },
        "pinned(self, /)\n--\n\nThe pinned capabilities' display ids, sorted.");
    cp.def(
        "decide",
        [](const ConsentPolicyObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kDecideSpec, a, k);
        return std::string(needs_approval(self, args) ? "requires_approval" : "allowed");
        },
        "decide(self, /, cap_id, credential_status)\n--\n\n"
        "Whether the capability, with the given wire credential status, may be invoked: \"allowed\" or\n"
        "\"requires_approval\". The text is the stable form of the SDK's decision; do not derive it again.");
    cp.def(
        "requires_approval",
        [](const ConsentPolicyObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kRequiresSpec, a, k);
        return needs_approval(self, args);
        },
        "requires_approval(self, /, cap_id, credential_status)\n--\n\n"
        "Convenience: whether invoking the capability requires an approval the operator has not\n"
        "granted (decide(...) == \"requires_approval\").");
    cp.def("__repr__", [](const ConsentPolicyObject& self) {
        return "ConsentPolicy(pinned=" + std::to_string(self.pinned.size()) + ")";
    });
    r.add_class("ConsentPolicy", cp);
}

void register_consent_functions(Registrar& r) {
    r.add_function(
        "credential_requires_consent",
        pyb::cpp_function(
            [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kCredentialSpec, a, k);
        return requires_consent(convert_arg("status", [&] { return to_str(args[0]); }));
            },
            pyb::name("credential_requires_consent"), pyb::scope(r.module()),
            "credential_requires_consent(status)\n--\n\n"
            "Whether a capability announcing this wire credential status needs consent: always True. A wire\n"
            "\"none\" is not trusted and gates like \"unknown\", and so do unrecognised values and the absence\n"
            "of one; a discovered capability can only over-gate, never bypass consent."));
}

}  // namespace qel::py
