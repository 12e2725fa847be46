#include "cortex/config_reader.hpp"

#include "base/json_record.hpp"

namespace qel::cortex {

namespace {

using json_record::Field;
using json_record::Kind;

constexpr Field kDbConfigFields[] = {
    {"origin_hash", Kind::Unsigned, true},
    {"persistent", Kind::Bool},
    {"with_tasks", Kind::Bool},
    {"with_memories", Kind::Bool},
};
constexpr json_record::RecordSpec kDbConfigSpec{"QelDbOpenConfigJson", kDbConfigFields, 1};

}  // namespace

Result<QelDbConfig, TextError> qeldb_config_from_json(std::string_view text) {
    json_record::Json doc;
    auto rec = json_record::read_text(text, kDbConfigSpec, doc);
    if (!rec) return std::unexpected(rec.error());
    QelDbConfig c;
    c.origin_hash = *rec->unsigned_int("origin_hash");
    if (auto v = rec->boolean("persistent")) c.persistent = *v;
    if (auto v = rec->boolean("with_tasks")) c.with_tasks = *v;
    if (auto v = rec->boolean("with_memories")) c.with_memories = *v;
    return c;
}

}  // namespace qel::cortex
