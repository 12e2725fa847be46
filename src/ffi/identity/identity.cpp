// The identity exports: making identities (random, from a seed, from a persisted state, at a later
// generation), reading them, signing with them and their token caches. All run on the caller's thread.
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/hex.hpp"
#include "base/json.hpp"
#include "base/record_codec.hpp"
#include "base/secure.hpp"
#include "crypto/noise.hpp"
#include "ffi/identity/handle.hpp"
#include "zere/node/channel_name.hpp"

namespace qel::ffi::identity {

int32_t token_error_code(zere::TokenError e) noexcept {
    using zere::TokenError;
    switch (e) {
        case TokenError::invalid_signature: return QEL_ERR_TOKEN_SIGNATURE;
        case TokenError::not_yet_valid: return QEL_ERR_TOKEN_NOT_YET_VALID;
        case TokenError::expired: return QEL_ERR_TOKEN_EXPIRED;
        case TokenError::delegation_exhausted: return QEL_ERR_TOKEN_DELEGATION_EXHAUSTED;
        case TokenError::delegation_not_allowed: return QEL_ERR_TOKEN_DELEGATION_NOT_ALLOWED;
        case TokenError::not_authorized:
        case TokenError::revoked: return QEL_ERR_TOKEN_NOT_AUTHORIZED;
        case TokenError::read_only: return QEL_ERR_IDENTITY_INVALID;
        case TokenError::invalid_format:
        case TokenError::zero_ttl:
        case TokenError::ttl_too_long: return QEL_ERR_TOKEN_INVALID;
    }
    return QEL_ERR_TOKEN_INVALID;
}

std::optional<uint32_t> parse_scope(std::string_view json) noexcept {
    try {
        auto doc = json_parse_strict(json);
        if (!doc || !doc->is_array()) return std::nullopt;
        uint32_t bits = 0;
        for (const auto& v : *doc) {
            if (!v.is_string()) return std::nullopt;
            const auto& name = v.get_ref<const std::string&>();
            if (name == "publish")
                bits |= zere::scope::publish;
            else if (name == "subscribe")
                bits |= zere::scope::subscribe;
            else if (name == "admin")
                bits |= zere::scope::admin;
            else if (name == "delegate")
                bits |= zere::scope::delegate;
            else if (name == "wildcard")
                bits |= zere::scope::wildcard;
            else
                return std::nullopt;
        }
        return bits;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<uint64_t> checked_channel_hash(std::string_view name) noexcept {
    try {
        auto channel = zere::channel::ChannelName::make(name);
        if (!channel) return std::nullopt;
        return zere::channel::channel_hash(*channel);
    } catch (...) {
        return std::nullopt;
    }
}

int32_t write_bytes(std::span<const uint8_t> bytes, uint8_t** out_ptr, size_t* out_len) noexcept {
    if (bytes.empty()) {
        *out_ptr = nullptr;
        *out_len = 0;
        return kOk;
    }
    auto* p = static_cast<uint8_t*>(std::malloc(bytes.size()));
    if (p == nullptr) return kInternal;
    std::memcpy(p, bytes.data(), bytes.size());
    *out_ptr = p;
    *out_len = bytes.size();
    return kOk;
}

}  // namespace qel::ffi::identity

using namespace qel::ffi;
using namespace qel::ffi::identity;
using qel::zere::EntityId;
using qel::zere::Identity;

namespace {

IdentityHandle* new_identity(Identity identity) { return new_tagged<IdentityHandle>(std::move(identity)); }

}  // namespace

extern "C" {

QEL_EXPORT int32_t qel_identity_generate(IdentityHandle** out) {
    if (out == nullptr) return kNullPointer;
    return guarded<int32_t>(kInternal, [&] {
        *out = new_identity(Identity::generate());
        return kOk;
    });
}

QEL_EXPORT int32_t qel_identity_from_seed(const uint8_t* seed, size_t seed_len, IdentityHandle** out) {
    if (seed == nullptr || out == nullptr) return kNullPointer;
    if (too_long(seed_len)) return kTooLong;
    if (seed_len != 32) return kInvalidArgument;
    return guarded<int32_t>(kInternal, [&] {
        *out = new_identity(Identity(qel::zere::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed, 32))));
        return kOk;
    });
}

QEL_EXPORT int32_t qel_identity_from_state(const uint8_t* state, size_t state_len, IdentityHandle** out) {
    if (state == nullptr || out == nullptr) return kNullPointer;
    if (too_long(state_len)) return kTooLong;
    if (state_len != qel::zere::IssuerState::kSize || state[0] != qel::zere::IssuerState::kVersion) {
        return kInvalidArgument;
    }
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto identity = Identity::from_state_bytes(std::span<const uint8_t>(state, state_len));
        if (!identity) return kInvalidArgument;
        *out = new_identity(std::move(*identity));
        return kOk;
    });
}

QEL_EXPORT size_t qel_identity_state_size(void) { return qel::zere::IssuerState::kSize; }

QEL_EXPORT int32_t qel_identity_to_state(IdentityHandle* h, uint8_t* out) {
    if (!has_kind(h, IdentityHandle::kKind) || out == nullptr) return kNullPointer;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto call = admit_tagged(h);
        if (!call) return kHandleClosed;
        // The state holds the seed: the temporary wipes itself when it goes.
        auto state = h->state->to_state_bytes();
        if (!state) return kInvalidArgument;
        std::memcpy(out, state->bytes.data(), state->bytes.size());
        return kOk;
    });
}

QEL_EXPORT int32_t qel_identity_to_seed(IdentityHandle* h, uint8_t* out) {
    if (!has_kind(h, IdentityHandle::kKind) || out == nullptr) return kNullPointer;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto call = admit_tagged(h);
        if (!call) return kHandleClosed;
        auto seed = h->state->keypair().try_secret_bytes();
        if (!seed) return kInvalidArgument;
        std::memcpy(out, seed->data(), seed->size());
        return kOk;
    });
}

QEL_EXPORT int32_t qel_identity_entity_id(IdentityHandle* h, uint8_t* out) {
    if (!has_kind(h, IdentityHandle::kKind) || out == nullptr) return kNullPointer;
    auto call = admit_tagged(h);
    if (!call) return kHandleClosed;
    const EntityId& id = h->state->entity_id();
    std::memcpy(out, id.data(), id.size());
    return kOk;
}

QEL_EXPORT uint64_t qel_identity_node_id(IdentityHandle* h) {
    auto call = admit_tagged(h);
    return call ? h->state->keypair().node_id() : 0;
}

QEL_EXPORT uint64_t qel_identity_origin_hash(IdentityHandle* h) {
    auto call = admit_tagged(h);
    return call ? h->state->keypair().origin_hash() : 0;
}

QEL_EXPORT uint32_t qel_identity_generation(IdentityHandle* h) {
    auto call = admit_tagged(h);
    return call ? h->state->generation() : 0;
}

QEL_EXPORT size_t qel_identity_token_cache_len(IdentityHandle* h) {
    return guarded<size_t>(0, [&]() -> size_t {
        auto call = admit_tagged(h);
        return call ? h->state->token_cache_len() : 0;
    });
}

QEL_EXPORT int32_t qel_identity_at_generation(IdentityHandle* h, uint32_t next, IdentityHandle** out) {
    if (!has_kind(h, IdentityHandle::kKind) || out == nullptr) return kNullPointer;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto call = admit_tagged(h);
        if (!call) return kHandleClosed;
        auto moved = h->state->move_to_generation(next, Identity::CacheSharing::fresh);
        if (!moved) return kInvalidArgument;
        *out = new_identity(std::move(*moved));
        return kOk;
    });
}

QEL_EXPORT int32_t qel_identity_sign(IdentityHandle* h, const uint8_t* msg, size_t msg_len, uint8_t* sig_out) {
    if (!has_kind(h, IdentityHandle::kKind) || sig_out == nullptr) return kNullPointer;
    if (msg == nullptr && msg_len != 0) return kNullPointer;
    if (too_long(msg_len)) return kTooLong;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto call = admit_tagged(h);
        if (!call) return kHandleClosed;
        static const uint8_t kEmpty = 0;
        auto sig = h->state->keypair().try_sign(std::span<const uint8_t>(msg ? msg : &kEmpty, msg_len));
        if (!sig) return kInvalidArgument;
        std::memcpy(sig_out, sig->data(), sig->size());
        return kOk;
    });
}

QEL_EXPORT int32_t qel_identity_install_token(IdentityHandle* h, const uint8_t* token, size_t token_len) {
    if (!has_kind(h, IdentityHandle::kKind) || token == nullptr) return kNullPointer;
    if (too_long(token_len)) return kTooLong;
    if (token_len != qel::zere::PermissionToken::kSize) return kInvalidToken;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto call = admit_tagged(h);
        if (!call) return kHandleClosed;
        auto parsed = qel::zere::PermissionToken::from_bytes(std::span<const uint8_t>(token, token_len));
        if (!parsed) return kInvalidToken;
        if (!parsed->verify_signature()) return QEL_ERR_TOKEN_SIGNATURE;
        h->state->install_token(*parsed);
        return kOk;
    });
}

QEL_EXPORT int32_t qel_identity_lookup_token(IdentityHandle* h, const uint8_t* subject, size_t subject_len,
                                             const char* channel, uint8_t** out_ptr, size_t* out_len) {
    if (!has_kind(h, IdentityHandle::kKind) || subject == nullptr || channel == nullptr || out_ptr == nullptr ||
        out_len == nullptr)
        return kNullPointer;
    if (too_long(subject_len)) return kTooLong;
    if (subject_len != 32) return kInvalidArgument;
    if (!qel::utf8_valid(channel)) return kInvalidUtf8;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto hash = checked_channel_hash(channel);
        if (!hash) return kInvalidArgument;
        auto call = admit_tagged(h);
        if (!call) return kHandleClosed;
        EntityId who{};
        std::memcpy(who.data(), subject, who.size());
        // Only a token that verifies and is valid now is handed out; the cache never returns another.
        auto token = h->state->lookup_token(who, *hash);
        if (!token) return write_bytes({}, out_ptr, out_len);
        const auto bytes = token->to_bytes();
        return write_bytes(bytes, out_ptr, out_len);
    });
}

QEL_EXPORT void qel_identity_free(IdentityHandle* h) { release_tagged(h); }

QEL_EXPORT char* qel_generate_keypair(void) {
    return guarded<char*>(nullptr, [&]() -> char* {
        const auto pair = qel::crypto::noise_generate_static_keypair();
        // Room for the whole text up front, so that no reallocation leaves a copy of the secret behind.
        std::string text;
        text.reserve(192);
        text += "{\"public_key\":\"";
        text += qel::hex_encode(pair.public_key());
        text += "\",\"secret_key\":\"";
        static constexpr char kDigits[] = "0123456789abcdef";
        for (uint8_t b : pair.private_key()) {
            text += kDigits[b >> 4];
            text += kDigits[b & 0x0F];
        }
        text += "\"}";
        char* out = heap_secret_c_string(text);
        qel::secure_zero(text.data(), text.size());
        return out;
    });
}

}  // extern "C"
