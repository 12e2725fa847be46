#pragma once
// The consumer side of bridged tools: a gateway over a local node that finds bridge providers through
// the node's capability index, describes their tools, groups interchangeable providers and invokes
// tools with signed requests.
//
// A gateway that signs is built only from a delegation leaf that holds its secret half and a chain
// whose leaf is that keypair's entity id; anything else is refused when the gateway is built, so no
// signed call can fail on a missing key later.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/peer_failure.hpp"
#include "base/result.hpp"
#include "mcp/failure.hpp"
#include "mcp/gateway/describe_cache.hpp"
#include "runtime/sync.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/rpc/client/zere_rpc.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::mcp {

struct GatewayCallError {
    enum class Kind : uint8_t { NotFound, Refused, NoDaemon, Unreachable, Codec };
    Kind kind = Kind::Unreachable;
    std::string message;
    std::optional<FailureSchematic> schematic;  // Refused
    // Unreachable only: the call ended at the node's failure of its provider (the text and the JSON
    // status are those of any unreachable provider). None otherwise.
    std::optional<PeerFailure> peer_failure;

    static GatewayCallError not_found(std::string m) { return {Kind::NotFound, std::move(m), {}}; }
    static GatewayCallError refused(std::string m, std::optional<FailureSchematic> s = {}) {
        return {Kind::Refused, std::move(m), std::move(s)};
    }
    static GatewayCallError unreachable(std::string m) { return {Kind::Unreachable, std::move(m), {}}; }
    // Unreachable, with the provider's failure when the node holds one (none: a plain unreachable).
    static GatewayCallError peer_failed(std::string m, std::optional<PeerFailure> failure) {
        return {Kind::Unreachable, std::move(m), {}, std::move(failure)};
    }
    bool is_peer_failed() const noexcept { return kind == Kind::Unreachable && peer_failure.has_value(); }
    static GatewayCallError codec(std::string m) { return {Kind::Codec, std::move(m), {}}; }
    std::string to_string() const { return message; }
};

struct DelegationSigner {
    DelegationSigner(zere::EntityKeypair k, std::vector<uint8_t> c, uint64_t start)
        : leaf(k), chain(std::move(c)), counter(start) {}
    zere::EntityKeypair leaf;
    std::vector<uint8_t> chain;
    std::atomic<uint64_t> counter{0};
};

struct GatewaySettings {
    // The limit of one attempt of every call to a provider.
    std::chrono::milliseconds call_timeout{120000};
    // The deadline of a whole invoke, every attempt and failover included; 0: none (each provider's
    // attempts are limited only by call_timeout). The Python face gives the node's call deadline.
    std::chrono::milliseconds invoke_deadline{0};
    bool equivalent_providers = false;
};

class ZereGateway {
public:
    // `delegation`: the leaf keypair and the chain's byte form. Refused: a public-only leaf, a chain
    // that does not decode, or a chain whose leaf is another identity.
    static Result<std::shared_ptr<ZereGateway>, std::string> create(
        std::shared_ptr<zere::node::ZereNode> node,
        std::optional<std::pair<zere::EntityKeypair, std::vector<uint8_t>>> delegation = std::nullopt,
        GatewaySettings settings = {});

    const std::shared_ptr<zere::node::ZereNode>& node() const noexcept { return node_; }
    const zere::rpc::ZereRpc& rpc() const noexcept { return rpc_; }
    // The client whose calls the node's own deadline timer bounds at `limit` (the gateway's call time
    // limit and the describe time limit); none for any other limit, whose calls race a timer of
    // their own.
    const zere::rpc::ZereRpc* rpc_within(std::chrono::milliseconds limit) const noexcept {
        for (const auto& [l, rpc] : limited_)
            if (l == limit) return &rpc;
        return nullptr;
    }
    DelegationSigner* signer() const noexcept { return signer_.get(); }
    const GatewaySettings& settings() const noexcept { return settings_; }
    void set_equivalent_providers(bool on) noexcept { settings_.equivalent_providers = on; }

    // (tool id, provider node id) -> the last fingerprint seen of that tool at that provider.
    rt::AsyncMutex fingerprint_mu;
    std::map<std::pair<std::string, uint64_t>, uint64_t> fingerprint_table;
    // The records that describe_capability found, each kept while its provider's announcement stands.
    DescribeCache describe_cache;
    // The last describe answer of each provider, as bytes and as read (describe_node).
    mutable DescribeAnswers describe_answers;

private:
    ZereGateway(std::shared_ptr<zere::node::ZereNode> node, zere::rpc::ZereRpc rpc)
        : node_(std::move(node)), rpc_(std::move(rpc)) {}
    std::shared_ptr<zere::node::ZereNode> node_;
    zere::rpc::ZereRpc rpc_;
    std::vector<std::pair<std::chrono::milliseconds, zere::rpc::ZereRpc>> limited_;
    std::unique_ptr<DelegationSigner> signer_;
    GatewaySettings settings_;
};

}  // namespace qel::mcp
