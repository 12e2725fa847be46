#include "ffi/cortex/records.hpp"

#include <optional>
#include <utility>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/record_codec.hpp"
#include "cortex/config_reader.hpp"

namespace qel::ffi::cortex {

namespace {

using json_record::Field;
using json_record::Kind;
using qel::cortex::OrderBy;

constexpr Field kStoreFields[] = {
    {"id", Kind::Unsigned, true},
    {"content", Kind::String, true},
    {"tags", Kind::Array, true, false, UINT64_MAX, Kind::String},
    {"source", Kind::String, true},
    {"now_ns", Kind::Unsigned, true},
};
constexpr json_record::RecordSpec kStoreSpec{"MemoryStoreInput", kStoreFields, 5};

constexpr Field kRetagFields[] = {
    {"id", Kind::Unsigned, true},
    {"tags", Kind::Array, true, false, UINT64_MAX, Kind::String},
    {"now_ns", Kind::Unsigned, true},
};
constexpr json_record::RecordSpec kRetagSpec{"MemoryRetagInput", kRetagFields, 3};

constexpr Field kTasksFilterFields[] = {
    {"status", Kind::String},
    {"title_contains", Kind::String},
    {"created_after_ns", Kind::Unsigned},
    {"created_before_ns", Kind::Unsigned},
    {"updated_after_ns", Kind::Unsigned},
    {"updated_before_ns", Kind::Unsigned},
    {"order_by", Kind::String},
    {"limit", Kind::Unsigned, false, false, UINT32_MAX},
};
constexpr json_record::RecordSpec kTasksFilterSpec{"TasksFilterJson", kTasksFilterFields, 0};

constexpr Field kMemoriesFilterFields[] = {
    {"source", Kind::String},
    {"content_contains", Kind::String},
    {"tag", Kind::String},
    {"any_tag", Kind::Array, false, false, UINT64_MAX, Kind::String},
    {"all_tags", Kind::Array, false, false, UINT64_MAX, Kind::String},
    {"pinned", Kind::Bool},
    {"created_after_ns", Kind::Unsigned},
    {"created_before_ns", Kind::Unsigned},
    {"updated_after_ns", Kind::Unsigned},
    {"updated_before_ns", Kind::Unsigned},
    {"order_by", Kind::String},
    {"limit", Kind::Unsigned, false, false, UINT32_MAX},
};
constexpr json_record::RecordSpec kMemoriesFilterSpec{"MemoriesFilterJson", kMemoriesFilterFields, 0};

std::unexpected<RecordRefusal> malformed() { return std::unexpected(RecordRefusal::Malformed); }

Result<json_record::Record, RecordRefusal> read(std::string_view text, const json_record::RecordSpec& spec,
                                                json_record::Json& doc) {
    if (!qel::utf8_valid(text)) return std::unexpected(RecordRefusal::NotUtf8);
    auto rec = json_record::read_text(text, spec, doc);
    if (!rec) return malformed();
    return std::move(*rec);
}

std::vector<std::string> strings_field(const json_record::Record& rec, std::string_view name) {
    const auto* v = rec.get(name);
    return v ? json_record::strings_of(*v) : std::vector<std::string>{};
}

// The four inclusive bounds, the order and the limit that both filters share.
template <class Query>
bool read_common(const json_record::Record& rec, Query& q) {
    q.created_after_ns = rec.unsigned_int("created_after_ns");
    q.created_before_ns = rec.unsigned_int("created_before_ns");
    q.updated_after_ns = rec.unsigned_int("updated_after_ns");
    q.updated_before_ns = rec.unsigned_int("updated_before_ns");
    q.limit = rec.unsigned_int("limit");
    if (auto o = rec.string("order_by")) {
        auto code = qel::cortex::parse_order_by(*o);
        if (!code) return false;
        q.order_by = *code;
    }
    return true;
}

void append_u64(std::string& out, uint64_t v) {
    char buf[24];
    char* p = buf + sizeof buf;
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    out.append(p, static_cast<std::size_t>(buf + sizeof buf - p));
}

}  // namespace

Result<MemoryStoreInput, RecordRefusal> read_memory_store(std::string_view text) {
    json_record::Json doc;
    auto rec = read(text, kStoreSpec, doc);
    if (!rec) return std::unexpected(rec.error());
    MemoryStoreInput in;
    in.id = *rec->unsigned_int("id");
    in.content = *rec->string("content");
    in.tags = strings_field(*rec, "tags");
    in.source = *rec->string("source");
    in.now_ns = *rec->unsigned_int("now_ns");
    return in;
}

Result<MemoryRetagInput, RecordRefusal> read_memory_retag(std::string_view text) {
    json_record::Json doc;
    auto rec = read(text, kRetagSpec, doc);
    if (!rec) return std::unexpected(rec.error());
    MemoryRetagInput in;
    in.id = *rec->unsigned_int("id");
    in.tags = strings_field(*rec, "tags");
    in.now_ns = *rec->unsigned_int("now_ns");
    return in;
}

Result<qel::cortex::TasksQuery, RecordRefusal> read_tasks_filter(std::string_view text) {
    json_record::Json doc;
    auto rec = read(text, kTasksFilterSpec, doc);
    if (!rec) return std::unexpected(rec.error());
    qel::cortex::TasksQuery q;
    if (auto s = rec->string("status")) {
        if (*s == "pending")
            q.status = qel::cortex::TaskStatus::Pending;
        else if (*s == "completed")
            q.status = qel::cortex::TaskStatus::Completed;
        else
            return malformed();
    }
    if (auto t = rec->string("title_contains")) q.title_contains = qel::cortex::TextNeedle(*t);
    if (!read_common(*rec, q)) return malformed();
    return q;
}

Result<qel::cortex::MemoriesQuery, RecordRefusal> read_memories_filter(std::string_view text) {
    json_record::Json doc;
    auto rec = read(text, kMemoriesFilterSpec, doc);
    if (!rec) return std::unexpected(rec.error());
    qel::cortex::MemoriesQuery q;
    q.source = rec->string("source");
    if (auto c = rec->string("content_contains")) q.content_contains = qel::cortex::TextNeedle(*c);
    q.tag = rec->string("tag");
    q.any_tag = strings_field(*rec, "any_tag");
    q.all_tags = strings_field(*rec, "all_tags");
    q.pinned = rec->boolean("pinned");
    if (!read_common(*rec, q)) return malformed();
    return q;
}

Result<qel::cortex::QelDbConfig, RecordRefusal> read_qeldb_config(std::string_view text) {
    if (!qel::utf8_valid(text)) return std::unexpected(RecordRefusal::NotUtf8);
    auto c = qel::cortex::qeldb_config_from_json(text);
    if (!c) return malformed();
    return *c;
}

void append_task_row(std::string& out, const qel::cortex::Task& t) {
    out += "{\"id\":";
    append_u64(out, t.id);
    out += ",\"title\":";
    json_append_quoted(out, t.title);
    out += t.status == qel::cortex::TaskStatus::Completed ? ",\"status\":\"completed\"" : ",\"status\":\"pending\"";
    out += ",\"created_ns\":";
    append_u64(out, t.created_ns);
    out += ",\"updated_ns\":";
    append_u64(out, t.updated_ns);
    out += '}';
}

void append_memory_row(std::string& out, const qel::cortex::Memory& m) {
    out += "{\"id\":";
    append_u64(out, m.id);
    out += ",\"content\":";
    json_append_quoted(out, m.content);
    out += ",\"tags\":[";
    for (std::size_t i = 0; i < m.tags.size(); ++i) {
        if (i != 0) out += ',';
        json_append_quoted(out, m.tags[i]);
    }
    out += "],\"source\":";
    json_append_quoted(out, m.source);
    out += ",\"created_ns\":";
    append_u64(out, m.created_ns);
    out += ",\"updated_ns\":";
    append_u64(out, m.updated_ns);
    out += m.pinned ? ",\"pinned\":true}" : ",\"pinned\":false}";
}

std::string task_rows_json(const std::vector<qel::cortex::Task>& rows) {
    std::string out;
    out.reserve(2 + rows.size() * 96);
    out += '[';
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i != 0) out += ',';
        append_task_row(out, rows[i]);
    }
    out += ']';
    return out;
}

std::string memory_rows_json(const std::vector<qel::cortex::MemoryRef>& rows) {
    std::string out;
    out.reserve(2 + rows.size() * 128);
    out += '[';
    bool first = true;
    for (const auto& m : rows) {
        if (!m) continue;
        if (!first) out += ',';
        first = false;
        append_memory_row(out, *m);
    }
    out += ']';
    return out;
}

}  // namespace qel::ffi::cortex
