#pragma once
// Payment signers: the payer holds no wallet keys. A wallet is reached through `PaymentSigner`, which
// gives the wallet's address and signs what one settlement family needs: an EIP-712 typed-data
// document (eip155), a Solana transfer (solana) or an XRPL Payment (xrpl). The three callback
// adapters turn an application's wallet callback into a signer; each forwards a deep copy of its
// request, so a caller that changes its document afterwards cannot change what the wallet signs.
//
// Every signing operation completes once with the signed text or the wallet's message text, unchanged.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "payments/x402/schemes/exact_ledger.hpp"
#include "runtime/runtime.hpp"

namespace qel::payments::flow {

using x402::SvmTransferIntent;
using x402::XrplPaymentIntent;

// The signed text, or the wallet's (or the adapter's) message.
using SignResult = Result<std::string, std::string>;

class PaymentSigner {
public:
    virtual ~PaymentSigner() = default;
    // The wallet address (a fresh copy).
    virtual std::string address() const = 0;
    // The "0x"-hex EIP-712 signature of `typed_data`.
    virtual rt::Task<SignResult> sign_typed_data(const nlohmann::json& typed_data) const = 0;
    // The signed transaction in standard base64. Default: "this signer does not author solana transactions".
    virtual rt::Task<SignResult> sign_svm_transfer(const SvmTransferIntent& intent) const;
    // The signed Payment blob in hex. Default: "this signer does not author xrpl transactions".
    virtual rt::Task<SignResult> sign_xrpl_payment(const XrplPaymentIntent& intent) const;
};

// Namespace ("eip155", "solana", "xrpl") -> signer; keys compared byte for byte.
using SignerMap = std::map<std::string, std::shared_ptr<const PaymentSigner>, std::less<>>;

// A wallet callback takes its request by value and completes with the signed text or a message.
template <class Request>
using WalletCallback = std::function<rt::Task<SignResult>(Request)>;

// A wallet reached by a call that blocks its thread (an application's callable, which may wait on a
// person or a device): given the request's text, the signed text or the wallet's message.
using BlockingWalletCall = std::function<SignResult(const std::string& request)>;

// One request to a blocking wallet: the call runs on the blocking pool of the runtime that runs the
// asking task (`fallback` when none does), so a slow wallet holds one pool thread and never a runtime
// worker. A call that never ran or ended without a result (its runtime shutting down) gives
// `failure_prefix` followed by the reason.
rt::Task<SignResult> ask_blocking_wallet(BlockingWalletCall call, std::string request, rt::RuntimeHandle fallback,
                                         std::string failure_prefix);

class EvmCallbackSigner final : public PaymentSigner {
public:
    EvmCallbackSigner(std::string address, WalletCallback<nlohmann::json> wallet)
        : address_(std::move(address)), wallet_(std::move(wallet)) {}
    std::string address() const override { return address_; }
    rt::Task<SignResult> sign_typed_data(const nlohmann::json& typed_data) const override;

private:
    std::string address_;
    WalletCallback<nlohmann::json> wallet_;
};

class SvmCallbackSigner final : public PaymentSigner {
public:
    SvmCallbackSigner(std::string address, WalletCallback<SvmTransferIntent> wallet)
        : address_(std::move(address)), wallet_(std::move(wallet)) {}
    std::string address() const override { return address_; }
    // "this signer authors solana transactions, not EIP-712 documents"
    rt::Task<SignResult> sign_typed_data(const nlohmann::json& typed_data) const override;
    rt::Task<SignResult> sign_svm_transfer(const SvmTransferIntent& intent) const override;

private:
    std::string address_;
    WalletCallback<SvmTransferIntent> wallet_;
};

class XrplCallbackSigner final : public PaymentSigner {
public:
    XrplCallbackSigner(std::string address, WalletCallback<XrplPaymentIntent> wallet)
        : address_(std::move(address)), wallet_(std::move(wallet)) {}
    std::string address() const override { return address_; }
    // "this signer authors xrpl transactions, not EIP-712 documents"
    rt::Task<SignResult> sign_typed_data(const nlohmann::json& typed_data) const override;
    rt::Task<SignResult> sign_xrpl_payment(const XrplPaymentIntent& intent) const override;

private:
    std::string address_;
    WalletCallback<XrplPaymentIntent> wallet_;
};

}  // namespace qel::payments::flow
