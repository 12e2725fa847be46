#include "sdk/enrollment/invite.hpp"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/le_bytes.hpp"
#include "base/record_codec.hpp"
#include "sdk/delegation/chain.hpp"
#include "zere/folds/tool_catalogue.hpp"

namespace qel::sdk::enrollment {

namespace {
constexpr uint8_t kMagic[4] = {0x51, 0x4D, 0x49, 0x31};  // "QMI1"
constexpr std::string_view kPrefix = "qel-invite:";

std::unexpected<EnrollmentError> malformed(std::string_view reason) {
    return std::unexpected(EnrollmentError{EnrollmentError::Kind::MalformedInvite, reason});
}
}  // namespace

std::string EnrollmentError::to_string() const {
    switch (kind) {
        case Kind::MalformedInvite: return fmt::format("malformed invite token: {}", reason);
        case Kind::MalformedRequest: return fmt::format("malformed join request: {}", reason);
        case Kind::BadSignature: return "join request signature invalid: the device does not hold the presented key";
        case Kind::InviteExpired: return "invite has expired";
        case Kind::NonceMismatch: return "join request presents the wrong invite nonce";
        case Kind::RootMismatch: return "invite/request targets a different mesh root";
        case Kind::InviteAlreadyUsed: return "invite already used (single-use)";
        case Kind::LedgerSaturated: return "invite ledger saturated; retry after outstanding invites expire";
        case Kind::NotRenewable: return "the presented grant is not renewable (revoked, expired, or wrong mesh)";
        case Kind::StaleRenewal: return "renewal request is stale or future-dated; retry with a fresh request";
        case Kind::Delegation: return std::string(zere::to_string(delegation));
    }
    return {};
}

std::optional<RendezvousLocator> parse_rendezvous(std::string_view text) {
    const std::size_t a = text.find('|');
    if (a == std::string_view::npos) return std::nullopt;
    const std::size_t b = text.find('|', a + 1);
    if (b == std::string_view::npos || text.find('|', b + 1) != std::string_view::npos) return std::nullopt;
    const std::string_view address = text.substr(0, a), key = text.substr(a + 1, b - a - 1), id = text.substr(b + 1);
    if (address.empty() || key.size() != 64) return std::nullopt;
    for (const char c : key)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    std::string_view digits = id;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (const char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    RendezvousLocator out;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.node_id);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    auto bytes = hex_decode(key);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    std::copy(bytes->begin(), bytes->end(), out.static_key.begin());
    out.address = std::string(address);
    return out;
}

std::vector<uint8_t> InviteToken::to_bytes() const {
    std::vector<uint8_t> out(std::begin(kMagic), std::end(kMagic));
    out.reserve(64 + rendezvous.size());
    out.insert(out.end(), root.begin(), root.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
    le::put<uint64_t>(out, expires_at);
    le::put<uint32_t>(out, static_cast<uint32_t>(rendezvous.size()));
    out.insert(out.end(), rendezvous.begin(), rendezvous.end());
    return out;
}

Result<InviteToken, EnrollmentError> InviteToken::from_bytes(std::span<const uint8_t> b) {
    const std::size_t n = b.size();
    if (n < 4) return malformed("truncated");
    if (!std::equal(std::begin(kMagic), std::end(kMagic), b.begin())) return malformed("bad magic or version");
    if (n < 36) return malformed("truncated root");
    if (n < 52) return malformed("truncated nonce");
    if (n < 60) return malformed("truncated expiry");
    if (n < 64) return malformed("bad rendezvous");
    const uint64_t len = le::get32(b.data() + 60);
    if (64 + len > n) return malformed("bad rendezvous");
    const std::string_view text(reinterpret_cast<const char*>(b.data() + 64), static_cast<std::size_t>(len));
    if (!utf8_valid(text)) return malformed("bad rendezvous");
    if (n != 64 + len) return malformed("trailing bytes");
    InviteToken t;
    t.root = le::take<32>(b, 4);
    t.nonce = le::take<16>(b, 36);
    t.expires_at = le::get64(b.data() + 52);
    t.rendezvous = std::string(text);
    return t;
}

std::string InviteToken::encode() const { return std::string(kPrefix) + base64url_encode(to_bytes()); }

Result<InviteToken, EnrollmentError> InviteToken::parse(std::string_view text) {
    const std::string_view trimmed = zere::capability::trim_unicode_space(text);
    if (trimmed.size() < kPrefix.size() || trimmed.substr(0, kPrefix.size()) != kPrefix)
        return malformed("missing qel-invite: prefix");
    auto bytes = base64url_decode(trimmed.substr(kPrefix.size()));
    if (!bytes) return malformed("invalid base64");
    return from_bytes(*bytes);
}

std::string root_fingerprint(const std::array<uint8_t, 32>& key) { return delegation::fingerprint_text(key); }

}  // namespace qel::sdk::enrollment
