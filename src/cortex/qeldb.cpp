#include "cortex/qeldb.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace qel::cortex {

namespace {

void put_varint(std::vector<uint8_t>& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

void put_entry(std::vector<uint8_t>& out, const std::optional<BundleEntry>& e) {
    if (!e) {
        out.push_back(0);
        return;
    }
    out.push_back(1);
    put_varint(out, e->state_bytes.size());
    out.insert(out.end(), e->state_bytes.begin(), e->state_bytes.end());
    if (e->last_seq) {
        out.push_back(1);
        put_varint(out, *e->last_seq);
    } else {
        out.push_back(0);
    }
}

QelDbError snapshot_error(std::string text) {
    QelDbError e;
    e.kind = QelDbError::Kind::Snapshot;
    e.text = std::move(text);
    return e;
}

QelDbError cortex_error(CortexAdapterError c) {
    QelDbError e;
    e.kind = QelDbError::Kind::Cortex;
    e.cortex = std::move(c);
    return e;
}

class Reader {
public:
    explicit Reader(std::span<const uint8_t> b) : b_(b) {}

    Result<uint8_t, QelDbError> tag(const char* what) {
        if (at_ >= b_.size()) return std::unexpected(snapshot_error(fmt::format("{}: truncated", what)));
        const uint8_t t = b_[at_++];
        if (t > 1) return std::unexpected(snapshot_error(fmt::format("{}: bad tag {}", what, t)));
        return t;
    }

    Result<uint64_t, QelDbError> varint(const char* what) {
        uint64_t v = 0;
        for (int i = 0; i < 10; ++i) {
            if (at_ >= b_.size()) return std::unexpected(snapshot_error(fmt::format("{}: truncated varint", what)));
            const uint8_t byte = b_[at_++];
            if (i == 9 && byte > 1) return std::unexpected(snapshot_error(fmt::format("{}: varint overflow", what)));
            v |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
            if ((byte & 0x80) == 0) return v;
        }
        return std::unexpected(snapshot_error(fmt::format("{}: varint longer than ten bytes", what)));
    }

    Result<std::optional<BundleEntry>, QelDbError> entry(const char* what) {
        auto t = tag(what);
        if (!t) return std::unexpected(std::move(t.error()));
        if (*t == 0) return std::optional<BundleEntry>{};
        auto n = varint(what);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n > b_.size() - at_) return std::unexpected(snapshot_error(fmt::format("{}: state runs past the end", what)));
        BundleEntry e;
        e.state_bytes.assign(b_.begin() + static_cast<std::ptrdiff_t>(at_),
                             b_.begin() + static_cast<std::ptrdiff_t>(at_ + *n));
        at_ += static_cast<std::size_t>(*n);
        auto lt = tag(what);
        if (!lt) return std::unexpected(std::move(lt.error()));
        if (*lt == 1) {
            auto s = varint(what);
            if (!s) return std::unexpected(std::move(s.error()));
            e.last_seq = *s;
        }
        return std::optional<BundleEntry>(std::move(e));
    }

private:
    std::span<const uint8_t> b_;
    std::size_t at_ = 0;
};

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

std::vector<uint8_t> encode_bundle(const QelDbSnapshotBundle& bundle) {
    std::vector<uint8_t> out;
    std::size_t n = 2;
    if (bundle.tasks) n += bundle.tasks->state_bytes.size() + 22;
    if (bundle.memories) n += bundle.memories->state_bytes.size() + 22;
    out.reserve(n);
    put_entry(out, bundle.tasks);
    put_entry(out, bundle.memories);
    return out;
}

Result<QelDbSnapshotBundle, QelDbError> decode_bundle(std::span<const uint8_t> bytes) {
    Reader r(bytes);
    auto tasks = r.entry("tasks entry");
    if (!tasks) return std::unexpected(std::move(tasks.error()));
    auto memories = r.entry("memories entry");
    if (!memories) return std::unexpected(std::move(memories.error()));
    return QelDbSnapshotBundle{std::move(*tasks), std::move(*memories)};
}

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
