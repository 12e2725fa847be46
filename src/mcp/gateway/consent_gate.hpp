#pragma once
// The consent-gated operations of a capability gateway: search, describe and invoke of the bridged
// tools other nodes offer, each run on the node's runtime and ending in one JSON text that carries
// every outcome, failures included. The faces (Python's blocking and awaitable gateways) parse their
// arguments, copy the handles and run these bodies, so both give the same text for the same call
// and state.
//
// An invoke describes the capability at its provider, checks the arguments against the tool's input
// schema, applies the consent rule, pays through the payer when the tool is priced, and invokes it.
//
// Texts are compact JSON with the members of every object in ascending byte order of their names, at
// every depth (objects copied from a provider included).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "mcp/gateway/capability_describe.hpp"
#include "mcp/gateway/gateway.hpp"
#include "mcp/gateway/pin_cache.hpp"
#include "runtime/runtime.hpp"
#include "sdk/pins/capability_id.hpp"

namespace qel::mcp {

using sdk::pins::CapabilityId;

// The consumer's consent configuration: the operator's allow-list and the pinned set. A gateway
// starts with both empty and nothing adds to them, so in practice the pin store alone grants.
struct ConsentSets {
    std::set<CapabilityId> allowlist;
    std::set<CapabilityId> pinned;
};

// What a paid invocation carries: the redeemed quote, the payer's signature binding it to the tool,
// and the receipt the provider's pay service gave.
struct PaymentProof {
    std::string quote_id;
    std::optional<std::vector<uint8_t>> invocation_signature;
    nlohmann::json receipt = nullptr;
    friend bool operator==(const PaymentProof&, const PaymentProof&) = default;
};

namespace payer_outcome {
struct Paid {
    PaymentProof proof;
};
struct RequiresApproval {
    std::string quote_id;
    std::string policy_reason;
    std::string approve_hint;
};
// The payment was not made: the error says how (a refusal, a missing provider, a transport failure).
struct Failed {
    GatewayCallError error;
};
// The flow did not run at all, or its payment got no final answer.
struct Unavailable {
    std::string message;
    bool retryable = false;
    // A payment was sent for this quote and got no final answer: the payer presents it again.
    std::optional<std::string> held_quote_id;
    // The provider would not quote: this payer is over its quote-request allowance there, until this
    // wall time in ns (0: not said).
    std::optional<uint64_t> allowance_lapses_at_ns;
};
}  // namespace payer_outcome

struct PayerFlowOutcome {
    std::variant<payer_outcome::Paid, payer_outcome::RequiresApproval, payer_outcome::Failed,
                 payer_outcome::Unavailable>
        value;
};

// The payer behind a gateway: pays for one call of a priced capability. `terms` is the pricing terms
// text exactly as the provider announced it; `arguments` are the invocation's own. Never fails other
// than through its outcome.
class GatewayPayer {
public:
    virtual ~GatewayPayer() = default;
    virtual rt::Task<PayerFlowOutcome> run_payer_flow(const CapabilityId& id, const std::string& terms,
                                                      const nlohmann::json& arguments) const = 0;
};

// Payments made for an invocation that never answered. An invoke records its proof here once it is
// paid and drops it when the provider has answered; an invoke that is cancelled or times out between
// the two leaves it behind, "abandoned". The next invoke of the same capability presents an abandoned
// payment again instead of paying (a provider that redeemed it already refuses it with its failure
// schematic, and the call after pays afresh), and a caller can list them. Bounded: past the cap the
// oldest abandoned entry goes.
class PaidCallLedger {
public:
    static constexpr std::size_t kMaxEntries = 1024;

    struct Unredeemed {
        std::string cap_id;  // display form
        PaymentProof proof;
    };
    // Held by the invoke that records a payment: the entry is abandoned once its holder is gone.
    struct Hold {};

    // Records `proof` for `cap_id`, held by the returned handle until release or its destruction.
    std::shared_ptr<Hold> hold(std::string cap_id, PaymentProof proof);
    // The provider answered the held invocation: the entry goes.
    void release(const std::shared_ptr<Hold>& hold);
    // Takes (removes) the oldest abandoned payment of `cap_id`.
    std::optional<PaymentProof> take_abandoned(const std::string& cap_id);
    // Every abandoned payment, oldest first (unsettled ones included).
    std::vector<Unredeemed> abandoned() const;
    // A payment the payer sent for `quote_id` whose settlement is not known yet (the payer presents it
    // again itself): listed, never taken; noted again, it replaces its earlier note.
    void note_unsettled(std::string cap_id, std::string quote_id, std::string why);
    // The payer had a final answer for `cap_id`: its unsettled notes go.
    void drop_unsettled(const std::string& cap_id);

private:
    struct Entry {
        uint64_t seq = 0;
        std::string cap_id;
        PaymentProof proof;
        std::weak_ptr<Hold> holder;
        bool unsettled = false;
    };
    mutable std::mutex mu_;
    uint64_t next_ = 0;
    std::vector<Entry> entries_;  // in recording order
};

// What search, describe and invoke copy out of the face's object before they run.
struct GatewayHandles {
    std::optional<std::filesystem::path> pin_store_path;
    std::shared_ptr<ZereGateway> gateway;
    std::shared_ptr<const ConsentSets> consent;
    std::shared_ptr<const GatewayPayer> payer;  // invoke only
    std::shared_ptr<PaidCallLedger> ledger;     // invoke only
    // The face's pin cache over `pin_store_path`; without one every operation reads the file afresh.
    std::shared_ptr<PinCache> pins;
};

// {"error": <text>, "status": <status>}
std::string gateway_failure_text(std::string_view status, std::string error);
// The status word and text of a gateway error: "not_found", "denied", "no_daemon", "transport_error"
// or "error".
nlohmann::json gateway_failure_object(const GatewayCallError& e);

// {"error": ..., "status": "invalid_capability_id"}
std::string invalid_id_text(const sdk::pins::CapabilityIdError& e);

// The arguments of invoke: an object (null counts as {}), else the "invalid_arguments" text.
Result<nlohmann::json, std::string> parse_invoke_arguments(std::string_view text);

rt::Task<std::string> search_text(GatewayHandles h, std::string query);
rt::Task<std::string> describe_text(GatewayHandles h, CapabilityId id);
rt::Task<std::string> invoke_text(GatewayHandles h, CapabilityId id, nlohmann::json arguments);
// {"payments": [{"cap_id", "quote_id", "receipt"}, ...], "status": "ok"}: the abandoned payments.
std::string unredeemed_payments_text(const PaidCallLedger& ledger);

}  // namespace qel::mcp
