// The x402 document readers on any text (the first byte picks the document): a refusal names its place;
// a document that reads is written in a form that reads back and is written the same way. A payment
// requirement that reads is also put through the registry and the three schemes, and a payment through
// the replay identity, which must give one answer.

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "payments/registry/asset_registry.hpp"
#include "payments/x402/documents.hpp"
#include "payments/x402/replay_identity.hpp"
#include "payments/x402/schemes/exact_evm.hpp"
#include "payments/x402/schemes/exact_ledger.hpp"

namespace payments_x402_documents_fuzz {

using namespace qel::payments::x402;

void refusal_has_place(const qel::TextError& e) { qel::fuzz::require(e.message.find(" at line ") != std::string::npos); }

void requirement_consumers(const PaymentRequirements& r) {
    (void)r.validate();
    static const auto registry = qel::payments::registry::AssetRegistry::builtin_default(qel::zere::EntityId{});
    (void)registry.validate_requirements(r);
    const auto auth = exact_evm_authorization_params("q", r, 1'000'000'000'000ULL, 2'000'000'000'000ULL, "0xfrom");
    (void)exact_evm_author(r, auth);
    if (auto i = exact_svm_requirements(r)) (void)i->to_json();
    if (auto i = exact_xrpl_author(r)) (void)i->to_json();
}

}  // namespace payments_x402_documents_fuzz

QEL_FUZZ_TARGET(payments_x402_documents) {
    using namespace payments_x402_documents_fuzz;
    qel::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.u8();
    const std::string text(qel::fuzz::FuzzInput::text(in.rest()));
    switch (mode % 3) {
        case 0: {
            auto r = read_requirements_text(text);
            if (!r) return refusal_has_place(r.error()), 0;
            const std::string written = r->to_json();
            auto back = read_requirements_text(written);
            qel::fuzz::require(back.has_value() && back->to_json() == written);
            requirement_consumers(*r);
            break;
        }
        case 1: {
            auto d = PaymentRequired::decode(text);
            auto r = read_payment_required_text(text);
            qel::fuzz::require(r.has_value() || !d.has_value());
            if (!r) return refusal_has_place(r.error()), 0;
            for (const auto& e : r->accepts) requirement_consumers(e);
            break;
        }
        default: {
            auto p = read_payment_payload_text(text);
            if (!p) return refusal_has_place(p.error()), 0;
            const std::string written = p->to_json();
            auto back = read_payment_payload_text(written);
            qel::fuzz::require(back.has_value() && back->to_json() == written);
            (void)PaymentPayload::decode(text);
            auto id = payment_replay_identity(*p);
            qel::fuzz::require(id == payment_replay_identity(*back));
            requirement_consumers(p->accepted);
            break;
        }
    }
    return 0;
}

QEL_FUZZ_SEEDS(payments_x402_documents) {
    auto seed = [](uint8_t mode, std::string_view t) {
        // Built in one step: g++ 12 misreads an insert after a one-byte vector as out of bounds.
        std::vector<uint8_t> s(t.size() + 1);
        s[0] = mode;
        std::copy(t.begin(), t.end(), s.begin() + 1);
        return s;
    };
    const std::string entry =
        R"({"scheme":"exact","network":"eip155:8453","amount":"1000","asset":"0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913","payTo":"0xB","maxTimeoutSeconds":60,"extra":{"name":"USDC","version":"2"}})";
    return {
        seed(0, entry),
        seed(0, R"(["exact","xrpl:0","1","XRP","r",1,{"invoiceId":"I","destinationTag":7}])"),
        seed(0, R"({"scheme":"exact","network":"solana:x","maxAmountRequired":"5","asset":"M","payTo":"D","maxTimeoutSeconds":1,"extra":{"feePayer":"F","memo":"m"}})"),
        seed(1, R"({"x402Version":2,"error":"e","accepts":[)" + entry + "]}"),
        seed(1, R"({"x402Version":1,"accepts":[]})"),
        seed(2, R"({"x402Version":2,"accepted":)" + entry +
                    R"(,"payload":{"authorization":{"from":"0xA","nonce":"0x1"},"signature":"0x"}})"),
        seed(2, R"({"x402Version":2,"accepted":["mock","mock:qel","1","musd","p",1],"payload":{"b":[1,-2,0.5]}})"),
        seed(2, R"({"x402Version":2,"accepted":["exact","xrpl:0","1","XRP","r",1],"payload":{"signedTxBlob":"ABCD"}})"),
    };
}
