#include "deck/audit_query.hpp"

#include <algorithm>

namespace qel::deck {

bool AuditQuery::matches(const zereos::AdminAuditRecord& r) const {
    if (since_ && r.seq <= *since_) return false;
    if (operator_ && std::find(r.operator_ids.begin(), r.operator_ids.end(), *operator_) == r.operator_ids.end())
        return false;
    if (between_ && (r.committed_at_ms < between_->first || r.committed_at_ms > between_->second)) return false;
    if (force_only_ && r.event.index() < zereos::kFirstIceKind) return false;
    return true;
}

std::vector<zereos::AdminAuditRecord> AuditQuery::records() const {
    auto snapshot = client_.latest_snapshot();
    std::vector<zereos::AdminAuditRecord> out;
    if (snapshot->admin_audit)
        for (const auto& r : *snapshot->admin_audit)
            if (matches(r)) out.push_back(r);
    std::reverse(out.begin(), out.end());
    if (recent_ && out.size() > *recent_) out.resize(*recent_);
    return out;
}

Result<std::vector<std::string>, zereos::SerializeError> AuditQuery::collect() const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
        auto j = zereos::serialize_audit_record(r);
        if (!j) return std::unexpected(std::move(j.error()));
        out.push_back(std::move(*j));
    }
    return out;
}

struct AuditStream::State {
    State(AuditQuery q, uint64_t after) : query(std::move(q)), changes(query.client_.view().changes), cursor(after) {}
    AuditQuery query;
    rt::watch::Receiver<uint64_t> changes;
    rt::AsyncMutex step;  // one step at a time: the cursor and the change receiver are the stream's own
    uint64_t cursor;      // the sequence of the last record given (or skipped as older than the backlog)
    bool ended = false;
};

AuditStream AuditQuery::stream() const {
    // The backlog is what collect would give; the stream starts just before its oldest record.
    auto backlog = records();
    uint64_t after = UINT64_MAX;
    if (!backlog.empty()) {
        after = backlog.back().seq - 1;
    } else {
        auto snapshot = client_.latest_snapshot();
        after = snapshot->admin_audit && !snapshot->admin_audit->empty() ? snapshot->admin_audit->back().seq : 0;
    }
    return AuditStream(*this, after);
}

AuditStream::AuditStream(AuditQuery query, uint64_t after) : st_(std::make_shared<State>(std::move(query), after)) {}

rt::Task<std::optional<Result<std::string, zereos::SerializeError>>> AuditStream::next() {
    auto st = st_;
    auto guard = co_await st->step.lock();
    for (;;) {
        auto snapshot = st->query.client_.latest_snapshot();
        if (snapshot->admin_audit)
            for (const auto& r : *snapshot->admin_audit) {
                if (r.seq <= st->cursor) continue;
                st->cursor = r.seq;
                if (st->query.matches(r))
                    co_return std::optional<Result<std::string, zereos::SerializeError>>(
                        zereos::serialize_audit_record(r));
            }
        if (st->ended) co_return std::nullopt;
        // Wait for the loop to publish a changed view; once it can no longer change, one more look
        // takes what the last view held.
        auto r = co_await st->changes.changed();
        if (!r) st->ended = true;
    }
}

}  // namespace qel::deck
