#include "compute/migration/reassembly.hpp"

#include <fmt/format.h>

#include <limits>
#include <vector>

namespace qel::compute::migration {

std::string ReassemblyError::debug() const {
    switch (kind) {
        case Kind::ZeroTotalChunks: return "ZeroTotalChunks";
        case Kind::ChunkIndexOutOfRange:
            return fmt::format("ChunkIndexOutOfRange {{ chunk_index: {}, total_chunks: {} }}", a, b);
        case Kind::TotalChunksTooLarge: return fmt::format("TotalChunksTooLarge {{ total_chunks: {} }}", a);
        case Kind::ChunkTooLarge: return fmt::format("ChunkTooLarge {{ len: {} }}", a);
        case Kind::TotalChunksMismatch: return fmt::format("TotalChunksMismatch {{ got: {}, expected: {} }}", a, b);
        case Kind::StaleSeqThrough: return fmt::format("StaleSeqThrough {{ got: {}, latest: {} }}", a, b);
        case Kind::TooManyPendingBytes:
            return fmt::format("TooManyPendingBytes {{ buffered: {}, incoming: {}, cap: {} }}", a, b, c);
    }
    return "ZeroTotalChunks";
}

std::string ReassemblyError::to_string() const { return "snapshot reassembly failed: " + debug(); }

namespace {

struct PendingSnapshot {
    uint64_t updated_at = 0;
    std::map<uint32_t, Bytes> chunks;
    uint64_t pending_bytes = 0;
    uint32_t total_chunks = 0;
};

ReassemblyError err(ReassemblyError::Kind k, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0) { return {k, a, b, c}; }

}  // namespace

// One daemon origin's pending sets. Its held bytes count in the table's total until it goes.
class SnapshotReassembler {
public:
    explicit SnapshotReassembler(std::shared_ptr<std::atomic<uint64_t>> total) : total_(std::move(total)) {}
    ~SnapshotReassembler() { total_->fetch_sub(held_, std::memory_order_acq_rel); }

    std::mutex lock;
    std::unordered_map<uint64_t, PendingSnapshot> pending;  // by seq_through (the origin is this one's)
    std::optional<uint64_t> newest;

    bool empty() const { return pending.empty() && !newest; }
    // Drops the sets whose last chunk came kReassemblyStaleNs or more before `now`; true when any went.
    bool drop_stale(uint64_t now) {
        bool dropped = false;
        for (auto it = pending.begin(); it != pending.end();) {
            auto next = std::next(it);
            if (it->second.updated_at <= now && now - it->second.updated_at >= kReassemblyStaleNs) {
                drop_set(it);
                dropped = true;
            }
            it = next;
        }
        return dropped;
    }
    void drop_set(std::unordered_map<uint64_t, PendingSnapshot>::iterator it) {
        release(it->second.pending_bytes);
        pending.erase(it);
    }
    void add(uint64_t n) {
        held_ += n;
        total_->fetch_add(n, std::memory_order_acq_rel);
    }
    void release(uint64_t n) {
        held_ -= n;
        total_->fetch_sub(n, std::memory_order_acq_rel);
    }
    uint64_t total() const { return total_->load(std::memory_order_acquire); }

private:
    std::shared_ptr<std::atomic<uint64_t>> total_;
    uint64_t held_ = 0;
};

ReassemblyTable::ReassemblyTable(std::shared_ptr<rt::NodeClock> clock, uint64_t node_cap_bytes)
    : clock_(std::move(clock)), node_cap_(node_cap_bytes), total_(std::make_shared<std::atomic<uint64_t>>(0)) {}

ReassemblyTable::~ReassemblyTable() = default;

Result<std::optional<Bytes>, ReassemblyError> ReassemblyTable::accept_chunk(uint64_t origin, Bytes chunk,
                                                                            uint64_t seq_through, uint32_t chunk_index,
                                                                            uint32_t total_chunks) {
    using K = ReassemblyError::Kind;
    using Out = Result<std::optional<Bytes>, ReassemblyError>;
    bool complete = false;
    bool drop_empty = false;
    // The origin's shard stays locked for the whole intake; the reassembler's own lock inside it.
    Out out = map_.update_or_insert(
        origin, [&] { return std::make_shared<SnapshotReassembler>(total_); },
        [&](std::shared_ptr<SnapshotReassembler>& r) -> Out {
            std::lock_guard guard(r->lock);
            auto fail = [&](ReassemblyError e) -> Out {
                drop_empty = r->empty();
                return std::unexpected(e);
            };
            if (total_chunks == 0) return fail(err(K::ZeroTotalChunks));
            if (total_chunks > kMaxTotalChunks) return fail(err(K::TotalChunksTooLarge, total_chunks));
            if (chunk_index >= total_chunks) return fail(err(K::ChunkIndexOutOfRange, chunk_index, total_chunks));

            // Sets whose last chunk came 300 s or more ago are abandoned.
            const uint64_t now = clock_->monotonic_ns();
            (void)r->drop_stale(now);

            if (chunk.empty() || chunk.size() > kMaxSnapshotChunkSize) return fail(err(K::ChunkTooLarge, chunk.size()));

            if (r->newest && seq_through < *r->newest) return fail(err(K::StaleSeqThrough, seq_through, *r->newest));
            if (!r->newest || seq_through > *r->newest) {
                for (auto it = r->pending.begin(); it != r->pending.end();) {
                    auto next = std::next(it);
                    if (it->first != seq_through) r->drop_set(it);
                    it = next;
                }
                r->newest = seq_through;
            }

            auto set = r->pending.find(seq_through);
            if (total_chunks == 1) {
                if (set != r->pending.end()) {
                    if (set->second.total_chunks != 1)
                        return fail(err(K::TotalChunksMismatch, 1, set->second.total_chunks));
                    r->drop_set(set);
                }
                complete = true;
                return std::optional<Bytes>(std::move(chunk));
            }

            if (set == r->pending.end()) {
                PendingSnapshot fresh;
                fresh.updated_at = now;
                fresh.total_chunks = total_chunks;
                set = r->pending.emplace(seq_through, std::move(fresh)).first;
            }
            PendingSnapshot& p = set->second;
            if (p.total_chunks != total_chunks) return fail(err(K::TotalChunksMismatch, total_chunks, p.total_chunks));

            auto held = p.chunks.find(chunk_index);
            const uint64_t old = held == p.chunks.end() ? 0 : held->second.size();
            const uint64_t base = p.pending_bytes >= old ? p.pending_bytes - old : 0;
            const uint64_t len = chunk.size();
            const uint64_t next_total =
                base > std::numeric_limits<uint64_t>::max() - len ? std::numeric_limits<uint64_t>::max() : base + len;
            if (next_total > kMaxPendingSnapshotBytes)
                return fail(err(K::TooManyPendingBytes, p.pending_bytes, len, kMaxPendingSnapshotBytes));
            // The node's bound over every origin's sets: what this chunk adds beyond the one it replaces.
            const uint64_t grow = next_total > p.pending_bytes ? next_total - p.pending_bytes : 0;
            if (grow > 0 && r->total() + grow > node_cap_) {
                if (p.chunks.empty()) r->pending.erase(set);
                return fail(err(K::TooManyPendingBytes, r->total(), len, node_cap_));
            }
            if (next_total >= p.pending_bytes)
                r->add(next_total - p.pending_bytes);
            else
                r->release(p.pending_bytes - next_total);
            p.pending_bytes = next_total;
            p.chunks.insert_or_assign(chunk_index, std::move(chunk));
            p.updated_at = now;
            if (p.chunks.size() < p.total_chunks) return std::optional<Bytes>();

            std::vector<uint8_t> joined;
            joined.reserve(p.pending_bytes);
            for (const auto& [i, c] : p.chunks) joined.insert(joined.end(), c.begin(), c.end());
            r->drop_set(set);
            complete = true;
            return std::optional<Bytes>(Bytes(std::move(joined)));
        });
    if (complete) {
        map_.erase(origin);
    } else if (drop_empty) {
        // A refused first chunk leaves nothing worth keeping: no reassembler stays behind for it.
        (void)map_.erase_if_match(origin, [](const std::shared_ptr<SnapshotReassembler>& r) {
            std::lock_guard guard(r->lock);
            return r->empty();
        });
    }
    return out;
}

bool ReassemblyTable::remove(uint64_t origin) { return map_.erase(origin).has_value(); }

std::vector<uint64_t> ReassemblyTable::expire() {
    const uint64_t now = clock_->monotonic_ns();
    std::vector<uint64_t> gone;
    map_.retain([&](const uint64_t& origin, std::shared_ptr<SnapshotReassembler>& r) {
        std::lock_guard guard(r->lock);
        if (!r->drop_stale(now) || !r->pending.empty()) return true;
        gone.push_back(origin);
        return false;
    });
    return gone;
}

}  // namespace qel::compute::migration
