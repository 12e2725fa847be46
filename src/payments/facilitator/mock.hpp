#pragma once
// The mock facilitator: an in-process stand-in for an x402 facilitator that moves no value. It speaks
// only scheme "mock" on the network "mock:qel" and invents the transaction id instead of touching a
// ledger.
//
// verify compares the payment's accepted requirements with the quoted ones (maxTimeoutSeconds, scheme,
// network, amount, asset, payTo and extra, absent equal only to absent) and answers valid or invalid
// with "payload_requirements_mismatch"; it never looks at the settled set. settle refuses a payload
// text it has settled before ("payment already settled"; the check and the insert happen under one
// hold of the set's mutex, so of two simultaneous settles exactly one passes) and answers success with
// the transaction "mock:" + hex BLAKE3("qel.payments.mock.tx@1" || the payload's raw bytes). A payload
// whose text differs in any byte, spacing included, is another payment. Both complete at once; their
// answers are written as JSON text and read back through the decoders real answers take.
//
// settlement_of answers, for a payload text it settled, the very settlement it answered then.
//
// The settled set lives in memory only: a new mock (a restarted provider) starts empty.

#include <map>
#include <mutex>
#include <string>

#include "payments/facilitator/facilitator.hpp"

namespace qel::payments::facilitator {

inline constexpr const char* kMockNetwork = "mock:qel";
inline constexpr const char* kMockScheme = "mock";

class MockFacilitator final : public Facilitator {
public:
    MockFacilitator() = default;

    VerifierRef descriptor() const override;
    rt::Task<Result<VerifyResponse, FacilitatorError>> verify(
        const x402::DecodedPaymentPayload& payment, const x402::ValidatedRequirements& requirements) const override;
    rt::Task<Result<SettlementResponse, FacilitatorError>> settle(
        const x402::DecodedPaymentPayload& payment, const x402::ValidatedRequirements& requirements) const override;
    rt::Task<Result<std::optional<SettlementResponse>, FacilitatorError>> settlement_of(
        const x402::DecodedPaymentPayload& payment, const x402::ValidatedRequirements& requirements) const override;

    // The synchronous forms behind the two operations (they never wait).
    Result<VerifyResponse, FacilitatorError> verify_now(const x402::DecodedPaymentPayload& payment,
                                                        const x402::ValidatedRequirements& requirements) const;
    Result<SettlementResponse, FacilitatorError> settle_now(const x402::DecodedPaymentPayload& payment,
                                                            const x402::ValidatedRequirements& requirements) const;

private:
    mutable std::mutex mutex_;
    mutable std::map<std::string, std::string> settled_;  // hex BLAKE3 of the payload texts settled -> answer
};

}  // namespace qel::payments::facilitator
