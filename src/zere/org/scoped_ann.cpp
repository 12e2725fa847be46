#include "zere/org/scoped_ann.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "base/le_bytes.hpp"
#include "base/record_codec.hpp"
#include "base/secure.hpp"
#include "crypto/secure_random.hpp"
#include "zere/capability/tags.hpp"

namespace qel::zere::org {

static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kScopedNonceLen);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kScopedTagLen);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);

std::string ScopedAnnError::to_string() const {
    switch (kind) {
        case Kind::TooLarge: return fmt::format("scoped announcement too large: {} bytes (limit {})", size, limit);
        case Kind::Aead: return "scoped announcement AEAD failure";
        case Kind::Malformed: return "malformed scoped announcement";
        case Kind::ZeroGrantId: return "scoped announcement grant_id is zero (reserved for the owner audience)";
        case Kind::ReadOnlyIdentity: return "scoped announcement identity is read-only (no secret key)";
    }
    return "scoped announcement error";
}

namespace {

std::unexpected<ScopedAnnError> fail(ScopedAnnError::Kind k, size_t size = 0, size_t limit = 0) {
    return std::unexpected(ScopedAnnError{k, size, limit});
}

// A working copy of an audience key, wiped whatever happens to the operation that used it.
struct KeyCopy {
    std::array<uint8_t, 32> k{};
    explicit KeyCopy(std::span<const uint8_t, 32> src) noexcept { std::memcpy(k.data(), src.data(), 32); }
    ~KeyCopy() { secure_zero(k.data(), k.size()); }
};

size_t padded_length(size_t body_len) noexcept {
    return (body_len + 2 + kScopedBlock - 1) / kScopedBlock * kScopedBlock;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Record

std::vector<uint8_t> ScopedAnnouncement::encode_unsigned() const {
    std::vector<uint8_t> out(kScopedUnsignedFixedLen + ciphertext.size());
    uint8_t* p = out.data();
    p[0] = kScopedRecordFormat;
    std::memcpy(p + 1, entity_id.data(), 32);
    std::memcpy(p + 33, org_id.data(), 32);
    const auto cert = owner_cert.to_bytes();
    std::memcpy(p + 65, cert.data(), cert.size());
    std::memcpy(p + 221, audience_id.data(), 32);
    std::memcpy(p + 253, grant_id.data(), 32);
    le::put64(p + 285, version);
    le::put64(p + 293, expires_at);
    std::memcpy(p + 301, nonce.data(), nonce.size());
    le::put16(p + 325, static_cast<uint16_t>(ciphertext.size()));
    if (!ciphertext.empty()) std::memcpy(p + 327, ciphertext.data(), ciphertext.size());
    return out;
}

std::vector<uint8_t> ScopedAnnouncement::encode() const {
    auto out = encode_unsigned();
    out.insert(out.end(), signature.begin(), signature.end());
    return out;
}

Result<ScopedAnnouncement, ScopedAnnError> ScopedAnnouncement::decode(std::span<const uint8_t> b) {
    if (b.size() < kScopedRecordFixedLen || b[0] != kScopedRecordFormat) return fail(ScopedAnnError::Kind::Malformed);
    const uint8_t* p = b.data();
    const size_t n = le::get16(p + 325);
    if (b.size() != kScopedRecordFixedLen + n) return fail(ScopedAnnError::Kind::Malformed);
    ScopedAnnouncement r;
    std::memcpy(r.entity_id.data(), p + 1, 32);
    std::memcpy(r.org_id.data(), p + 33, 32);
    auto cert = OwnerCert::from_bytes(b.subspan(65, authority::kOwnerCertLen));
    if (!cert) return fail(ScopedAnnError::Kind::Malformed);
    r.owner_cert = *cert;
    std::memcpy(r.audience_id.data(), p + 221, 32);
    std::memcpy(r.grant_id.data(), p + 253, 32);
    r.version = le::get64(p + 285);
    r.expires_at = le::get64(p + 293);
    std::memcpy(r.nonce.data(), p + 301, kScopedNonceLen);
    r.ciphertext.assign(p + 327, p + 327 + n);
    std::memcpy(r.signature.data(), p + 327 + n, 64);
    return r;
}

std::array<uint8_t, kScopedAadLen> scoped_announcement_aad(const Id32& entity_id, const Id32& org_id,
                                                           const Id32& audience_id, const Id32& grant_id,
                                                           uint64_t version, uint64_t expires_at) noexcept {
    std::array<uint8_t, kScopedAadLen> ad{};
    std::memcpy(ad.data(), entity_id.data(), 32);
    std::memcpy(ad.data() + 32, org_id.data(), 32);
    std::memcpy(ad.data() + 64, audience_id.data(), 32);
    std::memcpy(ad.data() + 96, grant_id.data(), 32);
    le::put64(ad.data() + 128, version);
    le::put64(ad.data() + 136, expires_at);
    return ad;
}

std::vector<uint8_t> scoped_announcement_signing_bytes(const ScopedAnnouncement& record) {
    const auto body = record.encode_unsigned();
    std::vector<uint8_t> out(kScopedAnnDomain.size() + body.size());
    std::memcpy(out.data(), kScopedAnnDomain.data(), kScopedAnnDomain.size());
    std::memcpy(out.data() + kScopedAnnDomain.size(), body.data(), body.size());
    return out;
}

bool verify_scoped_announcement(const ScopedAnnouncement& record) {
    const auto msg = scoped_announcement_signing_bytes(record);
    return verify_ed25519(std::span<const uint8_t, 32>(record.entity_id), msg, record.signature);
}

bool verify_scoped_announcement_encoded(std::span<const uint8_t> record_bytes) {
    if (record_bytes.size() < kScopedRecordFixedLen) return false;
    constexpr size_t kSigLen = kScopedRecordFixedLen - kScopedUnsignedFixedLen;
    const auto unsigned_part = record_bytes.first(record_bytes.size() - kSigLen);
    const auto signature = record_bytes.last(kSigLen);
    const auto entity_id = record_bytes.subspan<1, 32>();
    // The largest record an event carries fits on the stack; a longer one (no event holds it) is
    // checked the same way from the heap.
    constexpr size_t kStackMsg = kScopedAnnDomain.size() + (kScopedEventMax - 2) - kSigLen;
    const size_t len = kScopedAnnDomain.size() + unsigned_part.size();
    std::array<uint8_t, kStackMsg> stack_msg;
    std::vector<uint8_t> heap_msg;
    uint8_t* msg = stack_msg.data();
    if (len > stack_msg.size()) {
        heap_msg.resize(len);
        msg = heap_msg.data();
    }
    std::memcpy(msg, kScopedAnnDomain.data(), kScopedAnnDomain.size());
    std::memcpy(msg + kScopedAnnDomain.size(), unsigned_part.data(), unsigned_part.size());
    return verify_ed25519(entity_id, std::span<const uint8_t>(msg, len), signature);
}

// ---------------------------------------------------------------------------------------------------
// Sealing and opening

Result<ScopedAnnouncement, ScopedAnnError> seal_scoped_announcement(const EntityKeypair& identity, const Id32& org_id,
                                                                    const OwnerCert& owner_cert,
                                                                    const Id32& audience_id, const Id32& grant_id,
                                                                    std::span<const uint8_t, 32> audience_secret,
                                                                    uint64_t version, uint64_t expires_at,
                                                                    std::span<const uint8_t> body) {
    sodium_ready();
    KeyCopy key(audience_secret);
    ScopedAnnouncement r;
    r.entity_id = identity.entity_id();
    r.org_id = org_id;
    r.owner_cert = owner_cert;
    r.audience_id = audience_id;
    r.grant_id = grant_id;
    r.version = version;
    r.expires_at = expires_at;
    // 1.
    const auto ad = scoped_announcement_aad(r.entity_id, org_id, audience_id, grant_id, version, expires_at);
    // 2. Never a fallback nonce: a repeated nonce under one audience key would expose the bodies.
    crypto::fill_secret_random(r.nonce,
                               "FATAL: scoped-announcement nonce getrandom failed ({}); aborting to avoid nonce reuse");
    // 3-4.
    const size_t padded = padded_length(body.size());
    if (padded > kMaxScopedPlaintext) return fail(ScopedAnnError::Kind::TooLarge, padded, kMaxScopedPlaintext);
    std::vector<uint8_t> plain(padded, 0);
    le::put16(plain.data(), static_cast<uint16_t>(body.size()));
    if (!body.empty()) std::memcpy(plain.data() + 2, body.data(), body.size());
    // 5.
    r.ciphertext.resize(padded + kScopedTagLen);
    unsigned long long clen = 0;
    const int rc =
        crypto_aead_xchacha20poly1305_ietf_encrypt(r.ciphertext.data(), &clen, plain.data(), plain.size(), ad.data(),
                                                   ad.size(), nullptr, r.nonce.data(), key.k.data());
    secure_zero(plain.data(), plain.size());
    if (rc != 0 || clen != r.ciphertext.size()) return fail(ScopedAnnError::Kind::Aead);
    // 6-7.
    if (identity.is_read_only()) return fail(ScopedAnnError::Kind::ReadOnlyIdentity);
    const auto msg = scoped_announcement_signing_bytes(r);
    auto sig = identity.try_sign(msg);
    if (!sig) return fail(ScopedAnnError::Kind::ReadOnlyIdentity);
    r.signature = *sig;
    return r;
}

Result<std::vector<uint8_t>, ScopedAnnError> open_scoped_announcement(const ScopedAnnouncement& record,
                                                                      std::span<const uint8_t, 32> audience_secret) {
    sodium_ready();
    KeyCopy key(audience_secret);
    // 1.
    const auto ad = scoped_announcement_aad(record.entity_id, record.org_id, record.audience_id, record.grant_id,
                                            record.version, record.expires_at);
    // 2.
    const size_t n = record.ciphertext.size();
    if (n < kScopedTagLen) return fail(ScopedAnnError::Kind::Malformed);
    if (n - kScopedTagLen > kMaxScopedPlaintext)
        return fail(ScopedAnnError::Kind::TooLarge, n - kScopedTagLen, kMaxScopedPlaintext);
    // 3.
    std::vector<uint8_t> plain(n - kScopedTagLen);
    unsigned long long plen = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plen, nullptr, record.ciphertext.data(), n, ad.data(),
                                                   ad.size(), record.nonce.data(), key.k.data()) != 0)
        return fail(ScopedAnnError::Kind::Aead);
    // 4. One body has exactly one valid padded form.
    const size_t p = static_cast<size_t>(plen);
    if (p == 0 || p % kScopedBlock != 0) return fail(ScopedAnnError::Kind::Malformed);
    const size_t len = le::get16(plain.data());
    if (p < len + 2 || p != padded_length(len)) return fail(ScopedAnnError::Kind::Malformed);
    uint8_t pad_bits = 0;
    for (size_t i = len + 2; i < p; ++i) pad_bits |= plain[i];
    if (pad_bits != 0) return fail(ScopedAnnError::Kind::Malformed);
    // 5.
    return std::vector<uint8_t>(plain.begin() + 2, plain.begin() + 2 + static_cast<std::ptrdiff_t>(len));
}

// ---------------------------------------------------------------------------------------------------
// Wire event

std::vector<uint8_t> encode_scoped_event(std::span<const uint8_t> record, uint8_t hop) {
    std::vector<uint8_t> out;
    out.reserve(2 + record.size());
    out.push_back(kScopedEventType);
    out.push_back(hop);
    out.insert(out.end(), record.begin(), record.end());
    return out;
}

Result<ScopedEventView, ScopedAnnError> decode_scoped_event(std::span<const uint8_t> event) {
    if (event.size() < kScopedEventMin || event.size() > kScopedEventMax || event[0] != kScopedEventType)
        return fail(ScopedAnnError::Kind::Malformed);
    return ScopedEventView{event[1], event.subspan(2)};
}

// ---------------------------------------------------------------------------------------------------
// Capability body

std::vector<uint8_t> encode_capability_body(std::span<const std::string> tags,
                                            const std::map<std::string, std::string>& metadata) {
    RecordWriter w;
    w.put_u8(kCapabilityBodyFormat);
    w.put_len(tags.size());
    for (const auto& t : tags) w.put_string(t);
    w.put_len(metadata.size());
    for (const auto& [k, v] : metadata) {
        w.put_string(k);
        w.put_string(v);
    }
    return w.take();
}

std::string_view to_string(CapabilityBodyError e) noexcept {
    switch (e) {
        case CapabilityBodyError::WrongFormat: return "wrong format byte";
        case CapabilityBodyError::Truncated: return "truncated";
        case CapabilityBodyError::InvalidUtf8: return "invalid UTF-8";
        case CapabilityBodyError::UnparsableTag: return "unparsable tag";
    }
    return "unknown";
}

Result<CapabilityBody, CapabilityBodyError> read_capability_body(std::span<const uint8_t> body) {
    using E = CapabilityBodyError;
    auto text_error = [](const RecordError& e) {
        return std::unexpected(e.kind == RecordError::Kind::BadUtf8 ? E::InvalidUtf8 : E::Truncated);
    };
    RecordReader r(body);
    auto format = r.get_u8();
    if (!format) return std::unexpected(E::Truncated);
    if (*format != kCapabilityBodyFormat) return std::unexpected(E::WrongFormat);
    CapabilityBody out;
    auto tag_count = r.get_len();
    if (!tag_count) return std::unexpected(E::Truncated);
    std::vector<std::string> seen;
    for (uint64_t i = 0; i < *tag_count; ++i) {
        auto t = r.get_string();
        if (!t) return text_error(t.error());
        auto tag = capability::Tag::parse(*t);
        if (!tag) return std::unexpected(E::UnparsableTag);
        std::string canonical = tag->to_string();
        if (std::find(seen.begin(), seen.end(), canonical) != seen.end()) continue;
        seen.push_back(std::move(canonical));
        out.tags.push_back(std::move(*t));
    }
    auto meta_count = r.get_len();
    if (!meta_count) return std::unexpected(E::Truncated);
    std::map<std::string, std::string> meta;
    for (uint64_t i = 0; i < *meta_count; ++i) {
        auto k = r.get_string();
        if (!k) return text_error(k.error());
        auto v = r.get_string();
        if (!v) return text_error(v.error());
        meta.insert_or_assign(std::move(*k), std::move(*v));
    }
    out.metadata.assign(std::make_move_iterator(meta.begin()), std::make_move_iterator(meta.end()));
    return out;
}

Result<CapabilityBody, ScopedAnnError> decode_capability_body(std::span<const uint8_t> body) {
    auto read = read_capability_body(body);
    if (!read) return fail(ScopedAnnError::Kind::Malformed);
    return std::move(*read);
}

}  // namespace qel::zere::org
