#include "payments/flow/signers.hpp"

#include <exception>
#include <optional>

namespace qel::payments::flow {

namespace {
rt::Task<SignResult> signer_refuse(std::string text) { co_return std::unexpected(std::move(text)); }
}  // namespace

rt::Task<SignResult> ask_blocking_wallet(BlockingWalletCall call, std::string request, rt::RuntimeHandle fallback,
                                         std::string failure_prefix) {
    std::optional<rt::RuntimeHandle> here = rt::RuntimeHandle::current();
    rt::RuntimeHandle runtime = here ? *here : std::move(fallback);
    std::string failure;
    // (The job is a named local: a temporary callable inside the co_await expression is destroyed twice
    // by this compiler.)
    auto job = [call = std::move(call), request = std::move(request)] { return call(request); };
    try {
        SignResult r = co_await rt::spawn_blocking(runtime, std::move(job));
        co_return r;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    co_return std::unexpected(failure_prefix + failure);
}

rt::Task<SignResult> PaymentSigner::sign_svm_transfer(const SvmTransferIntent&) const {
    return signer_refuse("this signer does not author solana transactions");
}

rt::Task<SignResult> PaymentSigner::sign_xrpl_payment(const XrplPaymentIntent&) const {
    return signer_refuse("this signer does not author xrpl transactions");
}

// The copy is made before the wallet is called, so a document the caller changes later is not what
// the wallet signs; the wallet's answer comes back unchanged.
rt::Task<SignResult> EvmCallbackSigner::sign_typed_data(const nlohmann::json& typed_data) const {
    nlohmann::json copy = typed_data;
    co_return co_await wallet_(std::move(copy));
}

rt::Task<SignResult> SvmCallbackSigner::sign_typed_data(const nlohmann::json&) const {
    return signer_refuse("this signer authors solana transactions, not EIP-712 documents");
}

rt::Task<SignResult> SvmCallbackSigner::sign_svm_transfer(const SvmTransferIntent& intent) const {
    SvmTransferIntent copy = intent;
    co_return co_await wallet_(std::move(copy));
}

rt::Task<SignResult> XrplCallbackSigner::sign_typed_data(const nlohmann::json&) const {
    return signer_refuse("this signer authors xrpl transactions, not EIP-712 documents");
}

rt::Task<SignResult> XrplCallbackSigner::sign_xrpl_payment(const XrplPaymentIntent& intent) const {
    XrplPaymentIntent copy = intent;
    co_return co_await wallet_(std::move(copy));
}

}  // namespace qel::payments::flow
