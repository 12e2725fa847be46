// The Deck's operator policy from Python: OperatorIdentity (one operator's ed25519 keypair; signs
// payloads into operator signature dicts), OperatorRegistry (operator ids to public keys; verifies one
// signature or an M-of-N bundle) and AdminVerifier (a snapshot of a registry with the threshold and
// the freshness, future-skew and ICE cool-down windows), and DeckSdkError with its envelope. Everything
// is in memory: every member keeps the interpreter lock and never waits.

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "boundary/registry.hpp"
#include "deck/deck.hpp"
#include "identity/identity.hpp"
#include "mesh/zere_frame.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zereos/verifier.hpp"

namespace qel::py {

namespace zo = qel::zereos;

// DeckSdkError "<<deck-sdk-kind:K>>M" with the attributes kind and message.
[[noreturn]] void deck_sdk_error(const std::string& kind, const std::string& message) {
    pyb::object exc = exception_type("DeckSdkError")(pyb::str("<<deck-sdk-kind:" + kind + ">>" + message));
    if (PyObject_SetAttrString(exc.ptr(), "kind", pyb::str(kind).ptr()) < 0) PyErr_Clear();
    if (PyObject_SetAttrString(exc.ptr(), "message", pyb::str(message).ptr()) < 0) PyErr_Clear();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw pyb::error_already_set();
}

[[noreturn]] void verify_error_to_py(const zo::AdminVerifyError& e) { deck_sdk_error(e.kind_text(), e.to_string()); }

namespace {

struct OperatorRegistryObject {
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    std::shared_ptr<zo::OperatorRegistry> map = std::make_shared<zo::OperatorRegistry>();
};

struct AdminVerifierObject {
    std::shared_ptr<const zo::OperatorPolicy> policy;
};

std::string bytes_text(const pyb::bytes& b) {
    return std::string(PyBytes_AS_STRING(b.ptr()), PyBytes_GET_SIZE(b.ptr()));
}

pyb::bytes bytes_arg(const pyb::object& v, const char* name) {
    return convert_arg(name, [&] { return to_bytes(v); });
}

OperatorIdentityObject identity_of(zere::EntityKeypair kp) {
    return OperatorIdentityObject{std::make_shared<const zere::EntityKeypair>(std::move(kp))};
}

pyb::dict signature_dict(uint64_t operator_id, const zere::Signature& sig) {
    pyb::dict d;
    d["operator_id"] = pyb::int_(operator_id);
    d["signature"] = pyb::bytes(reinterpret_cast<const char*>(sig.data()), sig.size());
    return d;
}

// The text of the Python error being handled (the conversion's own message).
std::string conversion_text() {
    try {
        throw;
    } catch (pyb::error_already_set& e) {
        std::string text = e.value() ? std::string(pyb::str(e.value())) : std::string();
        PyErr_Clear();
        return text;
    } catch (pyb::builtin_exception& e) {
        return e.what();
    }
}

// An operator signature dict: the operator id and the signature bytes (any length; the verifier
// checks it).
zo::OperatorSignature parse_operator_signature(const pyb::dict& d) {
    zo::OperatorSignature out;
    auto item = [&](const char* key) -> pyb::object {
        PyObject* v = PyDict_GetItemWithError(d.ptr(), pyb::str(key).ptr());
        if (!v && PyErr_Occurred()) throw pyb::error_already_set();
        return v ? pyb::reinterpret_borrow<pyb::object>(v) : pyb::object();
    };
    pyb::object id = item("operator_id");
    if (!id) deck_sdk_error("invalid_signature", "signature dict missing required key 'operator_id'");
    try {
        out.operator_id = to_u64(id);
    } catch (...) {
        deck_sdk_error("invalid_signature", "operator_id must be int: " + conversion_text());
    }
    pyb::object sig = item("signature");
    if (!sig) deck_sdk_error("invalid_signature", "signature dict missing required key 'signature'");
    try {
        out.signature = to_byte_vec(sig);
    } catch (...) {
        deck_sdk_error("invalid_signature", "signature must be bytes: " + conversion_text());
    }
    return out;
}

pyb::dict dict_arg(const pyb::object& v, const char* name) {
    return convert_arg(name, [&] { return to_dict(v); });
}

const ArgSpec kSeedSpec{"OperatorIdentity.from_seed()", {"seed"}, 1};
const ArgSpec kFromIdentitySpec{"OperatorIdentity.from_identity()", {"identity"}, 1};
const ArgSpec kSignPayloadSpec{"OperatorIdentity.sign_payload()", {"payload"}, 1};
const ArgSpec kInsertSpec{"OperatorRegistry.insert()", {"operator_id", "public_key"}, 2};
const ArgSpec kRegisterSpec{"OperatorRegistry.register()", {"identity"}, 1};
const ArgSpec kContainsSpec{"OperatorRegistry.contains()", {"operator_id"}, 1};
const ArgSpec kVerifySpec{"OperatorRegistry.verify()", {"signature", "payload"}, 2};
const ArgSpec kBundleSpec{"OperatorRegistry.verify_bundle()", {"signatures", "payload", "threshold"}, 3};
const ArgSpec kVerifierSpec{"AdminVerifier()", {"registry", "threshold"}, 2};
const ArgSpec kFreshnessSpec{
    "AdminVerifier.with_freshness()", {"registry", "threshold", "freshness_window_ms", "future_skew_ms"}, 4};
const ArgSpec kFullSpec{"AdminVerifier.with_full_policy()",
                        {"registry", "threshold", "freshness_window_ms", "future_skew_ms", "ice_cooldown_ms"},
                        5};

uint64_t u64(const pyb::object& v, const char* name) {
    return convert_arg(name, [&] { return to_u64(v); });
}

AdminVerifierObject make_verifier(const Args& a, bool freshness, bool cooldown) {
    if (!pyb::isinstance<OperatorRegistryObject>(a[0]))
        convert_arg("registry", [&] { raise_downcast(a[0], "OperatorRegistry"); });
    const auto& reg = a[0].cast<const OperatorRegistryObject&>();
    const uint64_t threshold = u64(a[1], "threshold");
    uint64_t fresh = zo::kDefaultFreshnessWindowMs, skew = zo::kDefaultFutureSkewMs, ice = zo::kDefaultIceCooldownMs;
    if (freshness) {
        fresh = u64(a[2], "freshness_window_ms");
        skew = u64(a[3], "future_skew_ms");
    }
    if (cooldown) ice = u64(a[4], "ice_cooldown_ms");
    zo::OperatorRegistry snapshot;
    {
        std::lock_guard lock(*reg.mu);
        snapshot = *reg.map;
    }
    auto policy =
        zo::OperatorPolicy::with_full_policy(std::move(snapshot), threshold == 0 ? 1 : threshold, fresh, skew, ice);
    return AdminVerifierObject{std::make_shared<const zo::OperatorPolicy>(std::move(policy))};
}

}  // namespace

zo::OperatorSignature operator_signature_of(const pyb::dict& d) { return parse_operator_signature(d); }

std::optional<zo::OperatorRegistry> operator_registry_of(pyb::handle h) {
    if (!pyb::isinstance<OperatorRegistryObject>(h)) return std::nullopt;
    const auto& reg = h.cast<const OperatorRegistryObject&>();
    std::lock_guard lock(*reg.mu);
    return *reg.map;
}

std::optional<zo::OperatorPolicy> operator_policy_of(pyb::handle h) {
    if (!pyb::isinstance<AdminVerifierObject>(h)) return std::nullopt;
    return *h.cast<const AdminVerifierObject&>().policy;
}

void define_deck_operators(pyb::module_& m) {
    pyb::class_<OperatorIdentityObject> id(
        m, "OperatorIdentity",
        "One operator's ed25519 keypair: signs payloads into operator signature dicts\n"
        "{\"operator_id\": int, \"signature\": bytes}. The operator id is the key's origin hash. Made by\n"
        "generate, from_seed or from_identity; the class itself cannot be called.");
    id.def_static(
        "generate", [] { return identity_of(zere::EntityKeypair::generate()); },
        "generate()\n--\n\nA new identity with a fresh random key.");
    id.def_static(
        "from_seed",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kSeedSpec, a, k);
        pyb::bytes seed = bytes_arg(args[0], "seed");
        const auto n = static_cast<size_t>(PyBytes_GET_SIZE(seed.ptr()));
        if (n != 32) deck_sdk_error("invalid_argument", fmt::format("seed must be 32 bytes, got {}", n));
        std::array<uint8_t, 32> buf;
        std::memcpy(buf.data(), PyBytes_AS_STRING(seed.ptr()), 32);
        auto kp = zere::EntityKeypair::from_seed(buf);
        volatile uint8_t* p = buf.data();
        for (size_t i = 0; i < buf.size(); ++i) p[i] = 0;  // the seed is key material
        return identity_of(std::move(kp));
        },
        "from_seed(seed)\n--\n\nThe identity of a 32-byte seed (the seed is not kept).");
    id.def_static(
        "from_identity",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kFromIdentitySpec, a, k);
        IdentityObject& ident = convert_arg("identity", [&]() -> IdentityObject& { return identity_arg(args[0]); });
        return identity_of(ident.id.at_generation(ident.id.generation()).keypair());
        },
        "from_identity(identity)\n--\n\nAn identity with a copy of an Identity's keypair.");
    id.def(
        "public_key",
        [](const OperatorIdentityObject& self) {
        const auto& pk = self.keypair->entity_id();
        return pyb::bytes(reinterpret_cast<const char*>(pk.data()), pk.size());
        },
        "public_key(self, /)\n--\n\nThe 32-byte ed25519 public key.");
    id.def(
        "sign_payload",
        [](const OperatorIdentityObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kSignPayloadSpec, a, k);
        pyb::bytes payload = bytes_arg(args[0], "payload");
        const std::string bytes = bytes_text(payload);
        const auto sig =
            self.keypair->sign(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        return signature_dict(self.keypair->origin_hash(), sig);
        },
        "sign_payload(self, /, payload)\n--\n\nThe operator signature dict over exactly `payload` (RFC 8032).");
    id.def_property_readonly(
        "operator_id", [](const OperatorIdentityObject& self) { return self.keypair->origin_hash(); },
        "int: the operator id (the key's origin hash)");
    id.def("__repr__", [](const OperatorIdentityObject& self) {
        return fmt::format("OperatorIdentity(operator_id={:#x})", self.keypair->origin_hash());
    });

    pyb::class_<OperatorRegistryObject> reg(
        m, "OperatorRegistry",
        "OperatorRegistry()\n--\n\n"
        "The operators allowed to sign Deck commands: operator id -> 32-byte public key. Verifies one\n"
        "operator signature dict or an M-of-N bundle of them.");
    reg.def(pyb::init([](pyb::args a, pyb::kwargs k) {
        match_args(ArgSpec{"OperatorRegistry()", {}, 0}, a, k);
        return OperatorRegistryObject{};
    }));
    reg.def(
        "insert",
        [](const OperatorRegistryObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kInsertSpec, a, k);
        const uint64_t op = u64(args[0], "operator_id");
        pyb::bytes key = bytes_arg(args[1], "public_key");
        const auto n = static_cast<size_t>(PyBytes_GET_SIZE(key.ptr()));
        if (n != 32) deck_sdk_error("invalid_public_key", fmt::format("public_key must be 32 bytes, got {}", n));
        zo::OperatorRegistry::PublicKey pk;
        std::memcpy(pk.data(), PyBytes_AS_STRING(key.ptr()), 32);
        std::lock_guard lock(*self.mu);
        self.map->insert(op, pk);
        },
        "insert(self, /, operator_id, public_key)\n--\n\nRegister (or replace) the public key of `operator_id`.");
    reg.def(
        "register",
        [](const OperatorRegistryObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kRegisterSpec, a, k);
        if (!pyb::isinstance<OperatorIdentityObject>(args[0]))
            convert_arg("identity", [&] { raise_downcast(args[0], "OperatorIdentity"); });
        const auto& kp = *args[0].cast<const OperatorIdentityObject&>().keypair;
        std::lock_guard lock(*self.mu);
        self.map->insert(kp.origin_hash(), kp.entity_id());
        },
        "register(self, /, identity)\n--\n\nRegister an OperatorIdentity's public key under its operator id.");
    auto contains = [](const OperatorRegistryObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kContainsSpec, a, k);
        const uint64_t op = u64(args[0], "operator_id");
        std::lock_guard lock(*self.mu);
        return self.map->contains(op);
    };
    reg.def("contains", contains, "contains(self, /, operator_id)\n--\n\nWhether `operator_id` is registered.");
    reg.def("__contains__", contains);
    reg.def(
        "is_empty",
        [](const OperatorRegistryObject& self) {
        std::lock_guard lock(*self.mu);
        return self.map->size() == 0;
        },
        "is_empty(self, /)\n--\n\nTrue when no operator is registered.");
    reg.def("__len__", [](const OperatorRegistryObject& self) {
        std::lock_guard lock(*self.mu);
        return self.map->size();
    });
    reg.def("__repr__", [](const OperatorRegistryObject& self) {
        std::lock_guard lock(*self.mu);
        return fmt::format("OperatorRegistry(operators={})", self.map->size());
    });
    reg.def(
        "verify",
        [](const OperatorRegistryObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kVerifySpec, a, k);
        pyb::dict d = dict_arg(args[0], "signature");
        const std::string payload = bytes_text(bytes_arg(args[1], "payload"));
        const zo::OperatorSignature sig = parse_operator_signature(d);
        Result<void, zo::AdminVerifyError> r;
        {
            std::lock_guard lock(*self.mu);
            r = self.map->verify(
                sig, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
        }
        if (!r) verify_error_to_py(r.error());
        },
        "verify(self, /, signature, payload)\n--\n\n"
        "None when the operator signature dict is a registered operator's good signature over `payload`;\n"
        "DeckSdkError (not_authorized, signature_invalid, invalid_signature) otherwise.");
    reg.def(
        "verify_bundle",
        [](const OperatorRegistryObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kBundleSpec, a, k);
        std::vector<pyb::dict> dicts = convert_arg(
            "signatures", [&] { return convert_items<pyb::dict>(args[0], [](pyb::handle h) { return to_dict(h); }); });
        const std::string payload = bytes_text(bytes_arg(args[1], "payload"));
        const uint64_t threshold = u64(args[2], "threshold");
        std::vector<zo::OperatorSignature> sigs;
        sigs.reserve(dicts.size());
        for (const auto& d : dicts) sigs.push_back(parse_operator_signature(d));
        Result<size_t, zo::AdminVerifyError> r;
        {
            std::lock_guard lock(*self.mu);
            r = self.map->verify_bundle(
                sigs, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
                static_cast<size_t>(threshold));
        }
        if (!r) verify_error_to_py(r.error());
        },
        "verify_bundle(self, /, signatures, payload, threshold)\n--\n\n"
        "None when every signature is good and at least `threshold` distinct operators signed; more than\n"
        "max(64, threshold) signatures are refused before any is checked.");

    pyb::class_<AdminVerifierObject> ver(
        m, "AdminVerifier",
        "AdminVerifier(registry, threshold)\n--\n\n"
        "The cluster's operator policy: a snapshot of `registry`, the signature threshold (0 counts as 1)\n"
        "and the freshness (300000 ms), future-skew (30000 ms) and ICE cool-down (300000 ms) windows.");
    ver.def(pyb::init(
        [](pyb::args a, pyb::kwargs k) { return make_verifier(match_args(kVerifierSpec, a, k), false, false); }));
    ver.def_static(
        "with_freshness",
        [](pyb::args a, pyb::kwargs k) { return make_verifier(match_args(kFreshnessSpec, a, k), true, false); },
        "with_freshness(registry, threshold, freshness_window_ms, future_skew_ms)\n--\n\n"
        "A verifier with the given windows and the default ICE cool-down.");
    ver.def_static(
        "with_full_policy",
        [](pyb::args a, pyb::kwargs k) { return make_verifier(match_args(kFullSpec, a, k), true, true); },
        "with_full_policy(registry, threshold, freshness_window_ms, future_skew_ms, ice_cooldown_ms)\n--\n\n"
        "A verifier with every window given.");
    ver.def_property_readonly(
        "threshold", [](const AdminVerifierObject& s) { return s.policy->threshold; }, "int: the signature threshold");
    ver.def_property_readonly(
        "freshness_window_ms", [](const AdminVerifierObject& s) { return s.policy->freshness_window_ms; },
        "int: the greatest accepted age of a signed envelope, in ms");
    ver.def_property_readonly(
        "future_skew_ms", [](const AdminVerifierObject& s) { return s.policy->future_skew_ms; },
        "int: how far in the future an envelope may be issued, in ms");
    ver.def_property_readonly(
        "ice_cooldown_ms", [](const AdminVerifierObject& s) { return s.policy->ice_cooldown_ms; },
        "int: the ICE cool-down per target, in ms");
    ver.def("__repr__", [](const AdminVerifierObject& s) {
        return fmt::format("AdminVerifier(threshold={}, freshness_ms={}, future_skew_ms={}, ice_cooldown_ms={})",
                           s.policy->threshold, s.policy->freshness_window_ms, s.policy->future_skew_ms,
                           s.policy->ice_cooldown_ms);
    });
}

}  // namespace qel::py
