#pragma once
// MemoriesAdapter: the memories model over "cortex/memories". Results share the state's immutable
// records; the fold changes a memory by copy on write, so a list once handed out never changes.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cortex/memories/state.hpp"
#include "cortex/model.hpp"
#include "cortex/query.hpp"
#include "cortex/watch.hpp"

namespace qel::cortex {

// A watch being set up (see TasksWatcher).
struct MemoriesWatcher {
    ChangesStream changes;
    MemoriesQuery query;
};

class MemoriesAdapter : public ModelHandle<MemoriesState> {
public:
    MemoriesAdapter() = default;
    explicit MemoriesAdapter(ModelHandle<MemoriesState> h) : ModelHandle<MemoriesState>(std::move(h)) {}

    static rt::Task<Result<MemoriesAdapter, CortexAdapterError>> open(std::shared_ptr<redex::Redex> redex,
                                                                      uint64_t origin_hash, bool persistent = false);
    static rt::Task<Result<MemoriesAdapter, CortexAdapterError>> open_from_snapshot(std::shared_ptr<redex::Redex> redex,
                                                                                    uint64_t origin_hash,
                                                                                    std::vector<uint8_t> state_bytes,
                                                                                    std::optional<uint64_t> last_seq,
                                                                                    bool persistent = false);
    static Result<MemoriesAdapter, CortexAdapterError> open_blocking(const std::shared_ptr<redex::Redex>& redex,
                                                                     uint64_t origin_hash, bool persistent = false);
    static Result<MemoriesAdapter, CortexAdapterError> open_from_snapshot_blocking(
        const std::shared_ptr<redex::Redex>& redex, uint64_t origin_hash, std::span<const uint8_t> state_bytes,
        std::optional<uint64_t> last_seq, bool persistent = false);

    Result<uint64_t, CortexAdapterError> store(uint64_t id, std::string_view content, std::vector<std::string> tags,
                                               std::string_view source, uint64_t now_ns) const;
    Result<uint64_t, CortexAdapterError> retag(uint64_t id, std::vector<std::string> tags, uint64_t now_ns) const;
    Result<uint64_t, CortexAdapterError> pin(uint64_t id, uint64_t now_ns) const;
    Result<uint64_t, CortexAdapterError> unpin(uint64_t id, uint64_t now_ns) const;
    Result<uint64_t, CortexAdapterError> remove(uint64_t id) const;

    uint64_t count() const;
    MemoryRef get(uint64_t id) const;
    std::vector<MemoryRef> list_memories(const MemoriesQuery& query) const;
    WatchStream<MemoryRef> watch_memories(MemoriesQuery query) const;
    std::pair<std::vector<MemoryRef>, WatchStream<MemoryRef>> snapshot_and_watch_memories(MemoriesQuery query) const;
    MemoriesWatcher watcher() const { return MemoriesWatcher{adapter_->changes(), {}}; }
    WatchStream<MemoryRef> watch(MemoriesWatcher w, const rt::RuntimeHandle& runtime) const;
    std::pair<std::vector<MemoryRef>, WatchStream<MemoryRef>> snapshot_and_watch(
        MemoriesWatcher w, const rt::RuntimeHandle& runtime) const;

private:
    // pin and unpin share one path given the dispatch code's event.
    Result<uint64_t, CortexAdapterError> set_pinned(uint64_t id, uint64_t now_ns, bool pinned) const;
};

}  // namespace qel::cortex
