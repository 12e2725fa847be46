#include "mcp/publisher.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "mcp/schema.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/announce/completion.hpp"
#include "zere/announce/state.hpp"
#include "zere/folds/tool_catalogue.hpp"
#include "zere/node/node.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/serve_loop/unary.hpp"

namespace qel::mcp {

namespace publisher_detail {

// One bridge state per node, found again by every publisher made for that node while any holds it.
std::mutex registry_mu;
std::map<const void*, std::weak_ptr<PublisherState>> registry;

std::shared_ptr<PublisherState> state_of(const zere::node::ZereNode& node) {
    std::lock_guard lock(registry_mu);
    const void* key = node.announce().get();
    for (auto it = registry.begin(); it != registry.end();) {
        if (it->second.expired())
            it = registry.erase(it);
        else
            ++it;
    }
    if (auto it = registry.find(key); it != registry.end())
        if (auto alive = it->second.lock()) return alive;
    auto fresh = std::make_shared<PublisherState>();
    registry[key] = fresh;
    return fresh;
}

std::shared_ptr<sdk::delegation::InvocationVerifier> verifier_of(const DelegationPolicy& policy) {
    sdk::delegation::InvocationVerifier::Config cfg;
    cfg.root = policy.root;
    cfg.chain_skew_seconds = policy.chain_skew_seconds.value_or(60);
    cfg.envelope_skew_seconds = policy.envelope_skew_seconds.value_or(30);
    cfg.revocation_store_path = policy.revocation_store_path;
    cfg.registry = policy.registry;
    return std::make_shared<sdk::delegation::InvocationVerifier>(std::move(cfg));
}

// The node's bridge state when it has one; never makes one.
std::shared_ptr<PublisherState> existing_state_of(const zere::node::ZereNode& node) {
    std::lock_guard lock(registry_mu);
    auto it = registry.find(node.announce().get());
    return it == registry.end() ? nullptr : it->second.lock();
}

bool is_blank(std::string_view name) { return zere::capability::trim_unicode_space(name).empty(); }

}  // namespace publisher_detail

std::shared_ptr<zere::rpc::UnaryHandler> own_bridge_handler(const zere::node::ZereNode& node,
                                                            std::string_view service) {
    auto state = publisher_detail::existing_state_of(node);
    if (!state) return nullptr;
    std::lock_guard lock(state->local_mu);
    if (service == kDescribeService) return state->local_describe;
    auto it = state->local_tools.find(service);
    return it == state->local_tools.end() ? nullptr : it->second.second;
}

void remove_publication(PublisherState& state, uint64_t id) {
    {
        std::lock_guard lock(state.local_mu);
        std::erase_if(state.local_tools, [&](const auto& entry) { return entry.second.first == id; });
    }
    PublicationEntry dropped;
    {
        std::lock_guard lock(state.table_mu);
        auto it = state.table.find(id);
        if (it == state.table.end()) return;
        dropped = std::move(it->second);
        state.table.erase(it);
    }
}

void release_describe_if_empty(PublisherState& state) {
    std::optional<zere::rpc::serve::ServeHandle> handle;
    std::lock_guard table(state.table_mu);
    if (!state.table.empty()) return;
    std::lock_guard describe(state.describe_mu);
    handle = std::move(state.describe_service);
    state.describe_service.reset();
    {
        std::lock_guard local(state.local_mu);
        state.local_describe.reset();
    }
    if (handle) handle->release();
}

rt::Task<Result<void, WrapError>> refresh_publications(std::shared_ptr<PublisherState> state,
                                                       std::shared_ptr<zere::node::ZereNode> zere) {
    // 1-5: the bridged tools and the new catalog, from the table as it stands.
    std::map<std::string, zere::announce::ToolDescriptor> bridged;
    auto groups = std::make_shared<std::vector<BridgedToolGroup>>();
    std::vector<std::string> served;
    bool any_entry = false;
    {
        std::lock_guard lock(state->table_mu);
        any_entry = !state->table.empty();
        for (const auto& [id, entry] : state->table) {
            for (const LoweredTool& tool : entry.tools) {
                const ToolDescriptor& d = tool.descriptor;
                zere::announce::ToolDescriptor t;
                t.tool_id = d.tool_id;
                t.name = d.name;
                t.version = d.version;
                t.description = d.description;
                t.requires_ = d.requires_;
                t.estimated_time_ms = d.estimated_time_ms;
                t.stateless = d.stateless;
                t.streaming = d.streaming;
                t.tags = d.tags;
                t.pricing_terms = d.pricing_terms;
                t.bridged = true;
                t.bridge_metadata = tool.bridge_metadata;
                if (d.input_schema) {
                    if (auto v = read_schema_text(*d.input_schema, d.tool_id, "input"))
                        t.bridge_metadata[bridge_key(d.tool_id, "schema_hash")] = tool_schema_hash(*v);
                }
                served.push_back(d.tool_id);
                bridged.insert_or_assign(d.tool_id, std::move(t));
            }
        }
        for (const auto& [id, entry] : state->table) {
            BridgedToolGroup g;
            g.owner_origins = entry.owner_origins;
            g.allow_any_caller = entry.allow_any_caller;
            g.tools.reserve(entry.tools.size());
            for (const LoweredTool& tool : entry.tools) {
                auto info = build_bridged_tool_info(tool);
                if (!info) co_return std::unexpected(WrapError::describe_catalog(info.error()));
                g.tools.push_back(std::move(*info));
            }
            groups->push_back(std::move(g));
        }
    }
    std::vector<zere::announce::ToolDescriptor> list;
    list.reserve(bridged.size());
    for (auto& [id, t] : bridged) list.push_back(std::move(t));
    if (any_entry) served.emplace_back(kDescribeService);

    // The announcement must fit one message: measured on a copy of the published tools, so nothing
    // the node sends meanwhile carries a set that would not fit.
    const auto& announce = zere->announce();
    {
        auto projected_bytes = [&](const std::vector<zere::announce::ToolDescriptor>& tools, std::size_t count) {
            auto trial = std::make_shared<zere::announce::PublishedTools>();
            for (const auto& t : *announce->tools->snapshot())
                if (!t.bridged) trial->publish(t);
            (void)trial->replace_bridged(std::vector<zere::announce::ToolDescriptor>(
                tools.begin(), tools.begin() + static_cast<std::ptrdiff_t>(count)));
            zere::announce::AnnounceComponent projected = *announce;
            projected.tools = trial;
            return zere::announce::projected_announcement_bytes(projected, served);
        };
        const std::size_t bytes = projected_bytes(list, list.size());
        if (bytes > kMaxAnnouncementBytes) {
            // How many of the bridged tools would still fit, so the caller knows how far to cut: the
            // smallest descriptions first, the largest count whose announcement fits, found by halving.
            auto by_size = list;
            auto weight = [](const zere::announce::ToolDescriptor& t) {
                std::size_t n = t.tool_id.size() + t.name.size() + t.version.size();
                for (const auto* o : {&t.description, &t.input_schema, &t.output_schema, &t.pricing_terms})
                    n += o->has_value() ? (*o)->size() : 0;
                for (const auto& [k, v] : t.bridge_metadata) n += k.size() + v.size();
                return n;
            };
            std::stable_sort(by_size.begin(), by_size.end(),
                             [&](const auto& x, const auto& y) { return weight(x) < weight(y); });
            std::size_t fit = 0, over = by_size.size();
            while (over - fit > 1) {
                const std::size_t mid = fit + (over - fit) / 2;
                (projected_bytes(by_size, mid) <= kMaxAnnouncementBytes ? fit : over) = mid;
            }
            co_return std::unexpected(WrapError::announce(fmt::format(
                "adapter error: announcement of {} bytes exceeds the largest of {} bytes; {} of the {} bridged "
                "tools fit in one announcement",
                bytes, kMaxAnnouncementBytes, fit, list.size())));
        }
    }

    // 6. The catalog, then the announcement: a peer that sees the new announcement and describes
    // finds the new catalog (gateways keep describe answers until the announcement changes). When the
    // announcement fails, the published tools and the catalog go back as they were.
    auto previous_catalog = std::make_shared<std::vector<BridgedToolGroup>>(*state->catalog->snapshot());
    state->catalog->replace(std::move(groups));
    auto previous = announce->tools->replace_bridged(std::move(list));
    auto announced = co_await zere::announce::announce_capabilities_now(announce);
    if (!announced) {
        (void)announce->tools->replace_bridged(std::move(previous));
        state->catalog->replace(std::move(previous_catalog));
        co_return std::unexpected(WrapError::announce("adapter error: " + announced.error().to_string()));
    }
    co_return Result<void, WrapError>{};
}

ServerPublisher ServerPublisher::for_node(std::shared_ptr<zere::node::ZereNode> node) {
    ServerPublisher p;
    p.state_ = publisher_detail::state_of(*node);
    p.zere_ = std::move(node);
    return p;
}

ToolPublication& ToolPublication::operator=(ToolPublication&& o) noexcept {
    if (this != &o) {
        drop();
        context_ = std::move(o.context_);
        tools_ = std::move(o.tools_);
        skipped_ = std::move(o.skipped_);
        owner_origins_ = std::move(o.owner_origins_);
        allow_any_caller_ = o.allow_any_caller_;
        invoker_ = std::move(o.invoker_);
        serve_handles_ = std::move(o.serve_handles_);
        delegation_ = std::move(o.delegation_);
        approval_ = std::move(o.approval_);
        payment_admission_ = std::move(o.payment_admission_);
        zere_ = std::move(o.zere_);
        state_ = std::move(o.state_);
        id_ = o.id_;
    }
    return *this;
}

ToolPublication::~ToolPublication() { drop(); }

void ToolPublication::drop() noexcept {
    invoker_.reset();
    serve_handles_.clear();
    payment_admission_.reset();  // a paid publication's terms leave with it
    if (state_) {
        remove_publication(*state_, id_);
        release_describe_if_empty(*state_);
    }
    state_.reset();
    zere_.reset();
}

rt::Task<Result<void, WrapError>> ToolPublication::withdraw(ToolPublication publication) {
    auto state = publication.state_;
    auto zere = publication.zere_;
    if (!state) co_return Result<void, WrapError>{};
    auto guard = co_await state->announce_lock.lock();
    remove_publication(*state, publication.id_);
    auto refreshed = co_await refresh_publications(state, zere);
    release_describe_if_empty(*state);
    guard.unlock();
    publication.drop();
    co_return refreshed;
}

rt::Task<Result<ToolPublication, WrapError>> ServerPublisher::publish_tools(std::vector<Tool> tools,
                                                                            std::shared_ptr<ToolInvoker> invoker,
                                                                            WrapConfig config,
                                                                            LoweringContext context) const {
    using zere::rpc::serve::serve_rpc;
    // 1. Pricing.
    if (!config.pricing.empty()) {
        if (!context.pricing.empty()) {
            if (context.pricing != config.pricing) co_return std::unexpected(WrapError::pricing_conflict());
        } else {
            context.pricing = config.pricing;
        }
    }
    if (!context.pricing.empty() && !config.payment_admission)
        co_return std::unexpected(WrapError::missing_payment_gate(context.pricing.size()));
    // 2. Lowering. A tool whose id is a service this node already runs that is not a bridged tool
    // (an RPC service of the user's own) takes the hashed id, as reserved names do: the service keeps
    // its name and handler, and the rest of the publication goes ahead.
    const auto served_here = [&](const std::string& tool_id) {
        const auto& served = zere_->rpc() ? zere_->rpc()->served : nullptr;
        if (!served || !served->get(tool_id)) return false;
        std::lock_guard local(state_->local_mu);
        return !state_->local_tools.contains(tool_id);
    };
    std::vector<LoweredTool> lowered;
    std::vector<std::string> skipped;
    for (const Tool& tool : tools) {
        if (publisher_detail::is_blank(tool.name)) {
            skipped.push_back(tool.name);
            continue;
        }
        const bool clashes = served_here(tool_id_for(tool.name));
        lowered.push_back(lower_tool_descriptor(tool, context, clashes));
    }
    // 3. Pricing keys.
    std::vector<std::string> unmatched;
    for (const auto& [name, terms] : context.pricing) {
        const bool matched =
            std::any_of(lowered.begin(), lowered.end(), [&](const LoweredTool& t) { return t.mcp_name == name; });
        if (!matched) unmatched.push_back(name);
    }
    if (!unmatched.empty()) co_return std::unexpected(WrapError::unmatched_pricing(std::move(unmatched)));
    // 4. The id.
    const uint64_t id = state_->next_publication_id.fetch_add(1);
    // 5. The announce lock, to the end.
    auto guard = co_await state_->announce_lock.lock();
    // 6. Record. Until the publication owns its entry, a publication abandoned at one of the waits
    // below (its task dropped, as a caller's interrupt does) takes the entry out again, so that no
    // later announcement advertises tools nothing serves.
    struct EntryGuard {
        PublisherState* state;
        uint64_t id;
        bool armed = true;
        ~EntryGuard() {
            if (!armed) return;
            remove_publication(*state, id);
            release_describe_if_empty(*state);
        }
    } entry_guard{state_.get(), id};
    {
        PublicationEntry entry{lowered, config.owner_origins, config.allow_any_caller};
        PublicationEntry replaced;
        std::lock_guard lock(state_->table_mu);
        if (auto it = state_->table.find(id); it != state_->table.end()) replaced = std::move(it->second);
        state_->table.insert_or_assign(id, std::move(entry));
    }
    // 7. Refresh.
    if (auto r = co_await refresh_publications(state_, zere_); !r) {
        remove_publication(*state_, id);
        release_describe_if_empty(*state_);
        co_return std::unexpected(std::move(r.error()));
    }
    auto rollback = [&](WrapError error) -> rt::Task<WrapError> {
        remove_publication(*state_, id);
        release_describe_if_empty(*state_);
        auto again = co_await refresh_publications(state_, zere_);
        co_return combine_rollback_error(std::move(error),
                                         again ? std::nullopt : std::optional<WrapError>(std::move(again.error())));
    };
    const auto parts = zere::rpc::RpcNodeParts::of(*zere_);
    // 8. The describe service (one per node).
    std::optional<std::string> describe_failure;
    {
        std::lock_guard lock(state_->describe_mu);
        if (!state_->describe_service) {
            auto handler = describe_handler(state_->catalog);
            auto served = serve_rpc(parts, std::string(kDescribeService), handler);
            if (served) {
                state_->describe_service = std::move(*served);
                std::lock_guard local(state_->local_mu);
                state_->local_describe = std::move(handler);
            } else {
                describe_failure = served.error().to_string();
            }
        }
    }
    if (describe_failure) {
        auto error = co_await rollback(WrapError::serve_failed(std::string(kDescribeService), *describe_failure));
        co_return std::unexpected(std::move(error));
    }
    // 9. One service per tool.
    ToolPublication publication;
    std::shared_ptr<sdk::delegation::InvocationVerifier> verifier;
    if (config.delegation) verifier = publisher_detail::verifier_of(*config.delegation);
    for (const LoweredTool& tool : lowered) {
        auto s = std::make_shared<BridgedToolState>();
        s->tool_name = tool.mcp_name;
        s->tool_id = tool.descriptor.tool_id;
        s->owner_scope = config.owner_origins;
        s->allow_any_caller = config.allow_any_caller;
        s->invoker = invoker;
        s->delegation_verifier = verifier;
        s->invocation_check = config.approval;
        s->payment_admission = config.payment_admission;
        s->priced = tool.descriptor.pricing_terms.has_value();
        auto handler = bridged_tool_handler(std::move(s));
        auto served = serve_rpc(parts, tool.descriptor.tool_id, handler);
        if (served) {
            std::lock_guard local(state_->local_mu);
            state_->local_tools.insert_or_assign(tool.descriptor.tool_id, std::make_pair(id, std::move(handler)));
        }
        if (!served) {
            publication.serve_handles_.clear();
            auto error =
                co_await rollback(WrapError::serve_failed(tool.descriptor.tool_id, served.error().to_string()));
            co_return std::unexpected(std::move(error));
        }
        publication.serve_handles_.insert_or_assign(tool.descriptor.tool_id, std::move(*served));
    }
    // 10. Success.
    for (const auto& [tool_id, handle] : publication.serve_handles_) publication.tools_.push_back(tool_id);
    std::sort(publication.tools_.begin(), publication.tools_.end());
    publication.context_ = std::move(context);
    publication.skipped_ = std::move(skipped);
    publication.owner_origins_ = std::move(config.owner_origins);
    publication.allow_any_caller_ = config.allow_any_caller;
    publication.invoker_ = std::move(invoker);
    publication.delegation_ = std::move(config.delegation);
    publication.approval_ = std::move(config.approval);
    publication.payment_admission_ = std::move(config.payment_admission);
    publication.zere_ = zere_;
    publication.state_ = state_;
    publication.id_ = id;
    entry_guard.armed = false;
    guard.unlock();
    co_return publication;
}

}  // namespace qel::mcp
