#pragma once
// ZereBlobAdapter: the blob store on a node's RedEX manager. Every chunk of every blob is a RedEX file
// named after its hash (redex_chunks.hpp); whole Small and Manifest blobs are stored, fetched and
// probed here, any blob is read by range, Tree blobs are written by the tree store and repaired in
// place, all on this adapter's chunks.
//
// Attached to a mesh node, the adapter serves its chunks to peers (local reads only) and reads a chunk
// it lacks from peers: the holders a read names, the peer that last served this adapter, then the
// connected peers in table order, each attempt bounded by a time-out after which the next is asked.
// Verified remote chunks are kept locally unless the read says otherwise. Presence checks never
// leave the node.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dataforts/adapter.hpp"
#include "dataforts/chunking.hpp"
#include "dataforts/erasure/coder_cache.hpp"
#include "dataforts/overflow.hpp"
#include "dataforts/peer_reads.hpp"
#include "dataforts/redex_chunks.hpp"
#include "dataforts/repair.hpp"
#include "dataforts/tree_walk.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::dataforts {

// The bulk-fetch cap of a whole Manifest fetch, and the per-call cap of a range read.
inline constexpr uint64_t kBulkFetchCapBytes = 268435456;
inline constexpr uint64_t kRangeCapBytes = 1073741824;
// Chunk operations of one blob in flight at once.
inline constexpr size_t kChunkWindow = 16;

struct ZereBlobAdapterOptions {
    bool persistent = false;
    OverflowConfig overflow;
    // Present: tree walks keep verified nodes in a byte-budgeted cache of this size.
    std::optional<uint64_t> tree_node_cache_bytes;
    // Present (and non-zero): the overflow tick measures the adapter's chunk bytes against it.
    std::optional<uint64_t> disk_capacity_bytes;
};

class ZereBlobAdapter final : public BlobAdapter, public std::enable_shared_from_this<ZereBlobAdapter> {
public:
    static std::shared_ptr<ZereBlobAdapter> create(std::shared_ptr<redex::Redex> redex, std::string adapter_id,
                                                   ZereBlobAdapterOptions options = {});
    ~ZereBlobAdapter() override;

    const std::string& id() const override { return adapter_id_; }
    const std::string& adapter_id() const noexcept { return adapter_id_; }
    bool persistent() const noexcept { return chunks_->persistent(); }

    rt::Task<BlobResult<void>> store(BlobRef ref, Bytes data) override;
    // store() of a Small reference that the caller has just computed from these very bytes in this
    // process: the content is not hashed a second time. Any other reference goes through store().
    rt::Task<BlobResult<void>> store_hashed(BlobRef ref, Bytes data);
    rt::Task<BlobResult<Bytes>> fetch(BlobRef ref) override { return fetch(std::move(ref), ReadOptions{}); }
    rt::Task<BlobResult<Bytes>> fetch(BlobRef ref, ReadOptions options);
    // fetch for a caller that wants the content in storage of its own: a Small blob of the place's
    // length is written into `place` (by the read that checks it, or by the transfer from a peer),
    // and the result is then a view of the place; any other result is fetch's, which the caller
    // copies. The place is not touched once the call has returned.
    rt::Task<BlobResult<Bytes>> fetch_into(BlobRef ref, ChunkPlace place);
    // fetch_into in two steps, for a caller that blocks anyway (the C interface). `fetch_into_here`
    // runs on the calling thread: a Small blob of the place's length is read from the local chunks
    // there (RedexChunkStore::fetch_chunk_into_now), and when that read decides the call (the chunk
    // read and checked, or a failure no peer read follows) its result is the call's, with nothing
    // handed to a runtime. Otherwise it returns nullopt and the caller runs `fetch_into_rest` with
    // the step on a runtime: the peers' read after the local failure (the local chunks are not read
    // again), or fetch_into whole for any other reference.
    struct FetchStep {
        std::optional<BlobError> local_failure;
    };
    std::optional<BlobResult<Bytes>> fetch_into_here(const BlobRef& ref, const ChunkPlace& place, FetchStep& step);
    rt::Task<BlobResult<Bytes>> fetch_into_rest(BlobRef ref, ChunkPlace place, FetchStep step);
    rt::Task<BlobResult<Bytes>> fetch_range(BlobRef ref, uint64_t start, uint64_t end) override {
        return fetch_range(std::move(ref), start, end, ReadOptions{});
    }
    rt::Task<BlobResult<Bytes>> fetch_range(BlobRef ref, uint64_t start, uint64_t end, ReadOptions options);
    rt::Task<BlobResult<bool>> exists(BlobRef ref) override;
    // Pulls every missing node and chunk of the blob from peers into local storage.
    rt::Task<BlobResult<void>> prefetch(BlobRef ref) override { return prefetch(std::move(ref), ReadOptions{}); }
    rt::Task<BlobResult<void>> prefetch(BlobRef ref, ReadOptions options);

    // Tree blobs: written from a stream, repaired in place (damaged data chunks rebuilt from parity;
    // an attached adapter reads the surviving chunks from peers too).
    rt::Task<BlobResult<BlobRef>> store_stream_tree(BlobStream& stream, ChunkingStrategy strategy, Encoding encoding);
    rt::Task<BlobResult<RepairReport>> repair_blob(BlobRef ref, ReadOptions options = {});

    // The chunk layer.
    rt::Task<BlobResult<Bytes>> fetch_chunk(Hash hash) { return chunks_->fetch_chunk(hash); }
    rt::Task<BlobResult<void>> put_chunk(Hash hash, Bytes bytes) { return chunks_->put_chunk(hash, std::move(bytes)); }
    BlobResult<bool> has_chunk(const Hash& hash) { return chunks_->has_chunk(hash); }
    RedexChunkStore& chunks() noexcept { return *chunks_; }

    // Overflow settings and state.
    OverflowConfig overflow_config() const { return overflow_.get(); }
    bool overflow_enabled() const { return overflow_.enabled(); }
    void set_overflow_config(const OverflowConfig& c) { overflow_.set(c); }
    void set_overflow_enabled(bool e) { overflow_.set_enabled(e); }
    bool overflow_active() const noexcept { return overflow_active_.load(std::memory_order_acquire); }
    // One overflow tick now (the attached node runs them every tick interval while enabled).
    void overflow_tick_now();
    // Bytes of chunks this adapter holds: counted at attach, kept up on every put.
    uint64_t held_chunk_bytes() const noexcept;

    const BlobMetrics& metrics() const noexcept { return *metrics_; }
    std::string prometheus_text() const;

    RsCoderCache& rs_coder_cache() noexcept { return *coders_; }
    TreeNodeCache* tree_node_cache() noexcept { return node_cache_.get(); }

    // Serves this adapter's chunks to the node's peers and reads missing chunks from them. Replaces
    // the node's blob-transfer engine; a later attach moves the adapter to that node.
    void attach(const zere::node::ZereNode& node);
    bool attached() const noexcept;
    // The peer that last served a chunk to this adapter (0: none yet).
    uint64_t last_served_by() const noexcept { return last_served_.load(std::memory_order_relaxed); }

private:
    ZereBlobAdapter(std::shared_ptr<redex::Redex> redex, std::string adapter_id, ZereBlobAdapterOptions options);

    // The chunk store a read works on: the local chunks, and peers when attached.
    std::unique_ptr<PeerReadStore> read_store(ReadOptions options);
    rt::Task<BlobResult<Bytes>> fetch_manifest(const BlobRef& ref, ChunkStore& store);
    rt::Task<BlobResult<void>> store_manifest(const BlobRef& ref, const Bytes& data);
    void start_overflow_task(std::shared_ptr<rt::NodeClock> clock, rt::RuntimeHandle runtime);

    const std::string adapter_id_;
    const std::shared_ptr<RedexChunkStore> chunks_;
    const std::shared_ptr<BlobMetrics> metrics_;
    OverflowSettings overflow_;
    std::atomic<bool> overflow_active_{false};
    const std::optional<uint64_t> disk_capacity_;
    const std::shared_ptr<RsCoderCache> coders_;
    const std::unique_ptr<TreeNodeCache> node_cache_;
    std::atomic<uint64_t> last_served_{0};
    std::atomic<uint64_t> bytes_at_attach_{0};
    std::atomic<uint64_t> written_at_attach_{0};

    mutable std::mutex attach_mu_;
    std::shared_ptr<PeerReads> peers_;
    std::optional<rt::JoinHandle<void>> overflow_task_;
};

}  // namespace qel::dataforts
