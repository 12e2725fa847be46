#pragma once
// The Deck's audit query over the admin audit records of the latest published snapshot. Filters
// combine: since a sequence value s (seq > s), by operator (among the record's operator ids),
// between two times (inclusive, on committed_at_ms), force only (the ICE kinds). `collect` returns
// the matching records newest first, at most `recent` of them; `stream` follows new records as the
// loop publishes them, oldest first.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deck/client.hpp"

namespace qel::deck {

class AuditStream;

class AuditQuery {
public:
    explicit AuditQuery(DeckClient client) : client_(std::move(client)) {}

    AuditQuery& recent(size_t n) {
        recent_ = n;
        return *this;
    }
    AuditQuery& since(uint64_t seq) {
        since_ = seq;
        return *this;
    }
    AuditQuery& by_operator(uint64_t operator_id) {
        operator_ = operator_id;
        return *this;
    }
    AuditQuery& between(uint64_t from_ms, uint64_t to_ms) {
        between_ = {from_ms, to_ms};
        return *this;
    }
    AuditQuery& force_only() {
        force_only_ = true;
        return *this;
    }

    bool matches(const zereos::AdminAuditRecord& r) const;
    // Deep copies of the matching records, newest first, at most `recent`.
    std::vector<zereos::AdminAuditRecord> records() const;
    // The same as JSON texts.
    Result<std::vector<std::string>, zereos::SerializeError> collect() const;
    // Live: first what `collect` would give (oldest first), then each new matching record.
    AuditStream stream() const;

private:
    friend class AuditStream;
    DeckClient client_;
    std::optional<size_t> recent_;
    std::optional<uint64_t> since_;
    std::optional<uint64_t> operator_;
    std::optional<std::pair<uint64_t, uint64_t>> between_;
    bool force_only_ = false;
};

class AuditStream {
public:
    // The next matching record as JSON; nothing once the loop has stopped and every record published
    // before has been given. Records the ring dropped before the stream saw them are not given.
    rt::Task<std::optional<Result<std::string, zereos::SerializeError>>> next();

private:
    friend class AuditQuery;
    AuditStream(AuditQuery query, uint64_t after);

    struct State;
    std::shared_ptr<State> st_;
};

}  // namespace qel::deck
