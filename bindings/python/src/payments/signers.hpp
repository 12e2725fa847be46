#pragma once
// Wallet signers backed by Python callables, and the payment-signer keyword rules that every class
// taking a wallet shares (the capability gateways and the paid HTTP client).
//
// A callable is called with one str (the request rendered as compact JSON) and returns one str. The
// call runs on a blocking-pool thread of the runtime that runs the paying task, which takes the
// interpreter lock only for the call and the reading of its result, so a slow wallet holds one pool
// thread and never a runtime worker. Every failure of the callable comes back to the payment flow as
// an error text with its family's prefix; no Python exception escapes.

#include <memory>
#include <optional>
#include <string>

#include "boundary/common.hpp"
#include "payments/flow/signers.hpp"

namespace qel::py::payments {

enum class SignerFamily : uint8_t { Evm, Svm, Xrpl };

// The callable's keyword: "payment_signer", "payment_signer_svm", "payment_signer_xrpl".
const char* signer_keyword(SignerFamily family) noexcept;
// The CAIP-2 namespace the family's signer serves: "eip155", "solana", "xrpl".
const char* signer_namespace(SignerFamily family) noexcept;

// A checked pair of payer address and callable.
struct NamedSigner {
    SignerFamily family = SignerFamily::Evm;
    std::string address;
    std::shared_ptr<PyRef> callable;  // one strong reference, shared by every request in flight
};

// The callable check: a given, non-None value must be callable, else ValueError "payment_signer must be
// callable: (typed_data_json: str) -> str (the 0x-hex EIP-712 signature)" (one text for every family).
void require_callable(pyb::handle callable);

// The pair check (after every callable check): both given or both absent (None counts as absent), else
// ValueError "<keyword> and <keyword>_address must be provided together (...)". The address must be a
// str (TypeError naming `<keyword>_address`) and is taken unchanged.
std::optional<NamedSigner> pair_signer(SignerFamily family, pyb::handle address, pyb::handle callable);

// The payment flows' signer over the callable.
std::shared_ptr<const qel::payments::flow::PaymentSigner> make_signer(const NamedSigner& signer);

// Registers `signer` under its family's namespace.
void add_signer(qel::payments::flow::SignerMap& signers, const NamedSigner& signer);

}  // namespace qel::py::payments
