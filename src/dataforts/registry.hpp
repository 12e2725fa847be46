#pragma once
// The process-wide table of blob adapters, keyed by each adapter's own id (compared byte for byte).
// Created on first use and never torn down. An entry holds one reference to its adapter and every
// lookup hands out another, so an adapter removed while an operation still uses it lives until that
// operation lets go.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "dataforts/adapter.hpp"

namespace qel::dataforts {

struct DuplicateAdapterId {
    std::string id;
    std::string to_string() const { return "blob adapter id already registered: " + id; }
    friend bool operator==(const DuplicateAdapterId&, const DuplicateAdapterId&) = default;
};

class BlobAdapterRegistry {
public:
    // Registers under adapter->id(). The first registration of an id wins: a later one leaves the
    // table unchanged and its handle is released. Check and insert happen under one shard lock.
    static Result<void, DuplicateAdapterId> insert(std::shared_ptr<BlobAdapter> adapter);
    // Takes the entry out; nullopt when the id is absent.
    static std::optional<std::shared_ptr<BlobAdapter>> remove(const std::string& id);
    // A snapshot of the registered ids, each once, in no particular order.
    static std::vector<std::string> ids();
};

// A new handle to the adapter registered under `id`, or nullopt.
std::optional<std::shared_ptr<BlobAdapter>> blob_adapter_registry_get(const std::string& id);

}  // namespace qel::dataforts
