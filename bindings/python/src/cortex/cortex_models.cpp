// The Cortex model faces' shared conversions and checks (model_faces.hpp): texts, records, filters,
// the flag and write results, and the read-your-writes arguments and errors.

#include <fmt/format.h>

#include "cortex/model_faces.hpp"

namespace qel::py::cortex_faces {

[[noreturn]] void cortex_error(const std::string& text) { raise_exception("CortexError", text); }

// One code point of UTF-8 text (the text comes from Python, so it is well formed).
char32_t next_code_point(std::string_view s, size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    int extra = b < 0x80 ? 0 : b < 0xe0 ? 1 : b < 0xf0 ? 2 : 3;
    char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1f) : extra == 2 ? (b & 0x0f) : (b & 0x07);
    ++i;
    for (; extra > 0 && i < s.size(); --extra, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
    return cp;
}

std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const size_t start = i;
        const char32_t cp = next_code_point(s, i);
        switch (cp) {
            case U'\\': out += "\\\\"; continue;
            case U'"': out += "\\\""; continue;
            case U'\t': out += "\\t"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\0': out += "\\0"; continue;
            default: break;
        }
        if (Py_UNICODE_ISPRINTABLE(static_cast<Py_UCS4>(cp)))
            out.append(s.substr(start, i - start));
        else
            out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
    }
    out += '"';
    return out;
}

const char* status_text(TaskStatus s) { return s == TaskStatus::Completed ? "completed" : "pending"; }

pyb::list tasks_to_python(const std::vector<cortex::Task>& tasks) {
    pyb::list out;
    for (const cortex::Task& t : tasks)
        out.append(pyb::cast(TaskObject{t.id, t.title.str(), status_text(t.status), t.created_ns, t.updated_ns}));
    return out;
}

pyb::list memories_to_python(const std::vector<MemoryRef>& batch) {
    pyb::list out;
    for (const MemoryRef& m : batch)
        out.append(
            pyb::cast(MemoryObject{m->id, m->content, m->tags, m->source, m->created_ns, m->updated_ns, m->pinned}));
    return out;
}

TaskStatus parse_task_status(const std::string& text) {
    const std::string lower = cortex::unicode_lower(text);
    if (lower == "pending") return TaskStatus::Pending;
    if (lower == "completed") return TaskStatus::Completed;
    throw pyb::value_error("invalid status " + debug_quoted(lower) + " (expected 'pending' or 'completed')");
}

OrderBy parse_order(const std::string& text, bool tasks) {
    const std::string lower = cortex::unicode_lower(text);
    if (auto o = cortex::parse_order_by(lower)) return *o;
    if (tasks)
        throw pyb::value_error("invalid order_by " + debug_quoted(lower) +
                               " (expected one of id_asc|id_desc|created_asc|created_desc|updated_asc|updated_desc)");
    throw pyb::value_error("invalid order_by " + debug_quoted(lower));
}

const std::vector<const char*> kTaskFilterNames{
    "status",           "title_contains",    "created_after_ns", "created_before_ns",
    "updated_after_ns", "updated_before_ns", "order_by",         "limit"};
const std::vector<const char*> kMemoryFilterNames{"source",
                                                  "content_contains",
                                                  "tag",
                                                  "any_tag",
                                                  "all_tags",
                                                  "pinned",
                                                  "created_after_ns",
                                                  "created_before_ns",
                                                  "updated_after_ns",
                                                  "updated_before_ns",
                                                  "order_by",
                                                  "limit"};

std::optional<std::string> opt_text(const Args& a, size_t i, const char* name) {
    return opt_arg<std::string>(name, a[i], [](const pyb::object& v) { return to_str(v); });
}
std::optional<uint64_t> opt_u64(const Args& a, size_t i, const char* name) {
    return opt_arg<uint64_t>(name, a[i], [](const pyb::object& v) { return to_u64(v); });
}
std::optional<uint64_t> opt_limit(const Args& a, size_t i) {
    return opt_arg<uint64_t>("limit", a[i], [](const pyb::object& v) { return uint64_t{to_u32(v)}; });
}

cortex::TasksQuery task_query(const ArgSpec& spec, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args_kwonly(spec, 0, a, k);
    auto status = opt_text(args, 0, "status");
    auto title = opt_text(args, 1, "title_contains");
    cortex::TasksQuery q;
    q.created_after_ns = opt_u64(args, 2, "created_after_ns");
    q.created_before_ns = opt_u64(args, 3, "created_before_ns");
    q.updated_after_ns = opt_u64(args, 4, "updated_after_ns");
    q.updated_before_ns = opt_u64(args, 5, "updated_before_ns");
    auto order = opt_text(args, 6, "order_by");
    q.limit = opt_limit(args, 7);
    if (status) q.status = parse_task_status(*status);
    if (title) q.title_contains = cortex::TextNeedle(*title);
    if (order) q.order_by = parse_order(*order, true);
    return q;
}

cortex::MemoriesQuery memory_query(const ArgSpec& spec, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args_kwonly(spec, 0, a, k);
    cortex::MemoriesQuery q;
    q.source = opt_text(args, 0, "source");
    auto content = opt_text(args, 1, "content_contains");
    q.tag = opt_text(args, 2, "tag");
    auto tags = [](const pyb::object& v) { return to_str_list(v); };
    if (auto any = opt_arg<std::vector<std::string>>("any_tag", args[3], tags)) q.any_tag = std::move(*any);
    if (auto all = opt_arg<std::vector<std::string>>("all_tags", args[4], tags)) q.all_tags = std::move(*all);
    q.pinned = opt_arg<bool>("pinned", args[5], [](const pyb::object& v) { return to_bool(v); });
    q.created_after_ns = opt_u64(args, 6, "created_after_ns");
    q.created_before_ns = opt_u64(args, 7, "created_before_ns");
    q.updated_after_ns = opt_u64(args, 8, "updated_after_ns");
    q.updated_before_ns = opt_u64(args, 9, "updated_before_ns");
    auto order = opt_text(args, 10, "order_by");
    q.limit = opt_limit(args, 11);
    if (content) q.content_contains = cortex::TextNeedle(*content);
    if (order) q.order_by = parse_order(*order, false);
    return q;
}

std::string task_filter_signature(const char* name) {
    return fmt::format(
        "{}(self, /, *, status=None, title_contains=None, created_after_ns=None, "
        "created_before_ns=None, updated_after_ns=None, updated_before_ns=None, order_by=None, "
        "limit=None)\n--\n\n",
        name);
}

std::string memory_filter_signature(const char* name) {
    return fmt::format(
        "{}(self, /, *, source=None, content_contains=None, tag=None, any_tag=None, all_tags=None, "
        "pinned=None, created_after_ns=None, created_before_ns=None, updated_after_ns=None, "
        "updated_before_ns=None, order_by=None, limit=None)\n--\n\n",
        name);
}

bool flag_arg(const Args& args, size_t i, const pyb::args& a, const pyb::kwargs& k, const char* name) {
    if (!given(a, k, i, name)) return false;
    return convert_arg(name, [&] { return to_bool(args[i]); });
}

uint64_t written(Result<uint64_t, cortex::CortexAdapterError> r, const char* op) {
    if (!r) cortex_error(std::string(op) + " failed: " + r.error().to_string());
    return *r;
}

std::string folded_through_text(const std::optional<uint64_t>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}

void raise_seq_wait(const cortex::SeqWait& w) {
    if (!w.reached)
        cortex_error("wait_for_seq: fold task stopped; folded_through=" + folded_through_text(w.folded_through));
}

void raise_token_wait(const Result<void, cortex::TokenWaitError>& r) {
    if (!r) cortex_error("wait_for_token: " + r.error().to_string());
}

cortex::WriteToken token_arg(const pyb::object& v) {
    pyb::module_ mod = pyb::module_::import("qel._qel");
    if (!pyb::hasattr(mod, "WriteToken") || !pyb::isinstance(v, mod.attr("WriteToken")))
        convert_arg("token", [&] { raise_downcast(v, "WriteToken"); });
    return cortex::WriteToken{to_u64(v.attr("origin_hash")), to_u64(v.attr("seq"))};
}

TokenArgs token_args(const char* display, const pyb::args& a, const pyb::kwargs& k) {
    const ArgSpec spec{display, {"token", "deadline_ms"}, 1};
    Args args = match_args(spec, a, k);
    TokenArgs t;
    t.token = token_arg(args[0]);
    // Omitted keeps the models' default; None is refused like any other non-integer.
    if (given(a, k, 1, "deadline_ms")) t.deadline_ms = convert_arg("deadline_ms", [&] { return to_u64(args[1]); });
    return t;
}

uint64_t seq_arg(const char* display, const pyb::args& a, const pyb::kwargs& k) {
    const ArgSpec spec{display, {"seq"}, 1};
    Args args = match_args(spec, a, k);
    return convert_arg("seq", [&] { return to_u64(args[0]); });
}

pyb::object batch_to_python(const Batch<cortex::Task>& b) { return tasks_to_python(b); }
pyb::object batch_to_python(const Batch<MemoryRef>& b) { return memories_to_python(b); }

rt::Task<Result<void, cortex::TokenWaitError>> decided(Result<void, cortex::TokenWaitError> r) { co_return r; }

}  // namespace qel::py::cortex_faces
