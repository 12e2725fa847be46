#include "zere/subnet/component.hpp"

#include "base/xxh3.hpp"

namespace qel::zere::subnet {

Result<std::shared_ptr<const ExportMap>, TextError> build_export_map(const std::vector<node::SubnetExport>& exports) {
    auto map = std::make_shared<ExportMap>();
    for (const auto& e : exports) {
        if (e.name.empty()) return text_error("subnet:empty_export_name");
        if (!map->try_emplace(e.name, e).second) return text_error("subnet:duplicate_export_name");
    }
    return std::shared_ptr<const ExportMap>(std::move(map));
}

uint64_t subnet_control_channel_id(std::string_view channel_name) noexcept {
    return xxh3_64(channel_name) | (uint64_t{1} << 48);
}

std::shared_ptr<SubnetComponent> build_subnet(const node::ZereNodeConfig& config,
                                              std::shared_ptr<const ExportMap> export_map) {
    auto s = std::make_shared<SubnetComponent>();
    s->export_map = std::move(export_map);
    s->local_subnet = config.subnet;
    s->attached_subnet = config.subnet_attachment.value_or(config.subnet);
    s->subnet_policy = config.subnet_policy;
    s->subnet_authorities = std::make_shared<const std::vector<node::SubnetAuthorityConfig>>(config.subnet_authorities);
    if (config.subnet_control_channel)
        s->subnet_control_channel_id = subnet_control_channel_id(*config.subnet_control_channel);
    return s;
}

void build_subnet_tables(SubnetComponent& s) {
    s.subnet_control_tables = std::make_shared<SubnetComponent::ControlTables>();
    s.subnet_cell = std::make_shared<std::atomic<uint32_t>>(0);
    s.org_authority = std::make_shared<std::atomic<std::shared_ptr<const OrgAuthority>>>();
    s.subnet_refusals = std::make_shared<SubnetComponent::Refusals>();
}

}  // namespace qel::zere::subnet
