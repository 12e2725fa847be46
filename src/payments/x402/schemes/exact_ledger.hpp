#pragma once
// The exact-SVM (Solana) and exact-XRPL schemes: the wallet builds, signs and serialises the whole
// ledger transaction, so the scheme turns the requirements into a transfer intent for it and then
// checks the encoding of what comes back before wrapping it into the payload. The decoded bytes are
// only checked: the payload carries the wallet's own text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "payments/x402/documents.hpp"

namespace qel::payments::x402 {

inline constexpr std::size_t kSvmMemoMaxBytes = 256;

struct SvmTransferIntent {
    std::string network;
    std::string mint;
    std::string pay_to;
    std::string amount;
    std::string fee_payer;
    std::optional<std::string> memo;

    // {"network","mint","pay_to","amount","fee_payer","memo"} in this order, memo null when absent.
    std::string to_json() const;
};

struct XrplPaymentIntent {
    std::string network;
    std::string asset;  // always "XRP"
    std::string pay_to;
    std::string amount;  // drops
    std::string invoice_id;
    std::optional<uint32_t> destination_tag;
    std::optional<uint32_t> source_tag;

    // {"network","asset","pay_to","amount","invoice_id","destination_tag","source_tag"}, nulls written.
    std::string to_json() const;
};

Result<SvmTransferIntent, X402DocumentError> exact_svm_requirements(const PaymentRequirements& requirements);
// {"transaction": <the wallet's base64 text>}.
Result<nlohmann::json, X402DocumentError> exact_svm_payload(std::string_view signed_transaction_b64);

Result<XrplPaymentIntent, X402DocumentError> exact_xrpl_author(const PaymentRequirements& requirements);
// {"signedTxBlob": <the wallet's hex text>}.
Result<nlohmann::json, X402DocumentError> exact_xrpl_payload(std::string_view signed_tx_blob_hex);

// The recipient's address form. Solana: base58 that decodes to a 32-byte public key. XRPL: a classic
// address, base58 in the XRP Ledger alphabet starting with `r`, that decodes to 25 bytes with the
// account version byte 0. Refused (Validation): "requirements.payTo `<value>` is not a Solana
// address (base58 of 32 bytes)" / "... is not an XRPL classic address (r...)".
Result<void, X402DocumentError> exact_svm_check_pay_to(std::string_view pay_to);
Result<void, X402DocumentError> exact_xrpl_check_pay_to(std::string_view pay_to);

}  // namespace qel::payments::x402
