#include "sdk/a2a/records.hpp"

#include <fmt/format.h>

#include "base/json_writer.hpp"

namespace qel::sdk::a2a {

using json_record::TextField;
using json_record::TextReader;
using json_record::TextRecord;

namespace {

constexpr std::string_view kTags[] = {"requested", "accepted", "running", "completed", "failed", "cancelled"};
constexpr std::string_view kStateExpecting = "internally tagged enum TaskState";

constexpr TextField kBriefFields[] = {{"task_id"}, {"prompt"}, {"context_refs", false}, {"tags", false}};
constexpr TextRecord kBriefRecord{"struct TaskBrief", "struct TaskBrief with 4 elements", kBriefFields};
constexpr TextField kAckFields[] = {{"task_id"}, {"accepted"}, {"reason", false}};
constexpr TextRecord kAckRecord{"struct TaskAck", "struct TaskAck with 3 elements", kAckFields};
constexpr TextField kRecordFields[] = {{"brief"}, {"state"}, {"updated_at"}};
constexpr TextRecord kRecordRecord{"struct TaskRecord", "struct TaskRecord with 3 elements", kRecordFields};

void write_brief(json::Writer& w, const TaskBrief& b) {
    w.begin_object();
    w.key("task_id");
    w.string(b.task_id);
    w.key("prompt");
    w.string(b.prompt);
    w.key("context_refs");
    w.begin_array();
    for (const auto& r : b.context_refs) w.string(r);
    w.end_array();
    w.key("tags");
    w.begin_array();
    for (const auto& t : b.tags) w.string(t);
    w.end_array();
    w.end_object();
}

void write_state(json::Writer& w, const TaskState& s) {
    w.begin_object();
    w.key("state");
    w.string(task_state_tag(s.kind));
    if (s.kind == TaskState::Kind::Completed) {
        w.key("result_ref");
        w.string(s.text);
    } else if (s.kind == TaskState::Kind::Failed) {
        w.key("error");
        w.string(s.text);
    }
    w.end_object();
}

// A refusal's message placed after `consumed` bytes instead (a state is judged once it is read whole).
TextError relocate(const TextReader& rd, const TextError& e, std::size_t consumed) {
    return rd.error_at(e.reason(), consumed);
}

std::string unknown_variant(std::string_view tag) {
    std::string out = fmt::format("unknown variant `{}`, expected one of ", tag);
    for (std::size_t i = 0; i < std::size(kTags); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", kTags[i]);
    }
    return out;
}

// The tag value at the reader's position: a string naming one of the six variants.
Result<TaskState::Kind, TextError> read_tag(TextReader& rd) {
    auto mark = rd.mark();
    auto s = rd.read_string();
    if (!s) {
        rd.reset(mark);
        return std::unexpected(rd.wrong_type("variant identifier"));
    }
    for (std::size_t i = 0; i < std::size(kTags); ++i)
        if (*s == kTags[i]) return static_cast<TaskState::Kind>(i);
    return std::unexpected(rd.error_here(unknown_variant(*s)));
}

std::string_view field_of(TaskState::Kind k) {
    return k == TaskState::Kind::Completed ? "result_ref" : k == TaskState::Kind::Failed ? "error" : "";
}

}  // namespace

std::string_view task_state_tag(TaskState::Kind k) noexcept { return kTags[static_cast<std::size_t>(k)]; }

std::string to_json(const TaskBrief& b) {
    json::Writer w;
    write_brief(w, b);
    return w.take();
}

std::string to_json(const TaskAck& a) {
    json::Writer w;
    w.begin_object();
    w.key("task_id");
    w.string(a.task_id);
    w.key("accepted");
    w.boolean(a.accepted);
    if (a.reason) {
        w.key("reason");
        w.string(*a.reason);
    }
    w.end_object();
    return w.take();
}

std::string to_json(const TaskState& s) {
    json::Writer w;
    write_state(w, s);
    return w.take();
}

std::string to_json(const TaskRecord& r) {
    json::Writer w;
    w.begin_object();
    w.key("brief");
    write_brief(w, r.brief);
    w.key("state");
    write_state(w, r.state);
    w.key("updated_at");
    w.u64(r.updated_at);
    w.end_object();
    return w.take();
}

Result<TaskBrief, TextError> read_brief(TextReader& rd) {
    TaskBrief b;
    auto r = json_record::read_record(rd, kBriefRecord, [&](std::size_t i) -> Result<void, TextError> {
        if (i < 2) {
            auto s = rd.read_string();
            if (!s) return std::unexpected(s.error());
            (i == 0 ? b.task_id : b.prompt) = std::move(*s);
            return {};
        }
        auto l = rd.read_strings();
        if (!l) return std::unexpected(l.error());
        (i == 2 ? b.context_refs : b.tags) = std::move(*l);
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return b;
}

Result<TaskAck, TextError> read_ack(TextReader& rd) {
    TaskAck a;
    auto r = json_record::read_record(rd, kAckRecord, [&](std::size_t i) -> Result<void, TextError> {
        if (i == 0) {
            auto s = rd.read_string();
            if (!s) return std::unexpected(s.error());
            a.task_id = std::move(*s);
            return {};
        }
        if (i == 1) {
            auto v = rd.read_bool();
            if (!v) return std::unexpected(v.error());
            a.accepted = *v;
            return {};
        }
        auto null = rd.take_null();
        if (!null) return std::unexpected(null.error());
        if (*null) return {};
        auto s = rd.read_string();
        if (!s) return std::unexpected(s.error());
        a.reason = std::move(*s);
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return a;
}

Result<TaskState, TextError> read_state(TextReader& rd) {
    const auto start = rd.mark();
    auto form = rd.begin_record(kStateExpecting);
    if (!form) return std::unexpected(form.error());
    TaskState out;
    if (*form == TextReader::Form::Array) {
        auto more = rd.next_element();
        if (!more) return std::unexpected(more.error());
        if (!*more) return std::unexpected(rd.error_here("missing field `state`"));
        auto kind = read_tag(rd);
        if (!kind) return std::unexpected(kind.error());
        out.kind = *kind;
        // The variant's own elements are judged once the list is read whole.
        std::optional<TextError> fault;
        std::size_t extra = 0;
        bool have_text = false;
        for (;;) {
            auto next = rd.next_element();
            if (!next) return std::unexpected(next.error());
            if (!*next) break;
            if (!field_of(out.kind).empty() && !have_text) {
                auto s = rd.read_string();
                if (!s) return std::unexpected(s.error());
                out.text = std::move(*s);
                have_text = true;
            } else {
                if (auto sk = rd.skip(); !sk) return std::unexpected(sk.error());
                ++extra;
            }
        }
        if (field_of(out.kind).empty()) return out;  // unit variants ignore what follows
        const std::string what = fmt::format("struct variant TaskState::{} with 1 element",
                                             out.kind == TaskState::Kind::Completed ? "Completed" : "Failed");
        if (!have_text) return std::unexpected(rd.error_here(fmt::format("invalid length 0, expected {}", what)));
        if (extra > 0)
            return std::unexpected(
                rd.error_here(fmt::format("invalid length {}, expected 1 element in sequence", extra + 1)));
        return out;
    }

    // Object form: the tag first (a key twice refused where it stands), then the variant's field.
    std::optional<TaskState::Kind> kind;
    for (;;) {
        auto key = rd.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        if (**key == "state") {
            if (kind) return std::unexpected(rd.duplicate_error("state"));
            auto k = read_tag(rd);
            if (!k) return std::unexpected(k.error());
            kind = *k;
        } else if (auto sk = rd.skip(); !sk) {
            return std::unexpected(sk.error());
        }
    }
    const auto end = rd.mark();
    const std::size_t end_pos = rd.pos();
    if (!kind) return std::unexpected(rd.error_here("missing field `state`"));
    out.kind = *kind;
    const std::string_view field = field_of(out.kind);
    if (field.empty()) return out;
    rd.reset(start);
    (void)rd.begin_record(kStateExpecting);
    bool seen = false;
    for (;;) {
        auto key = rd.next_key();
        if (!key || !*key) break;
        if (**key != field) {
            (void)rd.skip();
            continue;
        }
        if (seen) {
            rd.reset(end);
            return std::unexpected(rd.error_at(fmt::format("duplicate field `{}`", field), end_pos));
        }
        seen = true;
        auto s = rd.read_string();
        if (!s) {
            TextError e = relocate(rd, s.error(), end_pos);
            rd.reset(end);
            return std::unexpected(std::move(e));
        }
        out.text = std::move(*s);
    }
    rd.reset(end);
    if (!seen) return std::unexpected(rd.error_here(fmt::format("missing field `{}`", field)));
    return out;
}

Result<TaskRecord, TextError> read_record(TextReader& rd) {
    TaskRecord rec;
    auto r = json_record::read_record(rd, kRecordRecord, [&](std::size_t i) -> Result<void, TextError> {
        if (i == 0) {
            auto b = read_brief(rd);
            if (!b) return std::unexpected(b.error());
            rec.brief = std::move(*b);
            return {};
        }
        if (i == 1) {
            auto s = read_state(rd);
            if (!s) return std::unexpected(s.error());
            rec.state = std::move(*s);
            return {};
        }
        auto u = rd.read_unsigned("u64", UINT64_MAX);
        if (!u) return std::unexpected(u.error());
        rec.updated_at = *u;
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return rec;
}

namespace {
template <class T, class Read>
Result<T, TextError> whole(std::string_view text, Read&& read) {
    // Ill-formed UTF-8 is refused where it stands: an id read lossily would name another task than
    // the one submitted, and a brief could not be handed on to the executor as text.
    TextReader rd(text, json_record::kRecordMaxDepth, json::Utf8Check::AtByte);
    auto v = read(rd);
    if (!v) return v;
    if (auto f = rd.finish(); !f) return std::unexpected(f.error());
    return v;
}
}  // namespace

Result<TaskBrief, TextError> parse_brief(std::string_view text) { return whole<TaskBrief>(text, read_brief); }
Result<TaskAck, TextError> parse_ack(std::string_view text) { return whole<TaskAck>(text, read_ack); }
Result<TaskState, TextError> parse_state(std::string_view text) { return whole<TaskState>(text, read_state); }
Result<TaskRecord, TextError> parse_record(std::string_view text) { return whole<TaskRecord>(text, read_record); }

Result<std::optional<TaskRecord>, TextError> parse_status_reply(std::string_view text) {
    return whole<std::optional<TaskRecord>>(text, [](TextReader& rd) -> Result<std::optional<TaskRecord>, TextError> {
        auto null = rd.take_null();
        if (!null) return std::unexpected(null.error());
        if (*null) return std::optional<TaskRecord>();
        auto r = read_record(rd);
        if (!r) return std::unexpected(r.error());
        return std::optional<TaskRecord>(std::move(*r));
    });
}

}  // namespace qel::sdk::a2a
