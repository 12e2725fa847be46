#include "payments/x402/schemes/exact_ledger.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/json.hpp"
#include "payments/x402/amount.hpp"

namespace qel::payments::x402 {

namespace exact_ledger_detail {

X402DocumentError ledger_refuse(std::string m) { return X402DocumentError::validation(std::move(m)); }

bool network_in(std::string_view network, std::string_view prefix) {
    return network.starts_with(prefix) && network.size() > prefix.size();
}

const nlohmann::json* extra_member(const std::optional<nlohmann::json>& extra, const char* key) {
    if (!extra || !extra->is_object()) return nullptr;
    auto it = extra->find(key);
    return it == extra->end() ? nullptr : &*it;
}

const std::string* nonempty_string(const nlohmann::json* v) {
    if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return nullptr;
    return &v->get_ref<const std::string&>();
}

// Absent or null: none; a JSON integer 0..2^32-1: the tag; anything else refused (nullopt outer).
std::optional<std::optional<uint32_t>> u32_tag(const nlohmann::json* v) {
    if (!v || v->is_null()) return std::optional<uint32_t>();
    if (v->is_number_unsigned()) {
        const uint64_t n = v->get<uint64_t>();
        if (n <= UINT32_MAX) return std::optional<uint32_t>(static_cast<uint32_t>(n));
    } else if (v->is_number_integer()) {
        const int64_t n = v->get<int64_t>();
        if (n >= 0 && n <= static_cast<int64_t>(UINT32_MAX)) return std::optional<uint32_t>(static_cast<uint32_t>(n));
    }
    return std::nullopt;
}

void opt_string(std::string& out, const std::optional<std::string>& v) {
    if (v)
        json_append_string(out, *v);
    else
        out += "null";
}

void opt_u32(std::string& out, const std::optional<uint32_t>& v) {
    out += v ? std::to_string(*v) : std::string("null");
}

}  // namespace exact_ledger_detail

using namespace exact_ledger_detail;

std::string SvmTransferIntent::to_json() const {
    std::string out = "{\"network\":";
    json_append_string(out, network);
    out += ",\"mint\":";
    json_append_string(out, mint);
    out += ",\"pay_to\":";
    json_append_string(out, pay_to);
    out += ",\"amount\":";
    json_append_string(out, amount);
    out += ",\"fee_payer\":";
    json_append_string(out, fee_payer);
    out += ",\"memo\":";
    opt_string(out, memo);
    out.push_back('}');
    return out;
}

std::string XrplPaymentIntent::to_json() const {
    std::string out = "{\"network\":";
    json_append_string(out, network);
    out += ",\"asset\":";
    json_append_string(out, asset);
    out += ",\"pay_to\":";
    json_append_string(out, pay_to);
    out += ",\"amount\":";
    json_append_string(out, amount);
    out += ",\"invoice_id\":";
    json_append_string(out, invoice_id);
    out += ",\"destination_tag\":";
    opt_u32(out, destination_tag);
    out += ",\"source_tag\":";
    opt_u32(out, source_tag);
    out.push_back('}');
    return out;
}

Result<SvmTransferIntent, X402DocumentError> exact_svm_requirements(const PaymentRequirements& req) {
    if (req.scheme != "exact")
        return std::unexpected(ledger_refuse(fmt::format("exact-SVM authoring got scheme `{}`", req.scheme)));
    if (!network_in(req.network, "solana:"))
        return std::unexpected(ledger_refuse(fmt::format(
            "exact-SVM authoring needs a CAIP-2 solana network (`solana:<reference>`), got `{}`", req.network)));
    // The refusals name the exact-SVM scheme's rules that payers, providers and facilitators all follow.
    if (!req.extra)
        return std::unexpected(
            ledger_refuse("exact-SVM requirements carry no `extra` — the scheme requires extra.feePayer (the "
                          "facilitator account sponsoring transaction fees)"));
    const std::string* fee_payer = nonempty_string(extra_member(req.extra, "feePayer"));
    if (!fee_payer)
        return std::unexpected(
            ledger_refuse("requirements.extra.feePayer (the scheme's required fee sponsor) missing"));
    SvmTransferIntent intent{req.network, req.asset, req.pay_to, req.amount, *fee_payer, std::nullopt};
    if (const nlohmann::json* memo = extra_member(req.extra, "memo")) {
        if (!memo->is_string()) return std::unexpected(ledger_refuse("requirements.extra.memo must be a string"));
        const std::string& m = memo->get_ref<const std::string&>();
        if (m.size() > kSvmMemoMaxBytes)
            return std::unexpected(
                ledger_refuse(fmt::format("requirements.extra.memo is {} bytes; the scheme caps it at 256", m.size())));
        intent.memo = m;
    }
    return intent;
}

Result<nlohmann::json, X402DocumentError> exact_svm_payload(std::string_view tx) {
    if (tx.empty()) return std::unexpected(ledger_refuse("exact-SVM wallet returned an empty transaction"));
    if (auto d = decode_carry(tx); !d)
        return std::unexpected(
            ledger_refuse("exact-SVM wallet returned a non-base64 transaction: " + d.error().message));
    return nlohmann::json{{"transaction", std::string(tx)}};
}

Result<XrplPaymentIntent, X402DocumentError> exact_xrpl_author(const PaymentRequirements& req) {
    if (req.scheme != "exact")
        return std::unexpected(ledger_refuse(fmt::format("exact-XRPL authoring got scheme `{}`", req.scheme)));
    if (!network_in(req.network, "xrpl:"))
        return std::unexpected(ledger_refuse(fmt::format(
            "exact-XRPL authoring needs a CAIP-2 xrpl network (`xrpl:<reference>`), got `{}`", req.network)));
    if (!req.extra)
        return std::unexpected(
            ledger_refuse("exact-XRPL requirements carry no `extra` — the pinned scheme requires "
                          "extra.invoiceId (the quote-binding invoice)"));
    const bool issuer = extra_member(req.extra, "issuer") != nullptr;
    if (req.asset != "XRP" || issuer)
        return std::unexpected(
            ledger_refuse(fmt::format("exact-XRPL is XRP-only pending the IOU amount-domain review (asset `{}`{})",
                                      req.asset, issuer ? ", issuer present" : "")));
    if (auto a = AtomicAmount::parse(req.amount); !a)
        return std::unexpected(ledger_refuse("exact-XRPL amount (drops): " + a.error().to_string()));
    const std::string* invoice = nonempty_string(extra_member(req.extra, "invoiceId"));
    if (!invoice)
        return std::unexpected(
            ledger_refuse("requirements.extra.invoiceId (the scheme's required quote binding) missing"));
    XrplPaymentIntent intent{req.network, "XRP", req.pay_to, req.amount, *invoice, std::nullopt, std::nullopt};
    for (const char* key : {"destinationTag", "sourceTag"}) {
        auto tag = u32_tag(extra_member(req.extra, key));
        if (!tag) return std::unexpected(ledger_refuse(fmt::format("requirements.extra.{} must be a u32 tag", key)));
        (std::string_view(key) == "sourceTag" ? intent.source_tag : intent.destination_tag) = *tag;
    }
    return intent;
}

Result<nlohmann::json, X402DocumentError> exact_xrpl_payload(std::string_view blob) {
    if (blob.empty()) return std::unexpected(ledger_refuse("exact-XRPL wallet returned an empty transaction blob"));
    if (blob.size() % 2 != 0)
        return std::unexpected(
            ledger_refuse("exact-XRPL wallet returned a non-hex transaction blob: Odd number of digits"));
    if (auto d = hex_decode(blob); !d)
        return std::unexpected(
            ledger_refuse("exact-XRPL wallet returned a non-hex transaction blob: " + d.error().message));
    return nlohmann::json{{"signedTxBlob", std::string(blob)}};
}

namespace {
// `text` decoded from base58 in `alphabet` (leading first characters are zero bytes); nothing when a
// character is outside the alphabet or the text is longer than any address.
std::optional<std::vector<uint8_t>> base58_decode(std::string_view text, std::string_view alphabet) {
    if (text.empty() || text.size() > 64) return std::nullopt;
    std::vector<uint8_t> out;  // little-endian magnitude
    std::size_t zeros = 0;
    while (zeros < text.size() && text[zeros] == alphabet[0]) ++zeros;
    for (char c : text) {
        const auto at = alphabet.find(c);
        if (at == std::string_view::npos) return std::nullopt;
        unsigned carry = static_cast<unsigned>(at);
        for (auto& b : out) {
            carry += 58u * b;
            b = static_cast<uint8_t>(carry & 0xff);
            carry >>= 8;
        }
        while (carry) {
            out.push_back(static_cast<uint8_t>(carry & 0xff));
            carry >>= 8;
        }
    }
    out.insert(out.end(), zeros, 0);
    std::reverse(out.begin(), out.end());
    return out;
}
constexpr std::string_view kBitcoinAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
constexpr std::string_view kXrplAlphabet = "rpshnaf39wBUDNEGHJKLM4PQRST7VWXYZ2bcdeCg65jkm8oFqi1tuvAxyz";
}  // namespace

Result<void, X402DocumentError> exact_svm_check_pay_to(std::string_view pay_to) {
    auto bytes = base58_decode(pay_to, kBitcoinAlphabet);
    if (bytes && bytes->size() == 32) return {};
    return std::unexpected(
        ledger_refuse(fmt::format("requirements.payTo `{}` is not a Solana address (base58 of 32 bytes)", pay_to)));
}

Result<void, X402DocumentError> exact_xrpl_check_pay_to(std::string_view pay_to) {
    auto bytes = pay_to.starts_with('r') ? base58_decode(pay_to, kXrplAlphabet) : std::nullopt;
    if (bytes && bytes->size() == 25 && (*bytes)[0] == 0) return {};
    return std::unexpected(
        ledger_refuse(fmt::format("requirements.payTo `{}` is not an XRPL classic address (r...)", pay_to)));
}

}  // namespace qel::payments::x402
