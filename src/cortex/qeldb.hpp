#pragma once
// QelDb: the tasks and memories models of one origin opened together over one RedEX manager, and the
// snapshot bundle that captures both and reopens them. The database adds no records and no file of
// its own; each model stays the adapter on its own channel. The C interface and the Python face share
// this type and the bundle codec, so a bundle made on either side is accepted on the other.
//
// Bundle layout (every integer an unsigned LEB128 varint, shortest form when written):
//   tasks entry, then memories entry; each entry is
//     tag u8: 0 = no entry (the entry ends here), 1 = entry follows
//     N varint, then N bytes of the model's snapshot (its envelope: counter and state)
//     last_seq tag u8: 0 = absent, 1 = present, then last_seq varint
// No magic, version or checksum precede or follow it; the smallest bundle is 00 00. The reader takes
// exactly this form: a tag other than 0 or 1, a length or varint running past the end, a varint of
// more than ten bytes or a tenth byte above 1 are refused. Bytes after the memories entry are ignored.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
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

// One model's entry of a bundle: its snapshot bytes and the applied-through mark they cover.
struct BundleEntry {
    std::vector<uint8_t> state_bytes;
    std::optional<uint64_t> last_seq;
    friend bool operator==(const BundleEntry&, const BundleEntry&) = default;
};

struct QelDbSnapshotBundle {
    std::optional<BundleEntry> tasks;
    std::optional<BundleEntry> memories;
    friend bool operator==(const QelDbSnapshotBundle&, const QelDbSnapshotBundle&) = default;
};

std::vector<uint8_t> encode_bundle(const QelDbSnapshotBundle& bundle);
// Snapshot errors carry the reason ("truncated", "bad tag 2", ...).
Result<QelDbSnapshotBundle, QelDbError> decode_bundle(std::span<const uint8_t> bytes);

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
