#include "cortex/memories/adapter.hpp"

namespace qel::cortex {

namespace {

rt::Task<Result<MemoriesAdapter, CortexAdapterError>> open_memories(std::shared_ptr<redex::Redex> redex,
                                                                    uint64_t origin, bool persistent,
                                                                    MemoriesState state, uint64_t counter,
                                                                    StartPosition start) {
    auto opening = open_model<MemoriesState>(std::move(redex), Model::Memories, origin, persistent, std::move(state),
                                             counter, start, fold_memories, read_record_key);
    auto h = co_await std::move(opening);
    if (!h) co_return std::unexpected(std::move(h.error()));
    co_return MemoriesAdapter(std::move(*h));
}

MemoriesQuery watch_query(MemoriesQuery q) {
    if (!q.order_by) q.order_by = OrderBy::IdAsc;
    return q;
}

using MemoriesEval = ModelWatchEval<MemoriesState, MemoryRef>;

}  // namespace

rt::Task<Result<MemoriesAdapter, CortexAdapterError>> MemoriesAdapter::open(std::shared_ptr<redex::Redex> redex,
                                                                            uint64_t origin_hash, bool persistent) {
    return open_memories(std::move(redex), origin_hash, persistent, MemoriesState{}, 0,
                         StartPosition::from_beginning());
}

rt::Task<Result<MemoriesAdapter, CortexAdapterError>> MemoriesAdapter::open_from_snapshot(
    std::shared_ptr<redex::Redex> redex, uint64_t origin_hash, std::vector<uint8_t> state_bytes,
    std::optional<uint64_t> last_seq, bool persistent) {
    auto restored = restore_model<MemoriesState>(Model::Memories, state_bytes, last_seq, decode_memories_state);
    if (!restored) co_return std::unexpected(std::move(restored.error()));
    auto opening = open_memories(std::move(redex), origin_hash, persistent, std::move(restored->state),
                                 restored->counter, restored->start);
    co_return co_await std::move(opening);
}

Result<MemoriesAdapter, CortexAdapterError> MemoriesAdapter::open_blocking(const std::shared_ptr<redex::Redex>& redex,
                                                                           uint64_t origin_hash, bool persistent) {
    return block_on_open(redex, open(redex, origin_hash, persistent));
}

Result<MemoriesAdapter, CortexAdapterError> MemoriesAdapter::open_from_snapshot_blocking(
    const std::shared_ptr<redex::Redex>& redex, uint64_t origin_hash, std::span<const uint8_t> state_bytes,
    std::optional<uint64_t> last_seq, bool persistent) {
    return block_on_open(
        redex, open_from_snapshot(redex, origin_hash, std::vector<uint8_t>(state_bytes.begin(), state_bytes.end()),
                                  last_seq, persistent));
}

Result<uint64_t, CortexAdapterError> MemoriesAdapter::store(uint64_t id, std::string_view content,
                                                            std::vector<std::string> tags, std::string_view source,
                                                            uint64_t now_ns) const {
    return write_body(event_code(memories::Event{memories::Store{}}), [&](RecordWriter& w) {
        w.put_u64(id);
        w.put_string(content);
        w.put_len(tags.size());
        for (const auto& t : tags) w.put_string(t);
        w.put_string(source);
        w.put_u64(now_ns);
    });
}

Result<uint64_t, CortexAdapterError> MemoriesAdapter::retag(uint64_t id, std::vector<std::string> tags,
                                                            uint64_t now_ns) const {
    return write(memories::Event{memories::Retag{id, std::move(tags), now_ns}});
}

Result<uint64_t, CortexAdapterError> MemoriesAdapter::set_pinned(uint64_t id, uint64_t now_ns, bool pinned) const {
    if (pinned) return write(memories::Event{memories::Pin{id, now_ns}});
    return write(memories::Event{memories::Unpin{id, now_ns}});
}

Result<uint64_t, CortexAdapterError> MemoriesAdapter::pin(uint64_t id, uint64_t now_ns) const {
    return set_pinned(id, now_ns, true);
}

Result<uint64_t, CortexAdapterError> MemoriesAdapter::unpin(uint64_t id, uint64_t now_ns) const {
    return set_pinned(id, now_ns, false);
}

Result<uint64_t, CortexAdapterError> MemoriesAdapter::remove(uint64_t id) const {
    return write(memories::Event{memories::Delete{id}});
}

uint64_t MemoriesAdapter::count() const {
    return adapter_->with_read(
        [](const MemoriesState& s, std::optional<uint64_t>) { return uint64_t(s.memories.size()); });
}

MemoryRef MemoriesAdapter::get(uint64_t id) const {
    return adapter_->with_read([id](const MemoriesState& s, std::optional<uint64_t>) -> MemoryRef {
        if (auto it = s.memories.find(id); it != s.memories.end()) return it->second;
        return nullptr;
    });
}

std::vector<MemoryRef> MemoriesAdapter::list_memories(const MemoriesQuery& query) const {
    return adapter_->with_read([&](const MemoriesState& s, std::optional<uint64_t>) { return evaluate(query, s); });
}

WatchStream<MemoryRef> MemoriesAdapter::watch_memories(MemoriesQuery query) const {
    MemoriesWatcher w = watcher();
    w.query = std::move(query);
    return watch(std::move(w), adapter_->runtime());
}

std::pair<std::vector<MemoryRef>, WatchStream<MemoryRef>> MemoriesAdapter::snapshot_and_watch_memories(
    MemoriesQuery query) const {
    MemoriesWatcher w = watcher();
    w.query = std::move(query);
    return snapshot_and_watch(std::move(w), adapter_->runtime());
}

WatchStream<MemoryRef> MemoriesAdapter::watch(MemoriesWatcher w, const rt::RuntimeHandle& runtime) const {
    return start_watch<MemoryRef>(runtime, std::move(w.changes),
                                  MemoriesEval(adapter_, watch_query(std::move(w.query))));
}

std::pair<std::vector<MemoryRef>, WatchStream<MemoryRef>> MemoriesAdapter::snapshot_and_watch(
    MemoriesWatcher w, const rt::RuntimeHandle& runtime) const {
    MemoriesEval eval(adapter_, watch_query(std::move(w.query)));
    std::vector<MemoryRef> snapshot = eval.initial();
    auto stream = start_watch<MemoryRef>(runtime, std::move(w.changes), std::move(eval), std::optional(snapshot));
    return {std::move(snapshot), std::move(stream)};
}

}  // namespace qel::cortex
