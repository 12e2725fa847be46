#pragma once
// The wallet signer keywords of the capability gateways (payment_signer, payment_signer_svm,
// payment_signer_xrpl, each with its address) and the payer's signer set built from them: each
// callable is called with one compact JSON text on a blocking-pool thread of the runtime that runs
// the paid operation, holding the interpreter lock only for the call, and returns the signed text.

#include <array>
#include <optional>
#include <string>

#include "boundary/common.hpp"
#include "payments/flow/signers.hpp"

namespace qel::py::gateway {

struct SignerKeywords {
    const char* keyword = "";  // the callable's keyword
    std::optional<std::string> address;
    pyb::object callable;  // empty when not given
};

// The callable checks (all three first), then the pair checks; raises ValueError with their texts.
// True when at least one pair is complete.
bool check_signer_keywords(const std::array<SignerKeywords, 3>& signers);

// "eip155", "solana", "xrpl" for the complete pairs (EVM, SVM, XRPL order). Lock held.
payments::flow::SignerMap payer_signer_map(const std::array<SignerKeywords, 3>& signers,
                                           const rt::RuntimeHandle& runtime);

}  // namespace qel::py::gateway
