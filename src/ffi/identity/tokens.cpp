// The permission-token exports: issue and delegate with an identity, and the byte-only operations
// (parse, verify, expiry, channel hash, detached signatures). All run on the caller's thread.
#include <cstring>
#include <string>

#include "base/hex.hpp"
#include "base/le_bytes.hpp"
#include "base/record_codec.hpp"
#include "ffi/identity/handle.hpp"
#include "zere/identity/entity_keypair.hpp"

using namespace qel::ffi;
using namespace qel::ffi::identity;
using qel::zere::EntityId;
using qel::zere::PermissionToken;

namespace {

EntityId entity_id_of(const uint8_t* p) {
    EntityId id{};
    std::memcpy(id.data(), p, id.size());
    return id;
}

std::string token_json(const PermissionToken& t) {
    static constexpr std::pair<uint32_t, const char*> kScopes[] = {
        {qel::zere::scope::publish, "publish"},   {qel::zere::scope::subscribe, "subscribe"},
        {qel::zere::scope::admin, "admin"},       {qel::zere::scope::delegate, "delegate"},
        {qel::zere::scope::wildcard, "wildcard"},
    };
    std::string out;
    out.reserve(420);
    out += "{\"issuer_hex\":\"" + qel::hex_encode(t.issuer) + "\",\"subject_hex\":\"" + qel::hex_encode(t.subject) +
           "\",\"scope\":[";
    bool first = true;
    for (const auto& [bit, name] : kScopes) {
        if ((t.scope & bit) == 0) continue;
        if (!first) out += ',';
        first = false;
        out += '"';
        out += name;
        out += '"';
    }
    out += "],\"channel_hash\":" + std::to_string(t.channel_hash) + ",\"not_before\":" + std::to_string(t.not_before) +
           ",\"not_after\":" + std::to_string(t.not_after) +
           ",\"delegation_depth\":" + std::to_string(t.delegation_depth) +
           ",\"issuer_generation\":" + std::to_string(t.issuer_generation) + ",\"nonce\":" + std::to_string(t.nonce) +
           ",\"signature_hex\":\"" + qel::hex_encode(t.signature) + "\"}";
    return out;
}

}  // namespace

extern "C" {

QEL_EXPORT int32_t qel_identity_issue_token(IdentityHandle* h, const uint8_t* subject, size_t subject_len,
                                            const char* scope, const char* channel, uint32_t ttl_seconds,
                                            uint8_t delegation_depth, uint8_t** out_ptr, size_t* out_len) {
    if (!has_kind(h, IdentityHandle::kKind) || subject == nullptr || scope == nullptr || channel == nullptr ||
        out_ptr == nullptr || out_len == nullptr)
        return kNullPointer;
    if (too_long(subject_len)) return kTooLong;
    if (subject_len != 32) return kInvalidArgument;
    if (!qel::utf8_valid(scope)) return kInvalidUtf8;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto bits = parse_scope(scope);
        if (!bits) return kInvalidArgument;
        if (!qel::utf8_valid(channel)) return kInvalidUtf8;
        auto hash = checked_channel_hash(channel);
        if (!hash) return kInvalidArgument;
        auto call = admit_tagged(h);
        if (!call) return kHandleClosed;
        auto token = h->state->issue_token(entity_id_of(subject), *bits, *hash, ttl_seconds, delegation_depth);
        if (!token) return token_error_code(token.error());
        return write_bytes(token->to_bytes(), out_ptr, out_len);
    });
}

QEL_EXPORT int32_t qel_delegate_token(IdentityHandle* h, const uint8_t* parent, size_t parent_len,
                                      const uint8_t* subject, size_t subject_len, const char* scope, uint8_t** out_ptr,
                                      size_t* out_len) {
    if (!has_kind(h, IdentityHandle::kKind) || parent == nullptr || subject == nullptr || scope == nullptr ||
        out_ptr == nullptr || out_len == nullptr) {
        return kNullPointer;
    }
    if (too_long(parent_len) || too_long(subject_len)) return kTooLong;
    if (parent_len != PermissionToken::kSize) return kInvalidToken;
    if (subject_len != 32) return kInvalidArgument;
    if (!qel::utf8_valid(scope)) return kInvalidUtf8;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto bits = parse_scope(scope);
        if (!bits) return kInvalidArgument;
        auto call = admit_tagged(h);
        if (!call) return kHandleClosed;
        auto parsed = PermissionToken::from_bytes(std::span<const uint8_t>(parent, parent_len));
        if (!parsed) return kInvalidToken;
        auto token = h->state->delegate_token(*parsed, entity_id_of(subject), *bits);
        if (!token) return token_error_code(token.error());
        return write_bytes(token->to_bytes(), out_ptr, out_len);
    });
}

QEL_EXPORT int32_t qel_parse_token(const uint8_t* token, size_t token_len, char** out_json, size_t* out_len) {
    if (token == nullptr || out_json == nullptr || out_len == nullptr) return kNullPointer;
    if (too_long(token_len)) return kTooLong;
    if (token_len != PermissionToken::kSize) return kInvalidToken;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto parsed = PermissionToken::from_bytes(std::span<const uint8_t>(token, token_len));
        if (!parsed) return kInvalidToken;
        return write_c_string(token_json(*parsed), out_json, out_len);
    });
}

QEL_EXPORT int32_t qel_verify_token(const uint8_t* token, size_t token_len, int* out_valid) {
    if (token == nullptr || out_valid == nullptr) return kNullPointer;
    if (too_long(token_len)) return kTooLong;
    if (token_len != PermissionToken::kSize) return kInvalidToken;
    return guarded<int32_t>(kInternal, [&]() -> int32_t {
        auto parsed = PermissionToken::from_bytes(std::span<const uint8_t>(token, token_len));
        if (!parsed) return kInvalidToken;
        *out_valid = parsed->verify_signature() ? 1 : 0;
        return kOk;
    });
}

QEL_EXPORT int32_t qel_token_is_expired(const uint8_t* token, size_t token_len, int* out_expired) {
    if (token == nullptr || out_expired == nullptr) return kNullPointer;
    if (too_long(token_len)) return kTooLong;
    if (token_len != PermissionToken::kSize) return kInvalidToken;
    const uint64_t not_after = qel::le::get64(token + 88);
    *out_expired = qel::zere::unix_now_secs() >= not_after ? 1 : 0;
    return kOk;
}

QEL_EXPORT int32_t qel_channel_hash(const char* channel, uint64_t* out) {
    if (channel == nullptr || out == nullptr) return kNullPointer;
    if (!qel::utf8_valid(channel)) return kInvalidUtf8;
    auto hash = checked_channel_hash(channel);
    if (!hash) return kInvalidArgument;
    *out = *hash;
    return kOk;
}

QEL_EXPORT int32_t qel_verify_signature(const uint8_t* entity_id, size_t entity_id_len, const uint8_t* msg,
                                        size_t msg_len, const uint8_t* sig, size_t sig_len, int* out_valid) {
    if (out_valid == nullptr) return kNullPointer;
    if (msg_len != 0 && (msg == nullptr || sig == nullptr)) return kNullPointer;
    if (msg_len == 0 && sig == nullptr) return kNullPointer;
    if (entity_id == nullptr) return kNullPointer;
    if (too_long(entity_id_len) || too_long(msg_len) || too_long(sig_len)) return kTooLong;
    if (entity_id_len != 32 || sig_len != 64) return kInvalidArgument;
    static const uint8_t kEmpty = 0;
    const bool ok = qel::zere::verify_ed25519(std::span<const uint8_t, 32>(entity_id, 32),
                                              std::span<const uint8_t>(msg ? msg : &kEmpty, msg_len),
                                              std::span<const uint8_t>(sig, 64));
    *out_valid = ok ? 1 : 0;
    return kOk;
}

}  // extern "C"
