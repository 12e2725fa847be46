#pragma once
// TasksAdapter: the tasks model over "cortex/tasks". Writes append task events and return the RedEX
// sequence at once; reads see the state the fold task has reached.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "cortex/model.hpp"
#include "cortex/query.hpp"
#include "cortex/tasks/state.hpp"
#include "cortex/watch.hpp"

namespace qel::cortex {

// A watch being set up: subscribed to the adapter's changes when made, so nothing folded after that
// moment escapes the watch that starts from it; the query is filled in before the start.
struct TasksWatcher {
    ChangesStream changes;
    TasksQuery query;
};

class TasksAdapter : public ModelHandle<TasksState> {
public:
    TasksAdapter() = default;
    explicit TasksAdapter(ModelHandle<TasksState> h) : ModelHandle<TasksState>(std::move(h)) {}

    // Returns once the fold has consumed every entry the channel held at open.
    static rt::Task<Result<TasksAdapter, CortexAdapterError>> open(std::shared_ptr<redex::Redex> redex,
                                                                   uint64_t origin_hash, bool persistent = false);
    static rt::Task<Result<TasksAdapter, CortexAdapterError>> open_from_snapshot(std::shared_ptr<redex::Redex> redex,
                                                                                 uint64_t origin_hash,
                                                                                 std::vector<uint8_t> state_bytes,
                                                                                 std::optional<uint64_t> last_seq,
                                                                                 bool persistent = false);
    static Result<TasksAdapter, CortexAdapterError> open_blocking(const std::shared_ptr<redex::Redex>& redex,
                                                                  uint64_t origin_hash, bool persistent = false);
    static Result<TasksAdapter, CortexAdapterError> open_from_snapshot_blocking(
        const std::shared_ptr<redex::Redex>& redex, uint64_t origin_hash, std::span<const uint8_t> state_bytes,
        std::optional<uint64_t> last_seq, bool persistent = false);

    Result<uint64_t, CortexAdapterError> create(uint64_t id, std::string_view title, uint64_t now_ns) const;
    Result<uint64_t, CortexAdapterError> rename(uint64_t id, std::string_view new_title, uint64_t now_ns) const;
    Result<uint64_t, CortexAdapterError> complete(uint64_t id, uint64_t now_ns) const;
    Result<uint64_t, CortexAdapterError> remove(uint64_t id) const;

    uint64_t count() const;
    std::optional<Task> get(uint64_t id) const;
    std::vector<Task> list_tasks(const TasksQuery& query) const;
    // Must be called where the manager's runtime can run the watch task (any thread).
    WatchStream<Task> watch_tasks(TasksQuery query) const;
    std::pair<std::vector<Task>, WatchStream<Task>> snapshot_and_watch_tasks(TasksQuery query) const;
    // The same in two steps: subscribe now, start later with the watch task on `runtime`.
    TasksWatcher watcher() const { return TasksWatcher{adapter_->changes(), {}}; }
    WatchStream<Task> watch(TasksWatcher w, const rt::RuntimeHandle& runtime) const;
    std::pair<std::vector<Task>, WatchStream<Task>> snapshot_and_watch(TasksWatcher w,
                                                                       const rt::RuntimeHandle& runtime) const;

    // Titles up to this many bytes are written from a record built on the stack.
    static constexpr size_t kStackTitle = 256;

private:
    Result<uint64_t, CortexAdapterError> write_titled(uint8_t code, uint64_t id, std::string_view title,
                                                      uint64_t now_ns) const;
};

}  // namespace qel::cortex
