#pragma once
// What the ZereDB faces share (values.cpp: Predicate, the result classes, LineageEntry; query.cpp:
// ZereQuery, QueryBuilder, the chain reader, the runners and their options): the Python state of a
// predicate, a query, a lineage entry and a result row, the ZereDbError raise, and the float texts.

#include <memory>
#include <string>

#include "boundary/common.hpp"
#include "boundary/registry.hpp"
#include "zere/predicate/predicate.hpp"
#include "zeredb/query.hpp"

namespace qel::py {

struct PredicateObject {
    zere::predicate::Predicate value;
};

struct ZereQueryObject {
    zeredb::ZereQuery query;
};

struct LineageEntryObject {
    zeredb::LineageEntry entry;
};

struct ResultRowObject {
    zeredb::ResultRow row;
};

// ZereDbError with `message` as its only argument (no `kind`: validation failures).
[[noreturn]] void zeredb_error(const std::string& message);
// ZereDbError for a failed execution: the engine's text, and `kind` set to the failure's name.
[[noreturn]] void zeredb_execution_error(const zeredb::ZereDbError& e);

// The plain float text: shortest digits that read back, positional, no fraction when integral;
// "NaN", "inf", "-inf".
std::string plain_float(double v);

// A `predicate` argument: the object's value.
const zere::predicate::Predicate& predicate_arg(pyb::handle h, const char* name);
// A query argument: the object's query.
const zeredb::ZereQuery& query_arg(pyb::handle h, const char* name);
pyb::object wrap_row(zeredb::ResultRow row);

void register_zeredb(Registrar& r);  // query.cpp: the classes in their order, then ZereDbError
// values.cpp: the class objects (added to the module by register_zeredb in the family's order).
struct ZeredbValueClasses {
    pyb::object result_row, aggregate_result, group_key, joined_row, window_boundary, lineage_entry, predicate;
};
ZeredbValueClasses define_zeredb_values(pyb::module_& m);

}  // namespace qel::py
