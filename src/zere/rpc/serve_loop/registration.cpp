#include "zere/rpc/serve_loop/registration.hpp"

#include <fmt/format.h>

#include "zere/announce/owner_cert.hpp"
#include "zere/announce/refresh.hpp"
#include "zere/announce/state.hpp"
#include "zere/capability/announcement.hpp"
#include "zere/capability/tags.hpp"
#include "zere/channel/config_registry.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/node/channel_name.hpp"

namespace qel::zere::rpc::serve {

std::string ServeError::to_string() const {
    switch (kind) {
        case Kind::InvalidServiceName: return fmt::format("invalid service name: {}", text);
        case Kind::AlreadyServing: return fmt::format("already serving service `{}` on this node", text);
        case Kind::PaidTool:
        case Kind::FreeTool: return text;
        case Kind::ProtectedNeedsAuthority:
            return fmt::format("protected service `{}` requires an installed node authority; adopt one before serving",
                               text);
        case Kind::InvalidProtectedRegistration: return fmt::format("invalid protected registration: {}", text);
        case Kind::SubnetExportNotAuthorized: return fmt::format("subnet export not authorized: {}", text);
        case Kind::AnnouncementTooLarge: return text;
    }
    return text;
}

ServeError ServeError::subnet_refused(subnet::SubnetError::Kind k, std::string_view detail) {
    return {Kind::InvalidProtectedRegistration, fmt::format("{}: {}", subnet::SubnetError{k}.to_string(), detail), k};
}

std::string request_channel_name(std::string_view service) { return fmt::format("{}.requests", service); }
std::string reply_channel_prefix(std::string_view service) { return fmt::format("{}.replies.", service); }
std::string reply_channel_name(std::string_view service, uint64_t origin) {
    return fmt::format("{}.replies.{:016x}", service, origin);
}

Result<void, ServeError> register_service_channels(channel::ChannelConfigRegistry& registry, std::string_view service) {
    auto request = channel::ChannelId::parse(request_channel_name(service));
    auto reply_form = channel::ChannelId::parse(reply_channel_name(service, 0));
    auto prefix_name = channel::ChannelId::parse(fmt::format("{}.replies.prefix", service));
    if (!request || !reply_form || !prefix_name)
        return std::unexpected(ServeError::invalid_service_name(std::string(service)));

    // The reply prefix: any node may publish there, but only the owner of the origin hash a reply
    // channel's name ends with may subscribe to it.
    channel::ChannelConfig prefix(std::move(*prefix_name));
    prefix.visibility = channel::ChannelVisibility::Global;
    prefix.origin_suffix_bound = true;
    (void)registry.insert_prefix_if_absent(reply_channel_prefix(service), std::move(prefix));

    channel::ChannelConfig requests(std::move(*request));
    requests.visibility = channel::ChannelVisibility::Global;
    (void)registry.insert_if_absent(std::move(requests));
    return {};
}

// ---- served services ---------------------------------------------------------------------------------

namespace {

announce::ServiceScope scope_of(AnnouncementMode mode) noexcept {
    switch (mode) {
        case AnnouncementMode::Public: return announce::ServiceScope::Public;
        case AnnouncementMode::SameOrg: return announce::ServiceScope::OwnerOrg;
        case AnnouncementMode::Granted: return announce::ServiceScope::ProviderGrant;
    }
    return announce::ServiceScope::Public;
}

}  // namespace

ServedServiceTable::ServedServiceTable(std::shared_ptr<announce::ServedServices> announced)
    : announced_(announced ? std::move(announced) : std::make_shared<announce::ServedServices>()) {}

void ServedServiceTable::insert(const std::string& name, uint64_t handler_id, AnnouncementMode mode) {
    bool created = false;
    map_.update_or_insert(
        name,
        [&] {
        created = true;
        return Entry{handler_id, mode};
        },
        [&](Entry& e) {
        bool changed = created;
        if (!created && e.mode != mode) {
            // Something announced under the old mode may have to be withdrawn.
            if (mode != AnnouncementMode::Public) retractions_.fetch_add(1, std::memory_order_acq_rel);
            changed = true;
        }
        e.handler_id = handler_id;
        e.mode = mode;
        // Signalled under the shard lock, so two changes of one name reach the announce path in
        // the order they were made.
        if (changed) announced_->insert(name, scope_of(mode));
    });
}

bool ServedServiceTable::remove(const std::string& name, uint64_t handler_id) {
    bool removed = false;
    (void)map_.erase_if_match(name, [&](const Entry& e) {
        if (e.handler_id != handler_id) return false;
        removed = true;
        retractions_.fetch_add(1, std::memory_order_acq_rel);
        announced_->remove(name);
        return true;
    });
    return removed;
}

std::optional<ServedServiceTable::Entry> ServedServiceTable::get(const std::string& name) const {
    return map_.get(name);
}

std::vector<std::pair<std::string, ServedServiceTable::Entry>> ServedServiceTable::entries() const {
    std::vector<std::pair<std::string, Entry>> out;
    map_.for_each([&](const std::string& name, const Entry& e) { out.emplace_back(name, e); });
    return out;
}

uint64_t ServedServiceTable::generation() const { return announced_->generation(); }

rt::watch::Receiver<uint64_t> ServedServiceTable::subscribe() const { return announced_->subscribe(); }

// ---- self-announcement -------------------------------------------------------------------------------

void announce_rpc_services(const announce::AnnounceComponent& c, const ServedServiceTable& served) {
    // 1-2. The node's current set with one tag per served service.
    capability::CapabilitySet set;
    if (auto current = c.local_capabilities->snapshot().set) set = *current;
    for (const auto& [name, entry] : served.entries())
        if (auto tag = capability::Tag::parse("qrpc:" + name)) set.add_tag(std::move(*tag));

    // 3-4. The announcement, with the next version and a ttl of 300 s.
    capability::CapabilityAnnouncement a;
    a.node_id = c.node_id;
    a.entity_id = c.identity->entity_id();
    a.version = c.version->fetch_add(1, std::memory_order_acq_rel) + 1;
    a.timestamp_ns = c.clock->wall_ns();
    a.ttl_secs = 300;
    a.capabilities = std::move(set);
    a.hop_count = 0;
    // The allow-lists the node's own entry carries now: an announcement with empty lists would open
    // a service the node restricted.
    if (c.index) {
        for (const auto& entry : folds::CapabilityIndex::entries_of(*c.index, c.node_id)) {
            if (entry.content.key != 0) continue;
            a.allowed_nodes = entry.content.allowed_nodes;
            a.allowed_subnets = entry.content.allowed_subnets;
            a.allowed_groups = entry.content.allowed_groups;
        }
    }
    const uint64_t now_secs = c.clock->wall_secs();
    a.owner_cert = announce::load_verified_owner_cert(c, now_secs);

    // 5-7. Signed and indexed as this node's own entry (an entry of an equal or newer version stays).
    a.sign(*c.identity);
    if (c.index) announce::self_index(c, a);
}

}  // namespace qel::zere::rpc::serve
