#include "payments/x402/replay_identity.hpp"

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/text.hpp"
#include "payments/domain_tags.hpp"
#include "payments/envelope/canonical_json.hpp"
#include "payments/envelope/tagged_hash.hpp"

namespace qel::payments::x402 {

namespace replay_detail {

// "eip155:" + an unsigned 64-bit decimal ('+' allowed once, digits only): its plain form.
std::optional<uint64_t> eip155_reference(std::string_view ref) {
    return parse_decimal_u64(ref, DecimalForm::PlusAllowed);
}

const nlohmann::json* member(const nlohmann::json& v, std::string_view name) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(name);
    return it == v.end() ? nullptr : &*it;
}

const std::string* string_member(const nlohmann::json& v, std::string_view name) {
    const nlohmann::json* m = member(v, name);
    return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

}  // namespace replay_detail

std::string normalize_hex_text(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (out.starts_with("0x")) out.erase(0, 2);
    return out;
}

Result<std::string, PaymentError> payment_replay_identity(const PaymentPayload& payment) {
    using namespace replay_detail;
    const PaymentRequirements& acc = payment.accepted;
    const std::string_view network = acc.network;
    const std::string_view ns = network.substr(0, network.find(':'));
    std::vector<std::string> parts;
    if (acc.scheme == "mock" && ns == "mock") {
        auto c = envelope::canonical_json(payment.payload);
        if (!c)
            return std::unexpected(
                PaymentError::malformed("mock payload not canonicalizable: " + c.error().to_string()));
        parts.push_back(std::move(*c));
    } else if (acc.scheme == "exact" && ns == "eip155") {
        const nlohmann::json* auth = member(payment.payload, "authorization");
        if (!auth)
            return std::unexpected(
                PaymentError::malformed("exact-eip155 payload carries no `authorization` — no replay identity"));
        const std::string* from = string_member(*auth, "from");
        if (!from) return std::unexpected(PaymentError::malformed("exact-eip155 authorization carries no `from`"));
        const std::string* nonce = string_member(*auth, "nonce");
        if (!nonce) return std::unexpected(PaymentError::malformed("exact-eip155 authorization carries no `nonce`"));
        parts.push_back(normalize_hex_text(*from));
        parts.push_back(normalize_hex_text(*nonce));
    } else if (acc.scheme == "exact" && ns == "xrpl") {
        const std::string* blob = string_member(payment.payload, "signedTxBlob");
        if (!blob)
            return std::unexpected(
                PaymentError::malformed("exact-xrpl payload carries no `signedTxBlob` — no replay identity"));
        if (blob->size() % 2 != 0)
            return std::unexpected(PaymentError::malformed("exact-xrpl signedTxBlob is not hex: Odd number of digits"));
        auto bytes = hex_decode(*blob);
        if (!bytes)
            return std::unexpected(
                PaymentError::malformed("exact-xrpl signedTxBlob is not hex: " + bytes.error().message));
        parts.emplace_back(bytes->begin(), bytes->end());
    } else if (acc.scheme == "exact" && ns == "solana") {
        const std::string* tx = string_member(payment.payload, "transaction");
        if (!tx)
            return std::unexpected(
                PaymentError::malformed("exact-solana payload carries no `transaction` — no replay identity"));
        auto bytes = decode_carry(*tx);
        if (!bytes)
            return std::unexpected(
                PaymentError::malformed("exact-solana transaction is not base64: " + bytes.error().message));
        parts.push_back(std::move(*bytes));
    } else {
        return std::unexpected(PaymentError::unsupported(
            fmt::format("no replay identity defined for scheme `{}` on `{}` — refusing to fall back to hashing the "
                        "payload wrapper, "
                        "which would let an unsigned field mint a fresh identity for one authorization",
                        acc.scheme, acc.network)));
    }
    // Only now the network and the asset are put in canonical form; that step cannot fail.
    std::string canonical_network(network);
    std::string canonical_asset = acc.asset;
    if (network.starts_with("eip155:")) {
        if (auto n = eip155_reference(network.substr(7))) canonical_network = fmt::format("eip155:{}", *n);
        canonical_asset = normalize_hex_text(acc.asset);
    }
    std::vector<std::string_view> fields{acc.scheme, canonical_network, canonical_asset};
    for (const auto& p : parts) fields.push_back(p);
    return hex_encode(envelope::hash_fields(tags::kReplayIdentity, fields));
}

}  // namespace qel::payments::x402
