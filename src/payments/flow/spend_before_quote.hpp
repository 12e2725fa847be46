#pragma once
// The payer's spend policy asked before a quote is: a call the policy will refuse or hold for the
// operator does not ask a provider for a quote (each request spends the provider's quote-request
// allowance for this payer) nor make a new local one. The check runs the spend gate's own rules on a
// copy of the policy file that is never saved; the gate still decides, under the lock, once a quote
// is in hand.

#include <cstdint>
#include <optional>
#include <string>

#include "payments/flow/spend_gate.hpp"
#include "payments/x402/documents.hpp"

namespace qel::payments::flow {

// Nothing: go on and get a quote (the policy would allow it, or the answer needs one). Otherwise the
// answer of the call without a quote:
// - `Denied`: the policy refuses the payment (a real network not enabled, a registry refusal);
// - `ApprovalNeeded`: the payment waits for the operator and a quote of this capability at exactly
//   this entry is already held for approval (still valid): the call is answered with that quote, so
//   that a payer calling again and again holds one quote, not one per call; with none held, nothing
//   (a quote is made, so that the operator has one to approve), unless the policy file holds as many
//   quotes for approval as it may: then no quote id, and the hint says so (a quote made now could not
//   be held for approval);
// - `StoreFailure`: the policy file cannot be read, or the entry's amount is not an atomic-unit text.
rt::Task<std::optional<SpendAdmission>> admit_before_quote(const SpendPolicy& policy, const std::string& capability,
                                                           const x402::ValidatedRequirements& entry, uint64_t now_ns,
                                                           const registry::AssetRegistry& registry);

}  // namespace qel::payments::flow
