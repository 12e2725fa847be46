#include "sdk/enrollment/messages.hpp"

#include "base/le_bytes.hpp"
#include "base/record_codec.hpp"
#include "sdk/delegation/revocation.hpp"

namespace qel::sdk::enrollment {

namespace {

constexpr uint8_t kJoinMagic[4] = {0x51, 0x4D, 0x4A, 0x31};     // "QMJ1"
constexpr uint8_t kRenewMagic[4] = {0x51, 0x4D, 0x52, 0x31};    // "QMR1"
constexpr uint8_t kOutcomeMagic[4] = {0x51, 0x4D, 0x4F, 0x31};  // "QMO1"
constexpr std::string_view kJoinDomain = "qel-mesh enrollment join-request v1";
constexpr std::string_view kRenewDomain = "qel-mesh enrollment renewal-request v1";

std::unexpected<EnrollmentError> bad_request(std::string_view reason) {
    return std::unexpected(EnrollmentError{EnrollmentError::Kind::MalformedRequest, reason});
}
std::unexpected<delegation::JoinOutcomeError> bad_outcome(std::string_view reason) {
    return std::unexpected(
        delegation::JoinOutcomeError{delegation::JoinOutcomeError::Kind::MalformedOutcome, 0, std::string(reason)});
}

void put_bytes(std::vector<uint8_t>& out, std::span<const uint8_t> b) {
    le::put<uint32_t>(out, static_cast<uint32_t>(b.size()));
    out.insert(out.end(), b.begin(), b.end());
}
void put_text(std::vector<uint8_t>& out, std::string_view s) {
    put_bytes(out, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// A u32 length and that many UTF-8 bytes at `at`; false when cut or not UTF-8.
bool take_text(std::span<const uint8_t> b, std::size_t& at, std::string& out) {
    if (b.size() - at < 4) return false;
    const std::size_t len = le::get32(b.data() + at);
    if (b.size() - at - 4 < len) return false;
    const std::string_view text(reinterpret_cast<const char*>(b.data() + at + 4), len);
    if (!utf8_valid(text)) return false;
    out.assign(text);
    at += 4 + len;
    return true;
}

}  // namespace

std::vector<uint8_t> join_request_signing_bytes(const EntityId& device, std::string_view name,
                                                const std::vector<std::string>& tags,
                                                const std::array<uint8_t, 16>& nonce, const EntityId& root) {
    std::vector<uint8_t> out(kJoinDomain.begin(), kJoinDomain.end());
    put_bytes(out, device);
    put_text(out, name);
    le::put<uint32_t>(out, static_cast<uint32_t>(tags.size()));
    for (const auto& t : tags) put_text(out, t);
    out.insert(out.end(), nonce.begin(), nonce.end());
    put_bytes(out, root);
    return out;
}

std::vector<uint8_t> renewal_request_signing_bytes(const EntityId& device, std::span<const uint8_t> chain,
                                                   const EntityId& root, uint64_t issued_at) {
    std::vector<uint8_t> out(kRenewDomain.begin(), kRenewDomain.end());
    put_bytes(out, device);
    put_bytes(out, chain);
    put_bytes(out, root);
    le::put<uint64_t>(out, issued_at);
    return out;
}

JoinRequest JoinRequest::make(const zere::EntityKeypair& device_key, const InviteToken& invite, std::string name,
                              std::vector<std::string> tags) {
    JoinRequest r;
    r.device = device_key.entity_id();
    r.nonce = invite.nonce;
    r.root = invite.root;
    r.name = std::move(name);
    r.tags = std::move(tags);
    r.signature = device_key.sign(join_request_signing_bytes(r.device, r.name, r.tags, r.nonce, r.root));
    return r;
}

std::vector<uint8_t> JoinRequest::to_bytes() const {
    std::vector<uint8_t> out(std::begin(kJoinMagic), std::end(kJoinMagic));
    out.insert(out.end(), device.begin(), device.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), root.begin(), root.end());
    out.insert(out.end(), signature.begin(), signature.end());
    put_text(out, name);
    le::put<uint32_t>(out, static_cast<uint32_t>(tags.size()));
    for (const auto& t : tags) put_text(out, t);
    return out;
}

Result<JoinRequest, EnrollmentError> JoinRequest::from_bytes(std::span<const uint8_t> b) {
    const std::size_t n = b.size();
    if (n < 4) return bad_request("truncated");
    if (!std::equal(std::begin(kJoinMagic), std::end(kJoinMagic), b.begin())) return bad_request("bad magic or version");
    if (n < 36) return bad_request("truncated device");
    if (n < 52) return bad_request("truncated nonce");
    if (n < 84) return bad_request("truncated root");
    if (n < 148) return bad_request("truncated signature");
    JoinRequest r;
    r.device = le::take<32>(b, 4);
    r.nonce = le::take<16>(b, 36);
    r.root = le::take<32>(b, 52);
    r.signature = le::take<64>(b, 84);
    std::size_t at = 148;
    if (!take_text(b, at, r.name)) return bad_request("bad name");
    if (n - at < 4) return bad_request("truncated tag count");
    const uint32_t count = le::get32(b.data() + at);
    at += 4;
    if (count > kMaxJoinTags) return bad_request("too many tags");
    for (uint32_t i = 0; i < count; ++i) {
        std::string tag;
        if (!take_text(b, at, tag)) return bad_request("bad tag");
        r.tags.push_back(std::move(tag));
    }
    if (at != n) return bad_request("trailing bytes");
    return r;
}

Result<void, EnrollmentError> JoinRequest::verify_self_signature() const {
    const auto bytes = join_request_signing_bytes(device, name, tags, nonce, root);
    if (!zere::is_valid_ed25519_point(device) || !zere::verify_ed25519(device, bytes, signature))
        return std::unexpected(EnrollmentError{EnrollmentError::Kind::BadSignature});
    return {};
}

RenewalRequest RenewalRequest::make(const zere::EntityKeypair& device_key, const EntityId& root, uint64_t issued_at,
                                    std::vector<uint8_t> chain) {
    RenewalRequest r;
    r.device = device_key.entity_id();
    r.root = root;
    r.issued_at = issued_at;
    r.chain = std::move(chain);
    r.signature = device_key.sign(renewal_request_signing_bytes(r.device, r.chain, r.root, r.issued_at));
    return r;
}

std::vector<uint8_t> RenewalRequest::to_bytes() const {
    std::vector<uint8_t> out(std::begin(kRenewMagic), std::end(kRenewMagic));
    out.insert(out.end(), device.begin(), device.end());
    out.insert(out.end(), root.begin(), root.end());
    le::put<uint64_t>(out, issued_at);
    out.insert(out.end(), signature.begin(), signature.end());
    put_bytes(out, chain);
    return out;
}

Result<RenewalRequest, EnrollmentError> RenewalRequest::from_bytes(std::span<const uint8_t> b) {
    const std::size_t n = b.size();
    if (n < 4) return bad_request("truncated");
    if (!std::equal(std::begin(kRenewMagic), std::end(kRenewMagic), b.begin())) return bad_request("bad magic or version");
    if (n < 36) return bad_request("truncated device");
    if (n < 68) return bad_request("truncated root");
    if (n < 76) return bad_request("truncated issued_at");
    if (n < 140) return bad_request("truncated signature");
    if (n < 144) return bad_request("bad chain");
    const uint64_t len = le::get32(b.data() + 140);
    if (144 + len > n) return bad_request("bad chain");
    if (n != 144 + len) return bad_request("trailing bytes");
    RenewalRequest r;
    r.device = le::take<32>(b, 4);
    r.root = le::take<32>(b, 36);
    r.issued_at = le::get64(b.data() + 68);
    r.signature = le::take<64>(b, 76);
    r.chain.assign(b.begin() + 144, b.end());
    return r;
}

bool RenewalRequest::signature_valid() const {
    const auto bytes = renewal_request_signing_bytes(device, chain, root, issued_at);
    return zere::is_valid_ed25519_point(device) && zere::verify_ed25519(device, bytes, signature);
}

std::vector<uint8_t> JoinOutcome::to_bytes() const {
    std::vector<uint8_t> out(std::begin(kOutcomeMagic), std::end(kOutcomeMagic));
    if (const auto* a = std::get_if<Admitted>(&value)) {
        out.push_back(0);
        put_bytes(out, a->chain);
    } else {
        const auto& r = std::get<Rejected>(value);
        out.push_back(1);
        le::put<uint16_t>(out, r.code);
        put_text(out, r.message);
    }
    return out;
}

Result<JoinOutcome, delegation::JoinOutcomeError> JoinOutcome::from_bytes(std::span<const uint8_t> b) {
    const std::size_t n = b.size();
    if (n < 4) return bad_outcome("truncated");
    if (!std::equal(std::begin(kOutcomeMagic), std::end(kOutcomeMagic), b.begin())) return bad_outcome("bad magic or version");
    if (n == 4) return bad_outcome("truncated tag");
    const uint8_t tag = b[4];
    if (tag > 1) return bad_outcome("unknown outcome tag");
    if (tag == 0) {
        if (n < 9) return bad_outcome("bad chain");
        const uint64_t len = le::get32(b.data() + 5);
        if (9 + len > n) return bad_outcome("bad chain");
        if (n != 9 + len) return bad_outcome("trailing bytes");
        return JoinOutcome{Admitted{std::vector<uint8_t>(b.begin() + 9, b.end())}};
    }
    if (n < 7) return bad_outcome("truncated code");
    const uint16_t code = le::get16(b.data() + 5);
    std::size_t at = 7;
    std::string message;
    if (!take_text(b, at, message)) return bad_outcome("bad message");
    if (at != n) return bad_outcome("trailing bytes");
    return JoinOutcome{Rejected{code, std::move(message)}};
}

Result<delegation::DelegationChain, delegation::JoinOutcomeError> JoinOutcome::into_chain(const EntityId& device,
                                                                                          const EntityId& root) const {
    using E = delegation::JoinOutcomeError;
    if (const auto* r = std::get_if<Rejected>(&value)) return std::unexpected(E{E::Kind::Rejected, r->code, r->message});
    auto chain = delegation::DelegationChain::from_bytes(std::get<Admitted>(value).chain);
    if (!chain) return std::unexpected(E{E::Kind::MalformedDelegation, 0, "", chain.error()});
    if (!chain->verify(device, root, delegation::RevocationRegistry{}, 60)) return std::unexpected(E{E::Kind::WrongAnchor});
    return std::move(*chain);
}

}  // namespace qel::sdk::enrollment
