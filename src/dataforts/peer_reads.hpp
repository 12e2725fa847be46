#pragma once
// Reading chunks from peers: the adapter attached to a node serves its chunks through the node's blob
// transfer (local reads only; an unknown hash is answered NotFound and creates nothing) and fetches a
// chunk it lacks from, in order, the holders a read names, the peer that last served it, then the
// connected peers in table order. Each attempt is bounded by the read's time-out, after which it is
// abandoned (its waiter removed, its stream end closed) and the next holder is asked. Within one read,
// chunks are spread over the holders it names and those that answered Found; a holder that fails an
// attempt leaves that rotation.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "dataforts/chunk_store.hpp"
#include "dataforts/redex_chunks.hpp"
#include "runtime/node_clock.hpp"

namespace qel::zere::node {
class ZereNode;
}
namespace qel::zere::blob {
class BlobTransferEngine;
class BlobLink;
struct TransferError;
}  // namespace qel::zere::blob

namespace qel::dataforts {

// A mesh fetch's error as the blob layer's, the one mapping every reader of the mesh uses: a mismatch
// keeps both hashes, NotFound stays not found and a transport failure is a backend error, both with
// the fetch's own text.
BlobError blob_error_of(const zere::blob::TransferError& e);

struct ReadOptions {
    std::vector<uint64_t> holders;                     // asked first, in this order
    std::chrono::milliseconds attempt_timeout{30000};  // per chunk and holder
    bool cache_remote = true;                          // keep verified remote chunks locally
};

// The adapter's side of one node: its transfer engine (serving the adapter's chunks) and the link that
// lists the node's peers.
class PeerReads {
public:
    static std::shared_ptr<PeerReads> attach(const zere::node::ZereNode& node, std::shared_ptr<RedexChunkStore> chunks);

    // One chunk from peers, trying `first` (holders that answered Found for this read), then the
    // read's holders, `last_served`, then the peer table. The bytes are verified by the transfer.
    // Every holder answering NotFound gives NotFound "zere://<hex>"; otherwise the last failure.
    // Holders whose attempt failed (other than NotFound) are added to `failed`. With `place` the
    // answer is written there (see ChunkStore::fetch_chunk_into).
    rt::Task<BlobResult<Bytes>> fetch_remote(Hash hash, std::vector<uint64_t> first, const ReadOptions& options,
                                             uint64_t last_served, uint64_t* served_by, std::vector<uint64_t>* failed,
                                             std::optional<ChunkPlace> place = std::nullopt);

    const std::shared_ptr<rt::NodeClock>& clock() const noexcept { return clock_; }
    uint64_t node_id() const noexcept { return node_id_; }

private:
    std::shared_ptr<zere::blob::BlobTransferEngine> engine_;
    std::shared_ptr<zere::blob::BlobLink> link_;
    std::shared_ptr<rt::NodeClock> clock_;
    uint64_t node_id_ = 0;
};

// Whether a read that failed locally with `local` goes on to the peers: a chunk missing or damaged here.
bool peers_may_mend(const BlobError& local) noexcept;

// The chunk store of one read: local chunks first; a chunk missing (or damaged) locally comes from
// peers and is kept locally when the read allows. Writes and presence checks stay local.
class PeerReadStore final : public ChunkStore {
public:
    PeerReadStore(std::shared_ptr<RedexChunkStore> local, std::shared_ptr<PeerReads> peers, ReadOptions options,
                  std::atomic<uint64_t>* last_served);

    rt::Task<BlobResult<Bytes>> fetch_chunk(Hash hash) override { return fetch_chunk_into(hash, ChunkPlace{}); }
    rt::Task<BlobResult<Bytes>> fetch_chunk_into(Hash hash, ChunkPlace place) override;
    // What fetch_chunk_into does once its local read has failed with `local`: the peers' answer, or
    // `local` when no peer read follows (no peers, or a failure other than missing or damaged here).
    rt::Task<BlobResult<Bytes>> fetch_chunk_after_local(Hash hash, ChunkPlace place, BlobError local);
    rt::Task<BlobResult<void>> put_chunk(Hash hash, Bytes bytes) override {
        return local_->put_chunk(hash, std::move(bytes));
    }
    BlobResult<bool> has_chunk(const Hash& hash) override { return local_->has_chunk(hash); }

    // Chunks this read took from peers.
    uint64_t remote_chunks() const noexcept { return remote_.load(std::memory_order_relaxed); }

private:
    std::vector<uint64_t> found_rotation();

    std::shared_ptr<RedexChunkStore> local_;
    std::shared_ptr<PeerReads> peers_;
    ReadOptions options_;
    std::atomic<uint64_t>* last_served_;
    std::mutex mu_;
    std::vector<uint64_t> found_;  // the read's holders, then those that answered Found; failures leave
    size_t turn_ = 0;
    std::atomic<uint64_t> remote_{0};
};

}  // namespace qel::dataforts
