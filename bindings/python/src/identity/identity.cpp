// Identity (a mesh entity's keypair, its cache of tokens received from others and its issuer
// generation), the permission-token functions over the 169-byte token form, and the helpers
// derive_child_identity, fingerprint and default_revocation_store_path.
//
// Everything here runs with the interpreter lock held and waits on nothing. Malformed inputs raise
// IdentityError "identity: <detail>"; token-validity failures raise TokenError "token: <kind>".

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/secure.hpp"
#include "boundary/registry.hpp"
#include "crypto/blake3.hpp"
#include "identity/identity.hpp"
#include "mesh/zere_frame.hpp"
#include "sdk/delegation/chain.hpp"
#include "sdk/delegation/revocation.hpp"
#include "zere/identity/identity.hpp"
#include "zere/identity/token.hpp"
#include "zere/node/channel_name.hpp"

namespace qel::py {

namespace {

using zere::EntityId;
using zere::PermissionToken;

[[noreturn]] void identity_state_error(const zere::IdentityError& e) {
    identity_error(std::string(e.kind_name()) + ": " + e.to_string());
}

pyb::bytes py_bytes(std::span<const uint8_t> b) { return py_bytes_of(b); }
std::span<const uint8_t> view(const pyb::bytes& b) { return bytes_view(b); }
EntityId entity_arg(const pyb::bytes& b) { return entity_id_arg(b); }

PermissionToken token_arg(const pyb::bytes& b) {
    auto t = PermissionToken::from_bytes(view(b));
    if (!t) token_error(t.error());
    return *t;
}

constexpr std::pair<const char*, uint32_t> kScopes[] = {{"publish", zere::scope::publish},
                                                        {"subscribe", zere::scope::subscribe},
                                                        {"admin", zere::scope::admin},
                                                        {"delegate", zere::scope::delegate},
                                                        {"wildcard", zere::scope::wildcard}};

}  // namespace

uint32_t scope_from_names(const std::vector<std::string>& names) {
    uint32_t bits = 0;
    for (const std::string& n : names) {
        bool known = false;
        for (auto [name, bit] : kScopes)
            if (n == name) {
                bits |= bit;
                known = true;
            }
        if (!known)
            identity_error("unknown scope " + quoted_escaped(n) +
                           "; expected publish | subscribe | admin | delegate | wildcard");
    }
    return bits;
}

namespace {

uint64_t hash_channel_name(const std::string& name) {
    auto valid = zere::channel::ChannelName::make(name);
    if (!valid) identity_error("invalid channel name: " + valid.error().to_string());
    return zere::channel::channel_hash(*valid);
}

zere::Identity from_seed(const pyb::bytes& b) {
    auto v = view(b);
    if (v.size() != 32) identity_error(fmt::format("seed must be 32 bytes, got {}", v.size()));
    return zere::Identity(zere::EntityKeypair::from_seed(v.first<32>()));
}

std::string hex_id(uint64_t v) { return fmt::format("0x{:x}", v); }

pyb::dict parse(const PermissionToken& t) {
    pyb::dict d;
    d["issuer"] = py_bytes(t.issuer);
    d["subject"] = py_bytes(t.subject);
    pyb::list scope;
    for (auto [name, bit] : kScopes)
        if (t.scope & bit) scope.append(pyb::str(name));
    d["scope"] = scope;
    d["channel_hash"] = pyb::int_(t.channel_hash);
    d["not_before"] = pyb::int_(t.not_before);
    d["not_after"] = pyb::int_(t.not_after);
    d["delegation_depth"] = pyb::int_(t.delegation_depth);
    d["issuer_generation"] = pyb::int_(t.issuer_generation);
    d["nonce"] = pyb::int_(t.nonce);
    d["signature"] = py_bytes(t.signature);
    return d;
}

const ArgSpec kFromSeedSpec{"Identity.from_seed()", {"seed"}, 1};
const ArgSpec kFromBytesSpec{"Identity.from_bytes()", {"bytes"}, 1};
const ArgSpec kFromStateSpec{"Identity.from_state_bytes()", {"bytes"}, 1};
const ArgSpec kAtGenerationSpec{"Identity.at_generation()", {"next"}, 1};
const ArgSpec kSignSpec{"Identity.sign()", {"message"}, 1};
const ArgSpec kIssueSpec{
    "Identity.issue_token()", {"subject", "scope", "channel", "ttl_seconds", "delegation_depth"}, 4};
const ArgSpec kLookupSpec{"Identity.lookup_token()", {"subject", "channel"}, 2};
const ArgSpec kInstallSpec{"Identity.install_token()", {"token"}, 1};
const ArgSpec kParseSpec{"parse_token()", {"token"}, 1};
const ArgSpec kChannelHashSpec{"channel_hash()", {"channel"}, 1};
const ArgSpec kVerifyTokenSpec{"verify_token()", {"token"}, 1};
const ArgSpec kDelegateSpec{"delegate_token()", {"signer", "parent", "new_subject", "restricted_scope"}, 4};
const ArgSpec kExpiredSpec{"token_is_expired()", {"token"}, 1};
const ArgSpec kVerifySigSpec{"verify_signature()", {"entity_id", "message", "signature"}, 3};
const ArgSpec kDeriveSpec{"derive_child_identity()", {"parent", "label"}, 2};
const ArgSpec kFingerprintSpec{"fingerprint()", {"entity"}, 1};

pyb::bytes bytes_of(const Args& a, size_t i, const char* name) {
    return convert_arg(name, [&] { return to_bytes(a[i]); });
}

template <class F>
void add_fn(Registrar& r, const char* name, F&& f, const char* doc) {
    r.add_function(name, pyb::cpp_function(std::forward<F>(f), pyb::name(name), pyb::scope(r.module()), doc));
}

}  // namespace

void identity_error(const std::string& detail) { raise_exception("IdentityError", "identity: " + detail); }
void token_error(zere::TokenError e) {
    raise_exception("TokenError", "token: " + std::string(zere::token_error_kind(e)));
}

IdentityObject& identity_arg(pyb::handle h) {
    if (!pyb::isinstance<IdentityObject>(h)) raise_downcast(h, "Identity");
    return h.cast<IdentityObject&>();
}

std::span<const uint8_t> bytes_view(const pyb::bytes& b) {
    char* data = nullptr;
    Py_ssize_t n = 0;
    PyBytes_AsStringAndSize(b.ptr(), &data, &n);
    return {reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(n)};
}

pyb::bytes py_bytes_of(std::span<const uint8_t> b) {
    return pyb::bytes(reinterpret_cast<const char*>(b.data()), b.size());
}

zere::EntityId entity_id_arg(const pyb::bytes& b) {
    auto v = bytes_view(b);
    if (v.size() != 32) identity_error(fmt::format("entity_id must be 32 bytes, got {}", v.size()));
    zere::EntityId out{};
    std::copy(v.begin(), v.end(), out.begin());
    return out;
}

void register_identity(Registrar& r) {
    pyb::module_& m = r.module();
    pyb::class_<IdentityObject> cls(
        m, "Identity",
        "A mesh entity: its Ed25519 keypair plus a local cache of permission tokens received from other\n"
        "issuers, and its issuer generation. Cheap to copy (the keypair and the cache are shared).\n\n"
        "The seed (to_bytes) and the state bytes (to_state_bytes) are secrets: keep them encrypted at\n"
        "rest and write them atomically; a torn write of the state leaves an issuer that cannot come back.",
        pyb::is_final());
    cls.def_static(
        "generate", []() { return IdentityObject(zere::Identity::generate()); },
        "generate()\n--\n\nA fresh identity from the operating system's random generator (generation 0, "
        "empty token cache).");
    cls.def_static(
        "from_seed",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kFromSeedSpec, a, k);
        return IdentityObject(from_seed(bytes_of(args, 0, "seed")));
        },
        "from_seed(seed)\n--\n\nThe identity of a 32-byte Ed25519 seed (generation 0, empty token cache).");
    cls.def_static(
        "from_bytes",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kFromBytesSpec, a, k);
        return IdentityObject(from_seed(bytes_of(args, 0, "bytes")));
        },
        "from_bytes(bytes)\n--\n\nThe same as from_seed: the persisted form of an identity is its seed.");
    cls.def(
        "to_bytes", [](IdentityObject& self) { return py_bytes(self.id.keypair().secret_bytes()); },
        "to_bytes(self, /)\n--\n\nThe 32-byte seed (secret material). It restores the key only: the generation "
        "comes back as 0.");
    cls.def(
        "to_state_bytes", [](IdentityObject& self) { return py_bytes(self.id.to_state_bytes()->bytes); },
        "to_state_bytes(self, /)\n--\n\nThe 37-byte issuer state: version 1, the seed, the generation (u32 "
        "little-endian). Secret material.");
    cls.def_static(
        "from_state_bytes",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kFromStateSpec, a, k);
        auto r = zere::Identity::from_state_bytes(view(bytes_of(args, 0, "bytes")));
        if (!r) identity_state_error(r.error());
        return IdentityObject(std::move(*r));
        },
        "from_state_bytes(bytes)\n--\n\nThe identity of 37 state bytes: key and generation restored, empty token "
        "cache.");
    cls.def(
        "at_generation",
        [](IdentityObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kAtGenerationSpec, a, k);
        uint32_t next = convert_arg("next", [&] { return to_u32(args[0]); });
        auto r = self.id.move_to_generation(next, zere::Identity::CacheSharing::share);
        if (!r) identity_state_error(r.error());
        return IdentityObject(std::move(*r));
        },
        "at_generation(self, /, next)\n--\n\nThe same key and token cache at issuer generation `next` (not below the "
        "current one).\n\nRotation order: build the generation-N identity, persist its state bytes atomically and\n"
        "durably, distribute the verifiers' revocation floor N, then start issuing.");
    cls.def(
        "sign",
        [](IdentityObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kSignSpec, a, k);
        pyb::bytes msg = bytes_of(args, 0, "message");
        return py_bytes(self.id.keypair().sign(view(msg)));
        },
        "sign(self, /, message)\n--\n\nThe 64-byte Ed25519 signature of `message` (verify_signature checks it).");
    cls.def_property_readonly(
        "entity_id", [](IdentityObject& self) { return py_bytes(self.id.entity_id()); },
        "bytes: the 32-byte entity id (the Ed25519 public key)");
    cls.def_property_readonly(
        "node_id", [](IdentityObject& self) { return self.id.keypair().node_id(); },
        "int: the u64 node id derived from the entity id");
    cls.def_property_readonly(
        "origin_hash", [](IdentityObject& self) { return self.id.keypair().origin_hash(); },
        "int: the u64 origin hash derived from the entity id");
    cls.def_property_readonly(
        "issuer_generation", [](IdentityObject& self) { return self.id.generation(); },
        "int: the issuer's credential generation");
    cls.def_property_readonly(
        "token_cache_len", [](IdentityObject& self) { return self.id.token_cache_len(); },
        "int: the number of tokens in the token cache (a testing aid)");
    cls.def(
        "__repr__",
        [](IdentityObject& self) {
        return "Identity(entity_id=0x" + hex_encode(self.id.entity_id()) +
               ", node_id=" + hex_id(self.id.keypair().node_id()) + ")";
        },
        "__repr__(self, /)\n--\n\n");
    cls.def(
        "issue_token",
        [](IdentityObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kIssueSpec, a, k);
        pyb::bytes subject = bytes_of(args, 0, "subject");
        auto names = convert_arg("scope", [&] { return to_str_list(args[1]); });
        std::string channel = convert_arg("channel", [&] { return to_str(args[2]); });
        uint32_t ttl = convert_arg("ttl_seconds", [&] { return to_u32(args[3]); });
        uint8_t depth =
            given(a, k, 4, "delegation_depth") ? convert_arg("delegation_depth", [&] { return to_u8(args[4]); }) : 0;
        EntityId sub = entity_arg(subject);
        uint32_t bits = scope_from_names(names);
        uint64_t hash = hash_channel_name(channel);
        auto t = self.id.issue_token(sub, bits, hash, ttl, depth);
        if (!t) token_error(t.error());
        return py_bytes(t->to_bytes());
        },
        "issue_token(self, /, subject, scope, channel, ttl_seconds, delegation_depth=0)\n--\n\n"
        "A new 169-byte token from this identity to `subject` (32-byte entity id) for `channel`, valid from\n"
        "now for `ttl_seconds` (1 to 31536000). `scope` lists names of publish, subscribe, admin, delegate\n"
        "and wildcard. A delegation_depth of 0 forbids further delegation. The token is not cached here.");
    cls.def(
        "lookup_token",
        [](IdentityObject& self, pyb::args a, pyb::kwargs k) -> pyb::object {
            Args args = match_args(kLookupSpec, a, k);
            pyb::bytes subject = bytes_of(args, 0, "subject");
            std::string channel = convert_arg("channel", [&] { return to_str(args[1]); });
            EntityId sub = entity_arg(subject);
            uint64_t hash = hash_channel_name(channel);
            if (auto valid = self.id.lookup_token(sub, hash)) return py_bytes(valid->to_bytes());
            // None valid now: the entry's first token, whatever its validity.
            auto entry = self.id.token_cache().entry(sub, hash);
            if (!entry || entry->empty()) return pyb::none();
            return py_bytes(entry->front().to_bytes());
        },
        "lookup_token(self, /, subject, channel)\n--\n\n"
        "A cached token for `subject` on `channel` (169 bytes; one valid now when there is one), or None.\n"
        "Wildcard tokens are not found by a channel name.");
    cls.def(
        "install_token",
        [](IdentityObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kInstallSpec, a, k);
        PermissionToken t = token_arg(bytes_of(args, 0, "token"));
        if (!t.verify_signature()) token_error(zere::TokenError::invalid_signature);
        self.id.install_token(t);
        },
        "install_token(self, /, token)\n--\n\nVerify the token's signature and put it into the token cache (shared "
        "with the\nidentities made by at_generation). Its time window is not checked here.");

    r.add_class("Identity", cls);

    add_fn(
        r, "parse_token",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kParseSpec, a, k);
        return parse(token_arg(bytes_of(args, 0, "token")));
        },
        "parse_token(token)\n--\n\nThe fields of a 169-byte token as a dict (issuer, subject, scope, channel_hash,\n"
        "not_before, not_after, delegation_depth, issuer_generation, nonce, signature). Nothing is verified.");
    add_fn(
        r, "verify_token",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kVerifyTokenSpec, a, k);
        return token_arg(bytes_of(args, 0, "token")).verify_signature();
        },
        "verify_token(token)\n--\n\nTrue when the token's issuer key is valid and its signature verifies (strict "
        "Ed25519).\nTime validity is not checked: token_is_expired does that.");
    add_fn(
        r, "verify_signature",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kVerifySigSpec, a, k);
        pyb::bytes entity = bytes_of(args, 0, "entity_id");
        pyb::bytes message = bytes_of(args, 1, "message");
        pyb::bytes signature = bytes_of(args, 2, "signature");
        EntityId id = entity_arg(entity);
        auto sig = view(signature);
        if (sig.size() != 64) identity_error(fmt::format("signature must be exactly 64 bytes, got {}", sig.size()));
        if (!zere::is_valid_ed25519_point(id)) return false;
        return zere::verify_ed25519(id, view(message), sig);
        },
        "verify_signature(entity_id, message, signature)\n--\n\n"
        "True when `signature` is a valid strict Ed25519 signature of `message` by `entity_id`; False\n"
        "otherwise. Raises only for malformed arguments.");
    add_fn(
        r, "token_is_expired",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kExpiredSpec, a, k);
        return token_arg(bytes_of(args, 0, "token")).is_expired_at(zere::unix_now_secs());
        },
        "token_is_expired(token)\n--\n\nTrue when the system clock is at or past the token's not_after. Nothing else "
        "is checked.");
    add_fn(
        r, "delegate_token",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kDelegateSpec, a, k);
        IdentityObject& signer = convert_arg("signer", [&]() -> IdentityObject& { return identity_arg(args[0]); });
        pyb::bytes parent = bytes_of(args, 1, "parent");
        pyb::bytes subject = bytes_of(args, 2, "new_subject");
        auto names = convert_arg("restricted_scope", [&] { return to_str_list(args[3]); });
        PermissionToken p = token_arg(parent);
        EntityId sub = entity_arg(subject);
        uint32_t bits = scope_from_names(names);
        auto t = signer.id.delegate_token(p, sub, bits);
        if (!t) token_error(t.error());
        return py_bytes(t->to_bytes());
        },
        "delegate_token(signer, parent, new_subject, restricted_scope)\n--\n\n"
        "A token delegated from `parent` (held by `signer`) to `new_subject`: its scope is\n"
        "`restricted_scope` narrowed to the parent's, it ends when the parent ends, with one delegation\n"
        "step less.");
    add_fn(
        r, "channel_hash",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kChannelHashSpec, a, k);
        std::string channel = convert_arg("channel", [&] { return to_str(args[0]); });
        return pyb::int_(hash_channel_name(channel));
        },
        "channel_hash(channel)\n--\n\nThe u64 hash of a valid channel name (XXH3-64, seed 0): the channel's "
        "identifier in tokens.");

    r.add_exception("IdentityError");
    r.add_exception("TokenError");
}

void register_delegation_functions(Registrar& r) {
    add_fn(
        r, "derive_child_identity",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kDeriveSpec, a, k);
        IdentityObject& parent = convert_arg("parent", [&]() -> IdentityObject& { return identity_arg(args[0]); });
        std::string label = convert_arg("label", [&] { return to_str(args[1]); });
        auto seed = parent.id.keypair().secret_bytes();
        std::vector<uint8_t> material(seed.begin(), seed.end());
        material.insert(material.end(), label.begin(), label.end());
        auto child = crypto::blake3_derive_key("qel-mesh-sdk delegation child-seed v1", material);
        secure_zero(material.data(), material.size());
        IdentityObject out(zere::Identity(zere::EntityKeypair::from_seed(std::span<const uint8_t, 32>(child))));
        secure_zero(child.data(), child.size());
        return out;
        },
        "derive_child_identity(parent, label)\n--\n\n"
        "The identity derived from `parent`'s seed and `label` (BLAKE3 key derivation): the same parent and\n"
        "label give the same child in every process. Generation 0, its own empty token cache.");
    add_fn(
        r, "default_revocation_store_path",
        []() -> pyb::object {
            auto path = sdk::delegation::revocation_store::default_path();
            if (!path) return pyb::none();
            const std::string p = path->string();
            return pyb::reinterpret_steal<pyb::object>(
                PyUnicode_DecodeUTF8(p.data(), static_cast<Py_ssize_t>(p.size()), "replace"));
        },
        "default_revocation_store_path()\n--\n\n"
        "The per-user revocation store file (<local data folder>/qel-mesh/delegation-revocations.json),\n"
        "or None when no per-user folder resolves. Pass it (or $QEL_ZERE_REVOCATION_STORE, when honoured)\n"
        "to RevocationRegistry.load_from_store so a caller-side check sees an operator's revocations.");
}

void register_enrollment(Registrar& r) {
    add_fn(
        r, "fingerprint",
        [](pyb::args a, pyb::kwargs k) {
        Args args = match_args(kFingerprintSpec, a, k);
        pyb::bytes entity = bytes_of(args, 0, "entity");
        return sdk::delegation::fingerprint_text(entity_id_arg(entity));
        },
        "fingerprint(entity)\n--\n\nA short text of an entity id for people to compare, shaped A1B2-C3D4-E5F6-0789.");
}

}  // namespace qel::py
