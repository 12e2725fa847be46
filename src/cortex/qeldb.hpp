#pragma once
// QelDb: the tasks and memories models of one origin opened together over one RedEX manager, and the
// snapshot bundle that captures both and reopens them. The database adds no records and no file of
// its own; each model stays the adapter on its own channel. The C interface and the Python face share
// this type and the bundle codec, so a bundle made on either side is accepted on the other.
//
// The bundle codec is in cortex/db/bundle.hpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "cortex/db/bundle.hpp"
#include "cortex/errors.hpp"
#include "cortex/memories/adapter.hpp"
#include "cortex/tasks/adapter.hpp"
#include "redex/manager.hpp"
#include "runtime/runtime.hpp"

namespace qel::cortex {

struct QelDbConfig {
    uint64_t origin_hash = 0;
    bool persistent = false;
    bool with_tasks = false;
    bool with_memories = false;
};

using QelDbSnapshotBundle = QelDbBundle;

class QelDb {
public:
    QelDb() = default;

    // Tasks first, then memories; a memories failure closes the tasks adapter it opened. With neither
    // model requested the database opens at once and holds none.
    static rt::Task<Result<QelDb, QelDbError>> open(std::shared_ptr<redex::Redex> redex, QelDbConfig config);
    // The same with each requested model restored from its bundle entry when there is one (a plain
    // open otherwise); entries of models not requested are dropped unread.
    static rt::Task<Result<QelDb, QelDbError>> open_from_snapshot(std::shared_ptr<redex::Redex> redex,
                                                                  QelDbConfig config,
                                                                  std::optional<QelDbSnapshotBundle> bundle);

    const std::optional<TasksAdapter>& tasks() const noexcept { return tasks_; }
    const std::optional<MemoriesAdapter>& memories() const noexcept { return memories_; }

    // Closes the tasks model, then the memories model (each close after the first does nothing).
    void close() const;
    // Each model's snapshot under its own state lock, tasks first.
    QelDbSnapshotBundle snapshot() const;

private:
    std::optional<TasksAdapter> tasks_;
    std::optional<MemoriesAdapter> memories_;
};

}  // namespace qel::cortex
