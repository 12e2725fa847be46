#pragma once
// The Filter step: keeps the rows whose tag view satisfies a capability predicate.

#include <memory>
#include <string>
#include <vector>

#include "zeredb/limits.hpp"
#include "zeredb/query.hpp"

namespace qel::zeredb {

// The tag and metadata keys a predicate can look at (axis-3 tag keys and metadata keys), sorted and
// unique. Keys on other axes never match a row and are left out.
std::vector<std::string> predicate_keys(const zere::predicate::Predicate& p);

// A Filter predicate rebuilt once, deciding row after row. Each payload is read once and only the
// pairs the predicate names are looked at.
class RowFilter {
public:
    // A rebuild failure is a planner error "Filter predicate rebuild failed: " and the wire error's text.
    static DbResult<RowFilter> create(const PredicateWire& predicate);
    RowFilter(RowFilter&&) noexcept;
    RowFilter& operator=(RowFilter&&) noexcept;
    ~RowFilter();

    bool keep(const ResultRow& row);

private:
    struct State;
    explicit RowFilter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Rebuilds the predicate once (a failure is a planner error "Filter predicate rebuild failed: " and
// the wire error's text), then keeps, in input order, the rows it accepts. Each payload is read once
// and only the pairs the predicate names are built.
DbResult<Rows> filter_rows(Rows rows, const PredicateWire& predicate, Budget& budget);

}  // namespace qel::zeredb
