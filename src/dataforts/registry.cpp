#include "dataforts/registry.hpp"

#include "base/sharded_map.hpp"

namespace qel::dataforts {

namespace {

using AdapterMap = ShardedMap<std::string, std::shared_ptr<BlobAdapter>>;

// Leaked on purpose: adapters may still be looked up from threads that outlive static destruction.
AdapterMap& registry() {
    static AdapterMap* map = new AdapterMap();
    return *map;
}

}  // namespace

Result<void, DuplicateAdapterId> BlobAdapterRegistry::insert(std::shared_ptr<BlobAdapter> adapter) {
    std::string id = adapter->id();
    if (!registry().try_emplace(id, std::move(adapter))) return std::unexpected(DuplicateAdapterId{std::move(id)});
    return {};
}

std::optional<std::shared_ptr<BlobAdapter>> BlobAdapterRegistry::remove(const std::string& id) {
    return registry().erase(id);
}

std::vector<std::string> BlobAdapterRegistry::ids() {
    std::vector<std::string> out;
    registry().for_each([&](const std::string& id, const std::shared_ptr<BlobAdapter>&) { out.push_back(id); });
    return out;
}

std::optional<std::shared_ptr<BlobAdapter>> blob_adapter_registry_get(const std::string& id) {
    return registry().get(id);
}

}  // namespace qel::dataforts
