#include "cortex/events.hpp"

#include <cstring>
#include <type_traits>

#include <fmt/format.h>

namespace qel::cortex {

namespace {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

using redex::RedexError;

bool ascii_only(std::string_view s) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080ull) return false;
    }
    for (; i < s.size(); ++i) {
        if (static_cast<unsigned char>(s[i]) & 0x80) return false;
    }
    return true;
}

// Reads body fields, turning codec failures into RedEX decode errors with the codec's message.
class BodyReader {
public:
    explicit BodyReader(std::span<const uint8_t> body) noexcept : r_(body) {}

    Result<uint64_t, RedexError> u64() { return map(r_.get_u64(), 10); }
    Result<uint32_t, RedexError> u32() { return map(r_.get_u32(), 5); }
    Result<std::string, RedexError> string() { return map(r_.get_string(), 10); }
    // Titles are mostly ASCII: eight bytes at a time decide that, and only other text is walked by
    // code point.
    Result<std::string_view, RedexError> string_view() {
        auto bytes = r_.get_bytes_view();
        if (!bytes) return std::unexpected(RedexError::decode(codec_message(bytes.error(), 10)));
        const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        if (!ascii_only(text) && !utf8_valid(text))
            return std::unexpected(RedexError::decode(codec_message(RecordError{RecordError::Kind::BadUtf8}, 10)));
        return text;
    }
    Result<std::vector<std::string>, RedexError> strings() {
        return map(r_.get_list([](RecordReader& r) { return r.get_string(); }), 10);
    }
    Result<WorkflowStatus, RedexError> status() {
        auto v = u32();
        if (!v) return std::unexpected(v.error());
        if (*v >= 6) return std::unexpected(RedexError::decode(fmt::format("invalid value: workflow status {}", *v)));
        return static_cast<WorkflowStatus>(*v);
    }

private:
    template <class T>
    static Result<T, RedexError> map(Result<T, RecordError> v, unsigned width) {
        if (!v) return std::unexpected(RedexError::decode(codec_message(v.error(), width)));
        return std::move(*v);
    }
    RecordReader r_;
};

// Shorthand for the field-by-field decodes below (`var` names the declared result, so it cannot be
// parenthesised).
// NOLINTBEGIN(bugprone-macro-parentheses)
#define QEL_CORTEX_FIELD(var, expr) \
    auto var = (expr);              \
    if (!var) return std::unexpected(std::move(var.error()))
// NOLINTEND(bugprone-macro-parentheses)

void put_strings(RecordWriter& w, const std::vector<std::string>& v) {
    w.put_len(v.size());
    for (const auto& s : v) w.put_string(s);
}

template <class Event>
std::vector<uint8_t> build(const Event& e, uint64_t origin, uint64_t seq, size_t reserve) {
    RecordBuilder b(event_code(e), origin, seq, reserve);
    encode_body(b.writer(), e);
    return b.finish();
}

template <class Event, class Decode>
Result<std::optional<Event>, RedexError> read_record(Model m, uint64_t redex_seq, std::span<const uint8_t> payload,
                                                     Decode decode, Checksum checksum = Checksum::Verify) {
    auto checked = check_record(m, redex_seq, payload, checksum);
    if (!checked) return std::unexpected(std::move(checked.error()));
    if (!*checked) return std::optional<Event>{};
    auto ev = decode((*checked)->dispatch, (*checked)->body);
    if (!ev) return std::unexpected(std::move(ev.error()));
    return std::optional<Event>{std::move(*ev)};
}

RedexError unknown_code(Model m, uint8_t code) {
    return RedexError::decode(fmt::format("invalid value: {} event code {}", model_word(m), code));
}

}  // namespace

uint8_t event_code(const tasks::Event& e) noexcept { return static_cast<uint8_t>(e.index() + 1); }
uint8_t event_code(const memories::Event& e) noexcept { return static_cast<uint8_t>(e.index() + 16); }
uint8_t event_code(const workflow::Event& e) noexcept { return static_cast<uint8_t>(e.index() + 1); }

void encode_body(RecordWriter& w, const tasks::Event& e) {
    std::visit(
        Overload{
            [&](const tasks::Create& c) {
        w.put_u64(c.id);
        w.put_string(c.title);
        w.put_u64(c.now_ns);
            },
            [&](const tasks::Rename& c) {
        w.put_u64(c.id);
        w.put_string(c.title);
        w.put_u64(c.now_ns);
        },
        [&](const tasks::Complete& c) {
        w.put_u64(c.id);
        w.put_u64(c.now_ns);
        },
        [&](const tasks::Delete& c) { w.put_u64(c.id); },
        }, e);
}

void encode_body(RecordWriter& w, const memories::Event& e) {
    std::visit(
        Overload{
            [&](const memories::Store& c) {
        w.put_u64(c.id);
        w.put_string(c.content);
        put_strings(w, c.tags);
        w.put_string(c.source);
        w.put_u64(c.now_ns);
            },
            [&](const memories::Retag& c) {
        w.put_u64(c.id);
        put_strings(w, c.tags);
        w.put_u64(c.now_ns);
        },
        [&](const memories::Pin& c) {
        w.put_u64(c.id);
        w.put_u64(c.now_ns);
        },
        [&](const memories::Unpin& c) {
        w.put_u64(c.id);
        w.put_u64(c.now_ns);
    },
        [&](const memories::Delete& c) { w.put_u64(c.id); },
        }, e);
}

void encode_body(RecordWriter& w, const workflow::Event& e) {
    std::visit(Overload{
                   [&](const workflow::Transition& c) {
        w.put_u64(c.id);
        w.put_u32(static_cast<uint32_t>(c.status));
                   },
                   [&](const workflow::Link& c) {
        w.put_u64(c.parent);
        w.put_u64(c.child);
    },
               // Submit, Advance, Retry, Delete, RequestCancel: the id alone.
               [&](const auto& c) { w.put_u64(c.id); },
    },
        e);
}

std::vector<uint8_t> encode_record(const tasks::Event& e, uint64_t origin, uint64_t seq) {
    return build(e, origin, seq, kRecordReserve);
}
std::vector<uint8_t> encode_record(const memories::Event& e, uint64_t origin, uint64_t seq) {
    return build(e, origin, seq, kRecordReserve);
}
std::vector<uint8_t> encode_record(const workflow::Event& e, uint64_t origin, uint64_t seq) {
    return build(e, origin, seq, kWorkflowRecordReserve);
}

Result<tasks::EventView, RedexError> decode_tasks_view(uint8_t code, std::span<const uint8_t> body) {
    BodyReader r(body);
    QEL_CORTEX_FIELD(id, r.u64());
    switch (code) {
        case 1:
        case 2: {
            QEL_CORTEX_FIELD(title, r.string_view());
            QEL_CORTEX_FIELD(now, r.u64());
            return tasks::EventView{code, *id, *title, *now};
        }
        case 3: {
            QEL_CORTEX_FIELD(now, r.u64());
            return tasks::EventView{code, *id, {}, *now};
        }
        case 4: return tasks::EventView{code, *id, {}, 0};
        default: return std::unexpected(unknown_code(Model::Tasks, code));
    }
}

Result<tasks::Event, RedexError> decode_tasks_body(uint8_t code, std::span<const uint8_t> body) {
    auto v = decode_tasks_view(code, body);
    if (!v) return std::unexpected(std::move(v.error()));
    switch (v->code) {
        case 1: return tasks::Create{v->id, std::string(v->title), v->now_ns};
        case 2: return tasks::Rename{v->id, std::string(v->title), v->now_ns};
        case 3: return tasks::Complete{v->id, v->now_ns};
        default: return tasks::Delete{v->id};
    }
}

Result<memories::Event, RedexError> decode_memories_body(uint8_t code, std::span<const uint8_t> body) {
    BodyReader r(body);
    QEL_CORTEX_FIELD(id, r.u64());
    switch (code) {
        case 16: {
            QEL_CORTEX_FIELD(content, r.string());
            QEL_CORTEX_FIELD(tags, r.strings());
            QEL_CORTEX_FIELD(source, r.string());
            QEL_CORTEX_FIELD(now, r.u64());
            return memories::Store{*id, std::move(*content), std::move(*tags), std::move(*source), *now};
        }
        case 17: {
            QEL_CORTEX_FIELD(tags, r.strings());
            QEL_CORTEX_FIELD(now, r.u64());
            return memories::Retag{*id, std::move(*tags), *now};
        }
        case 18:
        case 19: {
            QEL_CORTEX_FIELD(now, r.u64());
            if (code == 18) return memories::Pin{*id, *now};
            return memories::Unpin{*id, *now};
        }
        case 20: return memories::Delete{*id};
        default: return std::unexpected(unknown_code(Model::Memories, code));
    }
}

Result<workflow::Event, RedexError> decode_workflow_body(uint8_t code, std::span<const uint8_t> body) {
    BodyReader r(body);
    QEL_CORTEX_FIELD(id, r.u64());
    switch (code) {
        case 1: return workflow::Submit{*id};
        case 2: {
            QEL_CORTEX_FIELD(status, r.status());
            return workflow::Transition{*id, *status};
        }
        case 3: return workflow::Advance{*id};
        case 4: return workflow::Retry{*id};
        case 5: return workflow::Delete{*id};
        case 6: return workflow::RequestCancel{*id};
        case 7: {
            QEL_CORTEX_FIELD(child, r.u64());
            return workflow::Link{*id, *child};
        }
        default: return std::unexpected(unknown_code(Model::Workflow, code));
    }
}

Result<std::optional<tasks::Event>, RedexError> read_tasks_record(uint64_t redex_seq,
                                                                  std::span<const uint8_t> payload) {
    return read_record<tasks::Event>(Model::Tasks, redex_seq, payload, decode_tasks_body);
}
Result<std::optional<tasks::EventView>, RedexError> read_tasks_record_view(uint64_t redex_seq,
                                                                           std::span<const uint8_t> payload,
                                                                           Checksum checksum) {
    return read_record<tasks::EventView>(Model::Tasks, redex_seq, payload, decode_tasks_view, checksum);
}
Result<std::optional<memories::Event>, RedexError> read_memories_record(uint64_t redex_seq,
                                                                        std::span<const uint8_t> payload,
                                                                        Checksum checksum) {
    return read_record<memories::Event>(Model::Memories, redex_seq, payload, decode_memories_body, checksum);
}
Result<std::optional<workflow::Event>, RedexError> read_workflow_record(uint64_t redex_seq,
                                                                        std::span<const uint8_t> payload,
                                                                        Checksum checksum) {
    return read_record<workflow::Event>(Model::Workflow, redex_seq, payload, decode_workflow_body, checksum);
}

#undef QEL_CORTEX_FIELD

}  // namespace qel::cortex
