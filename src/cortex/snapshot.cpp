#include "cortex/snapshot.hpp"

#include <fmt/format.h>

namespace qel::cortex {

namespace {

using redex::RedexError;

// A state decode failure: the codec's message, or a message of our own (status codes).
struct StateError {
    std::string message;
};

template <class T>
Result<T, StateError> field(Result<T, RecordError> v, unsigned width = 10) {
    if (!v) return std::unexpected(StateError{codec_message(v.error(), width)});
    return std::move(*v);
}

#define QEL_SNAP_FIELD(var, expr) \
    auto var = (expr);            \
    if (!var) return std::unexpected(std::move(var.error()))

Result<std::vector<std::string>, StateError> get_strings(RecordReader& r) {
    return field(r.get_list([](RecordReader& rr) { return rr.get_string(); }));
}

Result<TasksState, StateError> tasks_state(RecordReader& r) {
    TasksState s;
    QEL_SNAP_FIELD(n, field(r.get_len()));
    for (uint64_t i = 0; i < *n; ++i) {
        QEL_SNAP_FIELD(key, field(r.get_u64()));
        QEL_SNAP_FIELD(id, field(r.get_u64()));
        QEL_SNAP_FIELD(title, field(r.get_string()));
        QEL_SNAP_FIELD(status, field(r.get_u8()));
        if (*status > 1) return std::unexpected(StateError{fmt::format("invalid value: task status {}", *status)});
        QEL_SNAP_FIELD(created, field(r.get_u64()));
        QEL_SNAP_FIELD(updated, field(r.get_u64()));
        s.tasks.insert_or_assign(*key,
                                 Task{*id, std::move(*title), static_cast<TaskStatus>(*status), *created, *updated});
    }
    return s;
}

Result<MemoriesState, StateError> memories_state(RecordReader& r) {
    MemoriesState s;
    QEL_SNAP_FIELD(n, field(r.get_len()));
    for (uint64_t i = 0; i < *n; ++i) {
        QEL_SNAP_FIELD(key, field(r.get_u64()));
        QEL_SNAP_FIELD(id, field(r.get_u64()));
        QEL_SNAP_FIELD(content, field(r.get_string()));
        QEL_SNAP_FIELD(tags, get_strings(r));
        QEL_SNAP_FIELD(source, field(r.get_string()));
        QEL_SNAP_FIELD(created, field(r.get_u64()));
        QEL_SNAP_FIELD(updated, field(r.get_u64()));
        QEL_SNAP_FIELD(pinned, field(r.get_bool()));
        s.memories.insert_or_assign(
            *key, std::make_shared<const Memory>(Memory{*id, std::move(*content), std::move(*tags), std::move(*source),
                                                        *created, *updated, *pinned}));
    }
    return s;
}

Result<WorkflowState, StateError> workflow_state(RecordReader& r) {
    WorkflowState s;
    QEL_SNAP_FIELD(nr, field(r.get_len()));
    for (uint64_t i = 0; i < *nr; ++i) {
        QEL_SNAP_FIELD(id, field(r.get_u64()));
        QEL_SNAP_FIELD(step, field(r.get_u32(), 5));
        QEL_SNAP_FIELD(status, field(r.get_u32(), 5));
        if (*status >= 6) return std::unexpected(StateError{fmt::format("invalid value: workflow status {}", *status)});
        QEL_SNAP_FIELD(attempts, field(r.get_u32(), 5));
        s.records.insert_or_assign(*id, WorkflowTaskState{*step, static_cast<WorkflowStatus>(*status), *attempts});
    }
    QEL_SNAP_FIELD(nc, field(r.get_len()));
    for (uint64_t i = 0; i < *nc; ++i) {
        QEL_SNAP_FIELD(id, field(r.get_u64()));
        s.cancel_requested.insert(*id);
    }
    QEL_SNAP_FIELD(nk, field(r.get_len()));
    for (uint64_t i = 0; i < *nk; ++i) {
        QEL_SNAP_FIELD(parent, field(r.get_u64()));
        QEL_SNAP_FIELD(list, field(r.get_list([](RecordReader& rr) { return rr.get_u64(); })));
        s.children.insert_or_assign(*parent, std::move(*list));
    }
    QEL_SNAP_FIELD(np, field(r.get_len()));
    for (uint64_t i = 0; i < *np; ++i) {
        QEL_SNAP_FIELD(child, field(r.get_u64()));
        QEL_SNAP_FIELD(parent, field(r.get_u64()));
        s.parent_of.insert_or_assign(*child, *parent);
    }
    return s;
}

#undef QEL_SNAP_FIELD

template <class State, class F>
Result<State, RedexError> decode_state(std::span<const uint8_t> bytes, F f) {
    RecordReader r(bytes);
    auto s = f(r);
    if (!s) return std::unexpected(RedexError::encode("deserialize snapshot: " + s.error().message));
    // A state is read whole: bytes after it mean the snapshot is not what it claims to be.
    if (!r.at_end())
        return std::unexpected(
            RedexError::encode(fmt::format("deserialize snapshot: {} bytes after the state", r.remaining())));
    return std::move(*s);
}

}  // namespace

std::vector<uint8_t> wrap_snapshot(uint64_t event_seq, std::span<const uint8_t> state) {
    RecordWriter w;
    w.reserve(state.size() + 20);
    w.put_u64(event_seq);
    w.put_bytes(state);
    return w.take();
}

Result<SnapshotEnvelope, RedexError> unwrap_snapshot(Model m, std::span<const uint8_t> bytes) {
    RecordReader r(bytes);
    auto fail = [&](RecordError e) {
        return std::unexpected(
            RedexError::encode(fmt::format("{} snapshot unwrap: {}", model_word(m), codec_message(e))));
    };
    auto seq = r.get_u64();
    if (!seq) return fail(seq.error());
    auto state = r.get_bytes();
    if (!state) return fail(state.error());
    if (!r.at_end()) {
        return std::unexpected(RedexError::encode(
            fmt::format("{} snapshot unwrap: {} bytes after the state", model_word(m), r.remaining())));
    }
    return SnapshotEnvelope{*seq, std::move(*state)};
}

std::vector<uint8_t> encode_state(const TasksState& s) {
    RecordWriter w;
    w.put_len(s.tasks.size());
    for (const auto& [key, t] : s.tasks) {
        w.put_u64(key);
        w.put_u64(t.id);
        w.put_string(t.title);
        w.put_u8(static_cast<uint8_t>(t.status));
        w.put_u64(t.created_ns);
        w.put_u64(t.updated_ns);
    }
    return w.take();
}

std::vector<uint8_t> encode_state(const MemoriesState& s) {
    RecordWriter w;
    w.put_len(s.memories.size());
    for (const auto& [key, m] : s.memories) {
        w.put_u64(key);
        w.put_u64(m->id);
        w.put_string(m->content);
        w.put_len(m->tags.size());
        for (const auto& t : m->tags) w.put_string(t);
        w.put_string(m->source);
        w.put_u64(m->created_ns);
        w.put_u64(m->updated_ns);
        w.put_bool(m->pinned);
    }
    return w.take();
}

std::vector<uint8_t> encode_state(const WorkflowState& s) {
    RecordWriter w;
    w.put_len(s.records.size());
    for (const auto& [id, r] : s.records) {
        w.put_u64(id);
        w.put_u32(r.step);
        w.put_u32(static_cast<uint32_t>(r.status));
        w.put_u32(r.attempts);
    }
    w.put_len(s.cancel_requested.size());
    for (uint64_t id : s.cancel_requested) w.put_u64(id);
    w.put_len(s.children.size());
    for (const auto& [parent, list] : s.children) {
        w.put_u64(parent);
        w.put_len(list.size());
        for (uint64_t c : list) w.put_u64(c);
    }
    w.put_len(s.parent_of.size());
    for (const auto& [child, parent] : s.parent_of) {
        w.put_u64(child);
        w.put_u64(parent);
    }
    return w.take();
}

Result<TasksState, RedexError> decode_tasks_state(std::span<const uint8_t> bytes) {
    return decode_state<TasksState>(bytes, tasks_state);
}
Result<MemoriesState, RedexError> decode_memories_state(std::span<const uint8_t> bytes) {
    return decode_state<MemoriesState>(bytes, memories_state);
}
Result<WorkflowState, RedexError> decode_workflow_state(std::span<const uint8_t> bytes) {
    return decode_state<WorkflowState>(bytes, workflow_state);
}

}  // namespace qel::cortex
