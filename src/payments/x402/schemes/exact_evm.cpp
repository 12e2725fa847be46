#include "payments/x402/schemes/exact_evm.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/text.hpp"
#include "crypto/keccak.hpp"
#include "payments/domain_tags.hpp"
#include "payments/envelope/tagged_hash.hpp"

namespace qel::payments::x402 {

namespace exact_evm_detail {

X402DocumentError evm_refuse(std::string m) { return X402DocumentError::validation(std::move(m)); }

std::optional<uint64_t> chain_reference(std::string_view ref) {
    return parse_decimal_u64(ref, DecimalForm::PlusAllowed);
}

const std::string* extra_string(const nlohmann::json& extra, const char* key) {
    if (!extra.is_object()) return nullptr;
    auto it = extra.find(key);
    if (it == extra.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

nlohmann::json type_field(const char* name, const char* type) { return nlohmann::json{{"name", name}, {"type", type}}; }

}  // namespace exact_evm_detail

ExactEvmAuthorization exact_evm_authorization_params(std::string_view quote_id, const PaymentRequirements& requirements,
                                                     uint64_t issued_at_ns, uint64_t expires_at_ns,
                                                     std::string_view payer_address) {
    ExactEvmAuthorization a;
    a.nonce = "0x" + envelope::hash_concat_hex(tags::kExactEvmNonce, {quote_id, payer_address});
    const uint64_t issued_s = issued_at_ns / 1'000'000'000;
    const uint64_t expires_s = expires_at_ns / 1'000'000'000;
    a.valid_after = issued_s < 60 ? 0 : issued_s - 60;
    a.valid_before = std::min(a.valid_after + 3600, expires_s);
    a.from = std::string(payer_address);
    a.to = requirements.pay_to;
    a.value = requirements.amount;
    return a;
}

Result<nlohmann::json, X402DocumentError> exact_evm_author(const PaymentRequirements& req,
                                                           const ExactEvmAuthorization& auth) {
    using namespace exact_evm_detail;
    if (req.scheme != "exact")
        return std::unexpected(evm_refuse(fmt::format("exact-EVM authoring got scheme `{}`", req.scheme)));
    const std::size_t colon = req.network.find(':');
    if (colon == std::string::npos)
        return std::unexpected(evm_refuse(fmt::format("network `{}` is not CAIP-2", req.network)));
    if (std::string_view(req.network).substr(0, colon) != "eip155")
        return std::unexpected(
            evm_refuse(fmt::format("exact-EVM authoring needs an eip155 network, got `{}`", req.network)));
    const std::string_view ref = std::string_view(req.network).substr(colon + 1);
    const auto chain = chain_reference(ref);
    if (!chain) return std::unexpected(evm_refuse(fmt::format("eip155 reference `{}` is not a chain id", ref)));
    if (!req.extra)
        return std::unexpected(evm_refuse(
            "exact-EVM requirements carry no `extra` — the EIP-712 domain needs the token's {name, version}"));
    const std::string* name = extra_string(*req.extra, "name");
    if (!name) return std::unexpected(evm_refuse("requirements.extra.name (EIP-712 domain name) missing"));
    const std::string* version = extra_string(*req.extra, "version");
    if (!version) return std::unexpected(evm_refuse("requirements.extra.version (EIP-712 domain version) missing"));
    if (auth.to != req.pay_to)
        return std::unexpected(evm_refuse("authorization recipient differs from requirements.payTo"));
    if (auth.value != req.amount)
        return std::unexpected(evm_refuse("authorization value differs from requirements.amount"));
    if (auth.valid_after >= auth.valid_before)
        return std::unexpected(
            evm_refuse(fmt::format("authorization validity window is empty: validAfter ({}) >= validBefore ({})",
                                   auth.valid_after, auth.valid_before)));
    nlohmann::json td = nlohmann::json::object();
    td["domain"] = {{"chainId", *chain}, {"name", *name}, {"verifyingContract", req.asset}, {"version", *version}};
    td["message"] = {{"from", auth.from},
                     {"nonce", auth.nonce},
                     {"to", auth.to},
                     {"validAfter", std::to_string(auth.valid_after)},
                     {"validBefore", std::to_string(auth.valid_before)},
                     {"value", auth.value}};
    td["primaryType"] = "TransferWithAuthorization";
    td["types"] = {
        {"EIP712Domain",
         nlohmann::json::array({type_field("name", "string"), type_field("version", "string"),
                                type_field("chainId", "uint256"), type_field("verifyingContract", "address")})},
        {"TransferWithAuthorization",
         nlohmann::json::array({type_field("from", "address"), type_field("to", "address"),
                                type_field("value", "uint256"), type_field("validAfter", "uint256"),
                                type_field("validBefore", "uint256"), type_field("nonce", "bytes32")})},
    };
    return td;
}

nlohmann::json exact_evm_payload(const ExactEvmAuthorization& a, std::string_view signature) {
    nlohmann::json p = nlohmann::json::object();
    p["authorization"] = {{"from", a.from},
                          {"nonce", a.nonce},
                          {"to", a.to},
                          {"validAfter", std::to_string(a.valid_after)},
                          {"validBefore", std::to_string(a.valid_before)},
                          {"value", a.value}};
    p["signature"] = std::string(signature);
    return p;
}

Result<void, X402DocumentError> exact_evm_check_pay_to(std::string_view pay_to) {
    bool ok = pay_to.size() == 42 && pay_to[0] == '0' && (pay_to[1] == 'x' || pay_to[1] == 'X');
    for (std::size_t i = 2; ok && i < pay_to.size(); ++i)
        ok = std::isxdigit(static_cast<unsigned char>(pay_to[i])) != 0;
    if (!ok)
        return std::unexpected(exact_evm_detail::evm_refuse(
            fmt::format("requirements.payTo `{}` is not an EVM address (0x and 40 hex digits)", pay_to)));
    const std::string_view digits = pay_to.substr(2);
    if (digits.find_first_not_of('0') == std::string_view::npos)
        return std::unexpected(exact_evm_detail::evm_refuse(
            "requirements.payTo is the zero address: a payment to it is burnt, never received"));
    // Mixed case carries the EIP-55 checksum: a letter is upper case exactly when the matching nibble
    // of keccak256(lower-case hex) is 8 or more. A checksum that does not hold is a mistyped address.
    const bool has_lower = digits.find_first_of("abcdef") != std::string_view::npos;
    const bool has_upper = digits.find_first_of("ABCDEF") != std::string_view::npos;
    if (has_lower && has_upper) {
        std::string lower(digits);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto hash = crypto::keccak256({reinterpret_cast<const uint8_t*>(lower.data()), lower.size()});
        for (std::size_t i = 0; i < digits.size(); ++i) {
            if (!std::isalpha(static_cast<unsigned char>(digits[i]))) continue;
            const unsigned nibble = i % 2 == 0 ? hash[i / 2] >> 4 : hash[i / 2] & 0x0f;
            const bool upper = std::isupper(static_cast<unsigned char>(digits[i])) != 0;
            if (upper != (nibble >= 8))
                return std::unexpected(exact_evm_detail::evm_refuse(
                    fmt::format("requirements.payTo `{}` fails its EIP-55 checksum (a mistyped address?)", pay_to)));
        }
    }
    return {};
}

}  // namespace qel::payments::x402
