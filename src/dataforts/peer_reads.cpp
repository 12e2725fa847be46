#include "dataforts/peer_reads.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/time.hpp"
#include "zere/blob/chunk_source.hpp"
#include "zere/blob/node_link.hpp"
#include "zere/node/node.hpp"

namespace qel::dataforts {

namespace blob = zere::blob;

namespace {

// The adapter's chunks as the node serves them: local reads only, and only of files that exist.
class AdapterChunkSource final : public blob::ChunkSource {
public:
    explicit AdapterChunkSource(std::shared_ptr<RedexChunkStore> chunks) : chunks_(std::move(chunks)) {}
    rt::Task<Result<Bytes, blob::ChunkReadError>> read_local(blob::Hash32 hash) override {
        auto r = co_await chunks_->fetch_chunk(hash);
        if (r) co_return std::move(*r);
        blob::ChunkReadError e;
        e.message = r.error().to_string();
        switch (r.error().kind) {
            case BlobError::Kind::NotFound: e.kind = blob::ChunkReadError::Kind::NoSuchChunk; break;
            case BlobError::Kind::HashMismatch: e.kind = blob::ChunkReadError::Kind::HashMismatch; break;
            default: e.kind = blob::ChunkReadError::Kind::Storage; break;
        }
        co_return std::unexpected(std::move(e));
    }

private:
    std::shared_ptr<RedexChunkStore> chunks_;
};

// The fetch until the node clock reaches `deadline_ns`; nullopt when the deadline came first (the
// fetch is then cancelled, which removes its waiter and closes its stream end).
rt::Task<std::optional<blob::FetchResult>> within(std::shared_ptr<rt::NodeClock> clock, uint64_t deadline_ns,
                                                  rt::Task<blob::FetchResult> task) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [order, task_ex, value, timer_ex] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(ex, rt::detail::wrap_optional(std::move(task)), boost::asio::deferred),
            boost::asio::co_spawn(ex, clock->sleep_until(deadline_ns), boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    (void)timer_ex;
    if (!task_ex && value) co_return std::move(*value);
    if (order[0] == 1) co_return std::nullopt;
    std::rethrow_exception(task_ex);
}

// A peer read names the chunk it looked for: not found as the store's own miss, a backend failure
// with the chunk and the transfer's text.
BlobError from_transfer(const Hash& hash, const blob::TransferError& e) {
    BlobError out = blob_error_of(e);
    if (out.kind == BlobError::Kind::NotFound) return chunk_not_found(hash);
    if (out.kind == BlobError::Kind::Backend)
        return BlobError::backend("zere blob: fetch " + hash_hex(hash) + " from peers: " + e.to_string());
    return out;
}

}  // namespace

BlobError blob_error_of(const blob::TransferError& e) {
    switch (e.kind) {
        case blob::TransferError::Kind::HashMismatch: return BlobError::hash_mismatch(e.expected, e.actual);
        case blob::TransferError::Kind::NotFound: return BlobError::not_found(e.message);
        case blob::TransferError::Kind::NoEngine: return BlobError::no_transfer_engine(e.message);
        case blob::TransferError::Kind::Transport: break;
    }
    return BlobError::backend(e.message);
}

std::shared_ptr<PeerReads> PeerReads::attach(const zere::node::ZereNode& node,
                                             std::shared_ptr<RedexChunkStore> chunks) {
    auto p = std::make_shared<PeerReads>();
    p->engine_ = blob::serve_blob_transfer(node, std::make_shared<AdapterChunkSource>(std::move(chunks)));
    p->link_ = std::make_shared<blob::NodeBlobLink>(zere::streams::StreamSendContext::from_node(node),
                                                    node.config().maintenance_count);
    p->clock_ = node.clock();
    p->node_id_ = node.node_id();
    return p;
}

rt::Task<BlobResult<Bytes>> PeerReads::fetch_remote(Hash hash, std::vector<uint64_t> order, const ReadOptions& options,
                                                    uint64_t last_served, uint64_t* served_by,
                                                    std::vector<uint64_t>* failed, std::optional<ChunkPlace> place) {
    order.insert(order.end(), options.holders.begin(), options.holders.end());
    if (last_served != 0) order.push_back(last_served);
    for (uint64_t id : link_->peer_ids()) order.push_back(id);
    std::vector<uint64_t> asked;
    std::optional<BlobError> last;
    bool only_not_found = true;
    for (uint64_t holder : order) {
        if (holder == 0 || holder == node_id_ || std::find(asked.begin(), asked.end(), holder) != asked.end()) continue;
        asked.push_back(holder);
        const uint64_t deadline = rt::NodeClock::deadline_after(clock_->monotonic_ns(), options.attempt_timeout);
        // Only the first holder asked writes the place. An attempt that failed has let its place go
        // (its steps settled) before the next starts; but one whose every byte arrived as its
        // deadline came may still be checking them on the blocking pool, so a later attempt gathers
        // in a region of its own, which the caller copies into the place.
        // Named, not temporaries of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
        std::optional<blob::AnswerPlace> into;
        if (place && place->at && asked.size() == 1) {
            into.emplace();
            into->keep = place->keep;
            into->at = place->at;
            into->len = place->len;
        }
        auto attempt = blob::fetch_blob_sized(engine_, hash, holder, std::nullopt, std::move(into));
        auto got = co_await within(clock_, deadline, std::move(attempt));
        if (got && *got) {
            if (served_by) *served_by = holder;
            co_return std::move(**got);
        }
        if (failed && (!got || got->error().kind != blob::TransferError::Kind::NotFound)) failed->push_back(holder);
        if (!got) {
            only_not_found = false;
            last = BlobError::backend("zere blob: fetch " + hash_hex(hash) +
                                      " from peers: timed out waiting for holder " + std::to_string(holder));
        } else {
            if (got->error().kind != blob::TransferError::Kind::NotFound) only_not_found = false;
            last = from_transfer(hash, got->error());
        }
    }
    if (!last || only_not_found) co_return fail(chunk_not_found(hash));
    co_return fail(std::move(*last));
}

PeerReadStore::PeerReadStore(std::shared_ptr<RedexChunkStore> local, std::shared_ptr<PeerReads> peers,
                             ReadOptions options, std::atomic<uint64_t>* last_served)
    : local_(std::move(local)), peers_(std::move(peers)), options_(std::move(options)), last_served_(last_served) {
    for (uint64_t h : options_.holders)
        if (std::find(found_.begin(), found_.end(), h) == found_.end()) found_.push_back(h);
}

std::vector<uint64_t> PeerReadStore::found_rotation() {
    std::lock_guard lock(mu_);
    std::vector<uint64_t> out;
    if (found_.empty()) return out;
    const size_t start = turn_++ % found_.size();
    for (size_t i = 0; i < found_.size(); ++i) out.push_back(found_[(start + i) % found_.size()]);
    return out;
}

rt::Task<BlobResult<Bytes>> PeerReadStore::fetch_chunk_into(Hash hash, ChunkPlace place) {
    // A local chunk of the place's length is copied there by the read that checks it; one that fails
    // leaves the place to the peers' answer, which writes it whole.
    auto local = co_await local_->fetch_chunk_into(hash, place);
    if (local || !peers_) co_return local;
    BlobError failure = std::move(local.error());
    co_return co_await fetch_chunk_after_local(hash, std::move(place), std::move(failure));
}

bool peers_may_mend(const BlobError& local) noexcept {
    return local.kind == BlobError::Kind::NotFound || local.kind == BlobError::Kind::HashMismatch;
}

rt::Task<BlobResult<Bytes>> PeerReadStore::fetch_chunk_after_local(Hash hash, ChunkPlace place, BlobError local) {
    if (!peers_ || !peers_may_mend(local)) co_return fail(std::move(local));
    uint64_t served_by = 0;
    std::vector<uint64_t> failed;
    // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
    std::vector<uint64_t> rotation = found_rotation();
    std::optional<ChunkPlace> into;
    if (place.at) into = std::move(place);
    auto remote = co_await peers_->fetch_remote(hash, std::move(rotation), options_,
                                                last_served_ ? last_served_->load(std::memory_order_relaxed) : 0,
                                                &served_by, &failed, std::move(into));
    if (!failed.empty()) {
        std::lock_guard lock(mu_);
        std::erase_if(found_, [&](uint64_t h) { return std::find(failed.begin(), failed.end(), h) != failed.end(); });
    }
    if (!remote) co_return remote;
    remote_.fetch_add(1, std::memory_order_relaxed);
    if (last_served_) last_served_->store(served_by, std::memory_order_relaxed);
    {
        std::lock_guard lock(mu_);
        if (std::find(found_.begin(), found_.end(), served_by) == found_.end()) found_.push_back(served_by);
    }
    if (options_.cache_remote) {
        // The transfer verified the bytes against the hash; a failed local write does not fail the read.
        (void)co_await local_->put_chunk(hash, *remote);
    }
    co_return remote;
}

}  // namespace qel::dataforts
