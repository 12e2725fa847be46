#pragma once
// What the chain itself says of an exact-EVM payment: whether the token contract marked the payer's
// EIP-3009 authorization used. A provider whose settle answer was lost (the connection dropped, the
// process died, the facilitator refused a repeat as already done) asks this to learn whether the money
// moved; the authorization's nonce makes a transfer happen at most once, so "used" means "paid".
//
// The question goes to an Ethereum JSON-RPC endpoint the operator names per network (`chain_rpc_url`:
// one URL for every network, or a map of CAIP-2 network id to URL) as
//   {"jsonrpc":"2.0","id":1,"method":"eth_call",
//    "params":[{"to":<token>,"data":"0xe94a0102"<from, 32 bytes><nonce, 32 bytes>},"latest"]}
// (0xe94a0102 is the selector of `authorizationState(address,bytes32)`), and the 32-byte word of its
// `result` is the answer: zero unused, anything else used. Each question has a deadline (the client's
// request time-out); an endpoint error, a malformed answer or a time-out is an error, never "unused".

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "payments/facilitator/facilitator.hpp"
#include "payments/http/client.hpp"

namespace qel::payments::x402 {
struct DecodedPaymentPayload;
struct ValidatedRequirements;
}  // namespace qel::payments::x402

namespace qel::payments::facilitator {

// The endpoints of `chain_rpc_url`: one for every network, or one per CAIP-2 network id (which wins).
struct ChainRpcUrls {
    std::optional<std::string> any;
    std::map<std::string, std::string, std::less<>> by_network;

    bool empty() const noexcept { return !any && by_network.empty(); }
    // The endpoint of `network`, if one is named.
    const std::string* endpoint(std::string_view network) const;
};

// The parts of an exact-EVM payment the chain is asked about.
struct Eip3009Authorization {
    std::string token;  // the requirements' asset: the token contract's address
    std::string from;
    std::string nonce;          // 0x + 64 hex digits
    uint64_t valid_before = 0;  // seconds since the Unix epoch
};

// The authorization of an exact payment on an eip155 network, or nothing (another scheme or network,
// or a payload that does not carry one in the shape the scheme writes).
std::optional<Eip3009Authorization> eip3009_authorization(const x402::DecodedPaymentPayload& payment,
                                                          const x402::ValidatedRequirements& requirements);

// The eth_call body that asks `authorizationState(from, nonce)` of the token (exact, for tests).
Result<std::string, FacilitatorError> authorization_state_request(const Eip3009Authorization& a);
// The answer of that call: true for used. Protocol errors for an answer that is not one.
Result<bool, FacilitatorError> read_authorization_state(std::string_view body);

class ChainState {
public:
    virtual ~ChainState() = default;
    // Whether the authorization was used: nothing when no endpoint serves `network`.
    virtual rt::Task<Result<std::optional<bool>, FacilitatorError>> authorization_used(
        std::string network, Eip3009Authorization authorization) const = 0;
};

// The JSON-RPC form. Endpoints are checked when it is built (http or https URLs; loopback and private
// addresses allowed, as for a facilitator).
class ChainRpcState final : public ChainState {
public:
    static Result<std::shared_ptr<ChainRpcState>, FacilitatorError> create(ChainRpcUrls urls,
                                                                           http::HttpClientSettings settings = {});
    rt::Task<Result<std::optional<bool>, FacilitatorError>> authorization_used(
        std::string network, Eip3009Authorization authorization) const override;

    ChainRpcState(ChainRpcUrls urls, std::shared_ptr<http::HttpClient> client)
        : urls_(std::move(urls)), client_(std::move(client)) {}

private:
    ChainRpcUrls urls_;
    std::shared_ptr<http::HttpClient> client_;
};

}  // namespace qel::payments::facilitator
