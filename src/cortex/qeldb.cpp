#include "cortex/qeldb.hpp"

#include <string>
#include <utility>

namespace qel::cortex {

namespace {

QelDbError cortex_error(CortexAdapterError c) {
    QelDbError e;
    e.kind = QelDbError::Kind::Cortex;
    e.cortex = std::move(c);
    return e;
}

template <class Adapter>
rt::Task<Result<Adapter, CortexAdapterError>> open_one(std::shared_ptr<redex::Redex> redex, const QelDbConfig& c,
                                                       const std::optional<BundleEntry>& entry) {
    if (entry) {
        return Adapter::open_from_snapshot(std::move(redex), c.origin_hash, entry->state_bytes, entry->last_seq,
                                           c.persistent);
    }
    return Adapter::open(std::move(redex), c.origin_hash, c.persistent);
}

}  // namespace

rt::Task<Result<QelDb, QelDbError>> QelDb::open(std::shared_ptr<redex::Redex> redex, QelDbConfig config) {
    return open_from_snapshot(std::move(redex), config, std::nullopt);
}

rt::Task<Result<QelDb, QelDbError>> QelDb::open_from_snapshot(std::shared_ptr<redex::Redex> redex, QelDbConfig config,
                                                              std::optional<QelDbSnapshotBundle> bundle) {
    QelDb db;
    const std::optional<BundleEntry> none;
    if (config.with_tasks) {
        auto opening = open_one<TasksAdapter>(redex, config, bundle ? bundle->tasks : none);
        auto t = co_await std::move(opening);
        if (!t) co_return std::unexpected(cortex_error(std::move(t.error())));
        db.tasks_ = std::move(*t);
    }
    if (config.with_memories) {
        auto opening = open_one<MemoriesAdapter>(redex, config, bundle ? bundle->memories : none);
        auto m = co_await std::move(opening);
        if (!m) {
            if (db.tasks_) db.tasks_->close();
            co_return std::unexpected(cortex_error(std::move(m.error())));
        }
        db.memories_ = std::move(*m);
    }
    co_return db;
}

void QelDb::close() const {
    if (tasks_) tasks_->close();
    if (memories_) memories_->close();
}

QelDbSnapshotBundle QelDb::snapshot() const {
    QelDbSnapshotBundle b;
    if (tasks_) {
        auto s = tasks_->snapshot();
        b.tasks = BundleEntry{std::move(s.bytes), s.last_seq};
    }
    if (memories_) {
        auto s = memories_->snapshot();
        b.memories = BundleEntry{std::move(s.bytes), s.last_seq};
    }
    return b;
}

}  // namespace qel::cortex
