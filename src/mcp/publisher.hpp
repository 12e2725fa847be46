#pragma once
// Publishing the tools of an MCP server (or a node's own tools) as mesh services.
//
// One bridge state per node, shared by every ServerPublisher made for that node: the describe catalog,
// the table of live publications and the one "mcp.bridge.describe" service. A refresh rebuilds the
// node's bridged tools from the whole table (publications in ascending id, a later one winning for a
// tool id it shares) into the node's published tools and a new catalog, swaps the catalog in and
// announces; when the announcement fails the catalog goes back as it was. The node's base capability set stays as its
// owner last announced it: bridged tools travel beside it, never in it.
//
// An announcement is one subprotocol message of at most 8104 bytes; a refresh whose announcement
// would be larger fails before anything is sent.
//
// Lock order: announce_lock (held by publish and withdraw across their waits), then table, then
// describe_service (both short and never held across a wait). Dropping a publication stops its
// services and removes it without announcing; withdrawing it announces what remains before its
// services stop.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "mcp/describe.hpp"
#include "mcp/errors.hpp"
#include "mcp/failure.hpp"
#include "mcp/invoke_handler.hpp"
#include "mcp/lowering.hpp"
#include "runtime/sync.hpp"
#include "sdk/delegation/invocation_verifier.hpp"
#include "zere/rpc/serve_loop/core.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::mcp {

inline constexpr std::size_t kMaxAnnouncementBytes = 8104;

// How delegated invocations are verified: chains anchored at `root`, with the skews given (60 s for
// chains and 30 s for envelopes when none is given) and the revocation floors of the registry and the
// shared store.
struct DelegationPolicy {
    sdk::delegation::EntityId root{};
    std::optional<uint64_t> chain_skew_seconds;
    std::optional<uint64_t> envelope_skew_seconds;
    std::optional<std::filesystem::path> revocation_store_path;
    sdk::delegation::RevocationRegistry registry;
};

struct WrapConfig {
    std::string label;
    std::string label_version;
    OriginSet owner_origins;
    bool allow_any_caller = false;
    std::shared_ptr<const DelegationPolicy> delegation;
    std::shared_ptr<const InvocationCheck> approval;
    std::map<std::string, std::string> pricing;
    std::shared_ptr<PaymentAdmission> payment_admission;
};

struct PublicationEntry {
    std::vector<LoweredTool> tools;
    OriginSet owner_origins;
    bool allow_any_caller = false;
};

struct PublisherState {
    std::shared_ptr<BridgeCatalog> catalog = std::make_shared<BridgeCatalog>();
    std::mutex table_mu;
    std::map<uint64_t, PublicationEntry> table;
    std::atomic<uint64_t> next_publication_id{0};
    rt::AsyncMutex announce_lock;
    std::mutex describe_mu;
    std::optional<zere::rpc::serve::ServeHandle> describe_service;
    // The handlers behind the node's own describe service and bridged tools, for a gateway on this
    // node: the mesh carries no call from a node to itself. Each goes when its service stops (the
    // describe handler with the describe service, a tool's with its publication's entry). Under
    // local_mu, taken last and never held across a wait.
    std::mutex local_mu;
    std::shared_ptr<zere::rpc::UnaryHandler> local_describe;
    std::map<std::string, std::pair<uint64_t, std::shared_ptr<zere::rpc::UnaryHandler>>, std::less<>> local_tools;
};

class ServerPublisher;

// The handler of `service` ("mcp.bridge.describe" or a bridged tool id) that `node` serves itself
// right now; none when it serves no such service.
std::shared_ptr<zere::rpc::UnaryHandler> own_bridge_handler(const zere::node::ZereNode& node, std::string_view service);

class ToolPublication {
public:
    ToolPublication() = default;
    ToolPublication(ToolPublication&&) noexcept = default;
    ToolPublication& operator=(ToolPublication&& o) noexcept;
    ToolPublication(const ToolPublication&) = delete;
    ToolPublication& operator=(const ToolPublication&) = delete;
    ~ToolPublication();

    const LoweringContext& context() const noexcept { return context_; }
    // The served tool ids, ascending.
    const std::vector<std::string>& tools() const noexcept { return tools_; }
    // The names of the tools left out for being blank, in input order.
    const std::vector<std::string>& skipped_tools() const noexcept { return skipped_; }
    bool serving() const noexcept { return state_ != nullptr; }

    // Removes the publication, announces what remains, stops the describe service when nothing
    // remains, then stops this publication's services; the announcement's error, if any.
    static rt::Task<Result<void, WrapError>> withdraw(ToolPublication publication);

private:
    friend class ServerPublisher;
    void drop() noexcept;

    LoweringContext context_;
    std::vector<std::string> tools_;
    std::vector<std::string> skipped_;
    OriginSet owner_origins_;
    bool allow_any_caller_ = false;
    std::shared_ptr<ToolInvoker> invoker_;
    std::map<std::string, zere::rpc::serve::ServeHandle> serve_handles_;
    std::shared_ptr<const DelegationPolicy> delegation_;
    std::shared_ptr<const InvocationCheck> approval_;
    std::shared_ptr<PaymentAdmission> payment_admission_;
    // The guard: the node, the bridge state and the publication id.
    std::shared_ptr<zere::node::ZereNode> zere_;
    std::shared_ptr<PublisherState> state_;
    uint64_t id_ = 0;
};

class ServerPublisher {
public:
    // The publisher of `node`, sharing the node's one bridge state with every other publisher of it.
    static ServerPublisher for_node(std::shared_ptr<zere::node::ZereNode> node);

    rt::Task<Result<ToolPublication, WrapError>> publish_tools(std::vector<Tool> tools,
                                                               std::shared_ptr<ToolInvoker> invoker, WrapConfig config,
                                                               LoweringContext context) const;

    const std::shared_ptr<PublisherState>& state() const noexcept { return state_; }
    const std::shared_ptr<zere::node::ZereNode>& node() const noexcept { return zere_; }

private:
    std::shared_ptr<zere::node::ZereNode> zere_;
    std::shared_ptr<PublisherState> state_;
};

// Rebuilds the announcement and the catalog from the table; the caller holds announce_lock.
rt::Task<Result<void, WrapError>> refresh_publications(std::shared_ptr<PublisherState> state,
                                                       std::shared_ptr<zere::node::ZereNode> zere);
void remove_publication(PublisherState& state, uint64_t id);
void release_describe_if_empty(PublisherState& state);

}  // namespace qel::mcp
