#include "payments/flow/authoring.hpp"

#include <fmt/format.h>

#include "base/hex.hpp"
#include "crypto/blake3.hpp"
#include "payments/x402/amount.hpp"
#include "payments/x402/schemes/exact_evm.hpp"
#include "payments/x402/schemes/exact_ledger.hpp"

namespace qel::payments::flow {

std::string mesh_mock_nonce(std::string_view quote_id, const zere::EntityId& payer) {
    crypto::Blake3Hasher h;
    h.update(kMockPayloadNonceTag);
    h.update(quote_id);
    h.update(std::span<const uint8_t>(payer.data(), payer.size()));
    return hex_encode(h.finalize());
}

rt::Task<Result<AuthoredPayment, PaymentError>> author_payment(const PayerContext& payer, const PaymentQuote& quote,
                                                               PaymentFlowKind flow) {
    const x402::PaymentRequirements& req = quote.requirements.requirements;
    const std::string_view network = req.network;
    nlohmann::json scheme_payload;
    const bool mock = network.size() >= 5 && network.starts_with("mock:");
    const bool supported = !mock && signer_supports(payer.signers, req);
    const std::string_view ns = network.substr(0, network.find(':'));
    // A payment of nothing is not one: a demand for 0 is refused before anything is signed.
    if (auto amount = x402::AtomicAmount::parse(req.amount); amount && amount->value == 0)
        co_return std::unexpected(PaymentError::refused(fmt::format(
            "refusing to sign a payment of 0 (requirements.amount \"{}\" on `{}`)", req.amount, req.network)));
    // The recipient must be an address of the network before a wallet signs anything for it.
    if (!mock && supported) {
        auto pay_to = ns == "eip155"   ? x402::exact_evm_check_pay_to(req.pay_to)
                      : ns == "solana" ? x402::exact_svm_check_pay_to(req.pay_to)
                      : ns == "xrpl"   ? x402::exact_xrpl_check_pay_to(req.pay_to)
                                       : Result<void, x402::X402DocumentError>{};
        if (!pay_to) co_return std::unexpected(x402::payment_error_of(pay_to.error()));
    }
    if (mock) {
        scheme_payload = nlohmann::json::object();
        scheme_payload["mock_authorization"] = hex_encode(payer.payer);
        scheme_payload["nonce"] =
            flow == PaymentFlowKind::Http ? quote.quote_id : mesh_mock_nonce(quote.quote_id, payer.payer);
    } else if (supported && network.starts_with("eip155:")) {
        auto it = payer.signers.find("eip155");
        if (it == payer.signers.end())
            co_return std::unexpected(PaymentError::unsupported("no eip155 signer configured"));
        const std::string address = it->second->address();
        auto auth =
            x402::exact_evm_authorization_params(quote.quote_id, req, quote.issued_at_ns, quote.expires_at_ns, address);
        auto typed = x402::exact_evm_author(req, auth);
        if (!typed) co_return std::unexpected(x402::payment_error_of(typed.error()));
        auto sig = co_await it->second->sign_typed_data(*typed);
        if (!sig) co_return std::unexpected(PaymentError::signer("settlement signer: " + sig.error()));
        scheme_payload = x402::exact_evm_payload(auth, *sig);
    } else if (supported && (ns == "solana" || ns == "xrpl")) {
        auto it = payer.signers.find(ns);
        if (it == payer.signers.end())
            co_return std::unexpected(PaymentError::unsupported("no " + std::string(ns) + " signer configured"));
        if (ns == "solana") {
            auto intent = x402::exact_svm_requirements(req);
            if (!intent) co_return std::unexpected(x402::payment_error_of(intent.error()));
            auto signed_tx = co_await it->second->sign_svm_transfer(*intent);
            if (!signed_tx) co_return std::unexpected(PaymentError::signer("settlement signer: " + signed_tx.error()));
            auto p = x402::exact_svm_payload(*signed_tx);
            if (!p) co_return std::unexpected(x402::payment_error_of(p.error()));
            scheme_payload = std::move(*p);
        } else {
            auto intent = x402::exact_xrpl_author(req);
            if (!intent) co_return std::unexpected(x402::payment_error_of(intent.error()));
            auto signed_tx = co_await it->second->sign_xrpl_payment(*intent);
            if (!signed_tx) co_return std::unexpected(PaymentError::signer("settlement signer: " + signed_tx.error()));
            auto p = x402::exact_xrpl_payload(*signed_tx);
            if (!p) co_return std::unexpected(x402::payment_error_of(p.error()));
            scheme_payload = std::move(*p);
        }
    } else {
        std::string text = "no payload author for scheme `" + req.scheme + "` on `" + req.network + "`";
        if (flow == PaymentFlowKind::Mesh) text += " (fail-closed)";
        co_return std::unexpected(PaymentError::unsupported(std::move(text)));
    }
    x402::PaymentPayload payload;
    payload.x402_version = 2;
    payload.accepted = req;
    payload.payload = std::move(scheme_payload);
    std::string bytes = payload.to_json();
    // Read back what was written: only a payload the x402 reader accepts leaves the payer.
    auto back = x402::PaymentPayload::decode(bytes);
    if (!back) co_return std::unexpected(x402::payment_error_of(back.error()));
    co_return AuthoredPayment{std::move(bytes), std::move(back->document)};
}

}  // namespace qel::payments::flow
