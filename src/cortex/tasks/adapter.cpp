#include "cortex/tasks/adapter.hpp"

namespace qel::cortex {

namespace {

rt::Task<Result<TasksAdapter, CortexAdapterError>> open_tasks(std::shared_ptr<redex::Redex> redex, uint64_t origin,
                                                              bool persistent, TasksState state, uint64_t counter,
                                                              StartPosition start) {
    auto opening = open_model<TasksState>(std::move(redex), Model::Tasks, origin, persistent, std::move(state), counter,
                                          start, fold_tasks, read_record_key);
    auto h = co_await std::move(opening);
    if (!h) co_return std::unexpected(std::move(h.error()));
    co_return TasksAdapter(std::move(*h));
}

// Watches order by id ascending unless the query says otherwise.
TasksQuery watch_query(TasksQuery q) {
    if (!q.order_by) q.order_by = OrderBy::IdAsc;
    return q;
}

using TasksEval = ModelWatchEval<TasksState, Task>;

}  // namespace

rt::Task<Result<TasksAdapter, CortexAdapterError>> TasksAdapter::open(std::shared_ptr<redex::Redex> redex,
                                                                      uint64_t origin_hash, bool persistent) {
    return open_tasks(std::move(redex), origin_hash, persistent, TasksState{}, 0, StartPosition::from_beginning());
}

rt::Task<Result<TasksAdapter, CortexAdapterError>> TasksAdapter::open_from_snapshot(std::shared_ptr<redex::Redex> redex,
                                                                                    uint64_t origin_hash,
                                                                                    std::vector<uint8_t> state_bytes,
                                                                                    std::optional<uint64_t> last_seq,
                                                                                    bool persistent) {
    auto restored = restore_model<TasksState>(Model::Tasks, state_bytes, last_seq, decode_tasks_state);
    if (!restored) co_return std::unexpected(std::move(restored.error()));
    auto opening = open_tasks(std::move(redex), origin_hash, persistent, std::move(restored->state), restored->counter,
                              restored->start);
    co_return co_await std::move(opening);
}

Result<TasksAdapter, CortexAdapterError> TasksAdapter::open_blocking(const std::shared_ptr<redex::Redex>& redex,
                                                                     uint64_t origin_hash, bool persistent) {
    return block_on_open(redex, open(redex, origin_hash, persistent));
}

Result<TasksAdapter, CortexAdapterError> TasksAdapter::open_from_snapshot_blocking(
    const std::shared_ptr<redex::Redex>& redex, uint64_t origin_hash, std::span<const uint8_t> state_bytes,
    std::optional<uint64_t> last_seq, bool persistent) {
    return block_on_open(
        redex, open_from_snapshot(redex, origin_hash, std::vector<uint8_t>(state_bytes.begin(), state_bytes.end()),
                                  last_seq, persistent));
}

// A create or a rename: the id, the title, the time.
Result<uint64_t, CortexAdapterError> TasksAdapter::write_titled(uint8_t code, uint64_t id, std::string_view title,
                                                                uint64_t now_ns) const {
    auto put = [&](auto& w) {
        w.put_u64(id);
        w.put_string(title);
        w.put_u64(now_ns);
    };
    if (title.size() <= kStackTitle) return write_fixed<FixedRecordBuilder::room(2, 1, kStackTitle)>(code, put);
    return write_body(code, put);
}

Result<uint64_t, CortexAdapterError> TasksAdapter::create(uint64_t id, std::string_view title, uint64_t now_ns) const {
    return write_titled(event_code(tasks::Event{tasks::Create{}}), id, title, now_ns);
}

Result<uint64_t, CortexAdapterError> TasksAdapter::rename(uint64_t id, std::string_view new_title,
                                                          uint64_t now_ns) const {
    return write_titled(event_code(tasks::Event{tasks::Rename{}}), id, new_title, now_ns);
}

Result<uint64_t, CortexAdapterError> TasksAdapter::complete(uint64_t id, uint64_t now_ns) const {
    return write(tasks::Event{tasks::Complete{id, now_ns}});
}

Result<uint64_t, CortexAdapterError> TasksAdapter::remove(uint64_t id) const {
    return write(tasks::Event{tasks::Delete{id}});
}

uint64_t TasksAdapter::count() const {
    return adapter_->with_read([](const TasksState& s, std::optional<uint64_t>) { return uint64_t(s.tasks.size()); });
}

std::optional<Task> TasksAdapter::get(uint64_t id) const {
    return adapter_->with_read([id](const TasksState& s, std::optional<uint64_t>) -> std::optional<Task> {
        if (auto it = s.tasks.find(id); it != s.tasks.end()) return it->second;
        return std::nullopt;
    });
}

std::vector<Task> TasksAdapter::list_tasks(const TasksQuery& query) const {
    return adapter_->with_read([&](const TasksState& s, std::optional<uint64_t>) { return evaluate(query, s); });
}

WatchStream<Task> TasksAdapter::watch_tasks(TasksQuery query) const {
    TasksWatcher w = watcher();
    w.query = std::move(query);
    return watch(std::move(w), adapter_->runtime());
}

std::pair<std::vector<Task>, WatchStream<Task>> TasksAdapter::snapshot_and_watch_tasks(TasksQuery query) const {
    TasksWatcher w = watcher();
    w.query = std::move(query);
    return snapshot_and_watch(std::move(w), adapter_->runtime());
}

WatchStream<Task> TasksAdapter::watch(TasksWatcher w, const rt::RuntimeHandle& runtime) const {
    return start_watch<Task>(runtime, std::move(w.changes), TasksEval(adapter_, watch_query(std::move(w.query))));
}

std::pair<std::vector<Task>, WatchStream<Task>> TasksAdapter::snapshot_and_watch(
    TasksWatcher w, const rt::RuntimeHandle& runtime) const {
    TasksEval eval(adapter_, watch_query(std::move(w.query)));
    std::vector<Task> snapshot = eval.initial();
    auto stream = start_watch<Task>(runtime, std::move(w.changes), std::move(eval), std::optional(snapshot));
    return {std::move(snapshot), std::move(stream)};
}

}  // namespace qel::cortex
