#include "dataforts/zere_adapter.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "crypto/blake3.hpp"
#include "dataforts/metrics_text.hpp"
#include "dataforts/range_fetch.hpp"
#include "dataforts/tree_store.hpp"
#include "zere/blob/waiters.hpp"
#include "zere/node/node.hpp"

namespace qel::dataforts {

namespace {

// The bytes of every chunk file under the persistent directory (links are not followed).
uint64_t chunk_bytes_on_disk(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path root = dir / "dataforts" / "blob";
    if (!fs::is_directory(fs::symlink_status(root, ec))) return 0;
    uint64_t total = 0;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const auto st = it->symlink_status(ec);
        if (!ec && fs::is_regular_file(st)) total += it->file_size(ec);
        ec.clear();
    }
    return total;
}

}  // namespace

std::shared_ptr<ZereBlobAdapter> ZereBlobAdapter::create(std::shared_ptr<redex::Redex> redex, std::string adapter_id,
                                                         ZereBlobAdapterOptions options) {
    return std::shared_ptr<ZereBlobAdapter>(
        new ZereBlobAdapter(std::move(redex), std::move(adapter_id), std::move(options)));
}

ZereBlobAdapter::ZereBlobAdapter(std::shared_ptr<redex::Redex> redex, std::string adapter_id, ZereBlobAdapterOptions o)
    : adapter_id_(std::move(adapter_id)),
      chunks_(std::make_shared<RedexChunkStore>(std::move(redex), o.persistent)),
      metrics_(std::make_shared<BlobMetrics>()),
      overflow_(o.overflow),
      disk_capacity_(o.disk_capacity_bytes),
      coders_(std::make_shared<RsCoderCache>()),
      node_cache_(o.tree_node_cache_bytes ? std::make_unique<TreeNodeCache>(*o.tree_node_cache_bytes) : nullptr) {}

ZereBlobAdapter::~ZereBlobAdapter() {
    if (overflow_task_) overflow_task_->abort();
}

std::unique_ptr<PeerReadStore> ZereBlobAdapter::read_store(ReadOptions options) {
    std::shared_ptr<PeerReads> peers;
    {
        std::lock_guard lock(attach_mu_);
        peers = peers_;
    }
    return std::make_unique<PeerReadStore>(chunks_, std::move(peers), std::move(options), &last_served_);
}

rt::Task<BlobResult<void>> ZereBlobAdapter::store_hashed(BlobRef ref, Bytes data) {
    if (!ref.is_small() || data.size() != ref.size) co_return co_await store(std::move(ref), std::move(data));
    auto put = co_await chunks_->put_chunk(ref.hash, data);
    if (!put) co_return put;
    metrics_->add(kCellBlobsStored, 1);
    metrics_->add(kCellBytesStored, data.size());
    co_return BlobResult<void>{};
}

rt::Task<BlobResult<void>> ZereBlobAdapter::store(BlobRef ref, Bytes data) {
    if (ref.is_tree())
        co_return fail(BlobError::backend(
            "zere blob: store(BlobRef::Tree, &[u8]) is not supported; use store_stream for Tree blobs"));
    if (ref.is_small()) {
        if (data.size() != ref.size)
            co_return fail(BlobError::backend(
                fmt::format("zere blob: Small size mismatch: declared {}, actual {}", ref.size, data.size())));
        const Hash actual =
            data.size() < kBlockingHashThreshold ? crypto::blake3_hash(data.span()) : co_await hash_bytes_shared(data);
        if (actual != ref.hash) co_return fail(BlobError::hash_mismatch(ref.hash, actual));
        auto put = co_await chunks_->put_chunk(ref.hash, data);
        if (!put) co_return put;
    } else {
        auto stored = co_await store_manifest(ref, data);
        if (!stored) co_return stored;
    }
    metrics_->add(kCellBlobsStored, 1);
    metrics_->add(kCellBytesStored, data.size());
    co_return BlobResult<void>{};
}

rt::Task<BlobResult<void>> ZereBlobAdapter::store_manifest(const BlobRef& ref, const Bytes& data) {
    if (ref.encoding.kind != Encoding::Kind::Replicated)
        co_return fail(BlobError::backend(
            fmt::format("zere blob: encoding {} is reserved for v0.3 and not supported by the v0.2 store path",
                        ref.encoding.debug())));
    if (data.size() != ref.size)
        co_return fail(BlobError::backend(
            fmt::format("zere blob: Manifest total_size mismatch: declared {}, actual {}", ref.size, data.size())));
    auto cut = chunk_payload_fixed(data.span());
    if (!cut) co_return fail(cut.error());
    if (cut->single)
        co_return fail(
            BlobError::backend("zere blob: Manifest with payload \xe2\x89\xa4 chunk threshold; caller should have "
                               "produced BlobRef::Small"));
    if (cut->chunks.size() != ref.chunks.size())
        co_return fail(
            BlobError::backend(fmt::format("zere blob: Manifest chunk count mismatch: declared {}, actual {}",
                                           ref.chunks.size(), cut->chunks.size())));
    for (size_t i = 0; i < cut->chunks.size(); ++i) {
        if (cut->chunks[i].hash != ref.chunks[i].hash)
            co_return fail(BlobError::backend(fmt::format("zere blob: chunk {} hash mismatch", i)));
        if (cut->chunks[i].size != ref.chunks[i].size)
            co_return fail(BlobError::backend(fmt::format("zere blob: chunk {} size mismatch", i)));
    }
    // The payload is already one shared buffer: every chunk is a view of it.
    std::vector<ChunkPut> puts;
    puts.reserve(cut->chunks.size());
    for (const auto& c : cut->chunks)
        puts.push_back({c.hash, data.slice(static_cast<size_t>(c.bytes.data() - data.data()), c.size)});
    co_return co_await put_chunks_windowed(*chunks_, std::move(puts), kChunkWindow);
}

rt::Task<BlobResult<Bytes>> ZereBlobAdapter::fetch(BlobRef ref, ReadOptions options) {
    if (ref.is_tree())
        co_return fail(
            BlobError::backend("zere blob: fetch(BlobRef::Tree) is not supported; use fetch_range for Tree blobs"));
    auto store = read_store(std::move(options));
    BlobResult<Bytes> out;
    if (ref.is_small())
        out = co_await store->fetch_chunk(ref.hash);
    else
        out = co_await fetch_manifest(ref, *store);
    if (out) metrics_->add(kCellBlobsFetched, 1);
    co_return out;
}

rt::Task<BlobResult<Bytes>> ZereBlobAdapter::fetch_into(BlobRef ref, ChunkPlace place) {
    if (!ref.is_small() || place.len != ref.size) co_return co_await fetch(std::move(ref), ReadOptions{});
    auto store = read_store(ReadOptions{});
    auto out = co_await store->fetch_chunk_into(ref.hash, std::move(place));
    if (out) metrics_->add(kCellBlobsFetched, 1);
    co_return out;
}

std::optional<BlobResult<Bytes>> ZereBlobAdapter::fetch_into_here(const BlobRef& ref, const ChunkPlace& place,
                                                                  FetchStep& step) {
    if (!ref.is_small() || place.len != ref.size) return std::nullopt;
    // Whether peers follow a local failure is judged by the attachment before the read, as the
    // read store of fetch_into takes it.
    const bool peers = attached();
    auto out = chunks_->fetch_chunk_into_now(ref.hash, place);
    if (!out && peers && peers_may_mend(out.error())) {
        step.local_failure = std::move(out.error());
        return std::nullopt;
    }
    if (out) metrics_->add(kCellBlobsFetched, 1);
    return out;
}

rt::Task<BlobResult<Bytes>> ZereBlobAdapter::fetch_into_rest(BlobRef ref, ChunkPlace place, FetchStep step) {
    if (!step.local_failure) co_return co_await fetch_into(std::move(ref), std::move(place));
    auto store = read_store(ReadOptions{});
    BlobError failure = std::move(*step.local_failure);
    auto out = co_await store->fetch_chunk_after_local(ref.hash, std::move(place), std::move(failure));
    if (out) metrics_->add(kCellBlobsFetched, 1);
    co_return out;
}

namespace {

// Each chunk's place in the region `out` gathers the blob in, in the manifest's order (outside the
// coroutine, which must not build these records as temporaries: see the g++ 12 note in
// runtime/runtime.hpp).
std::vector<ChunkPlace> chunk_places(const zere::blob::FetchBuffer& out, const BlobRef& ref) {
    std::vector<ChunkPlace> places;
    places.reserve(ref.chunks.size());
    size_t at = 0;
    for (const auto& c : ref.chunks) {
        zere::blob::AnswerPlace p = out.place(at, static_cast<size_t>(c.size));
        ChunkPlace& q = places.emplace_back();
        q.keep = std::move(p.keep);
        q.at = p.at;
        q.len = p.len;
        at += static_cast<size_t>(c.size);
    }
    return places;
}

}  // namespace

rt::Task<BlobResult<Bytes>> ZereBlobAdapter::fetch_manifest(const BlobRef& ref, ChunkStore& store) {
    // What the chunks add up to (the result's length) is held to the cap as well as the declared size.
    uint64_t total = 0;
    for (const auto& c : ref.chunks)
        total = c.size > kBulkFetchCapBytes - total ? kBulkFetchCapBytes + 1 : total + c.size;
    if (ref.size > kBulkFetchCapBytes || total > kBulkFetchCapBytes)
        co_return fail(BlobError::backend(fmt::format(
            "zere blob: Manifest total_size {} exceeds bulk-fetch cap {}; use fetch_range or per-chunk fetch_chunk "
            "for large payloads",
            std::max(ref.size, total), kBulkFetchCapBytes)));
    // The chunks are gathered into one region of their total length, asked for huge pages and faulted
    // in a window at a time as the copies reach it: into fresh ordinary memory, the copy of a large
    // blob trapped once per 4 KiB page, and the kernel's page faults cost more than the copy itself.
    // Each chunk was checked against its hash by the store that read it; the region is not hashed.
    // Every chunk's place in the region is known from the sizes: a chunk that comes from a peer is
    // written there as it arrives (and checked there), so its bytes are not copied again here.
    zere::blob::FetchBuffer out;
    out.reserve(static_cast<size_t>(total), false);
    std::vector<Hash> hashes;
    hashes.reserve(ref.chunks.size());
    for (const auto& c : ref.chunks) hashes.push_back(c.hash);
    std::vector<ChunkPlace> places = chunk_places(out, ref);
    // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
    ChunkConsumer append = [&](size_t i, const Bytes& b) -> BlobResult<void> {
        if (b.size() != ref.chunks[i].size)
            return fail(BlobError::backend(fmt::format("zere blob: chunk {} fetched size {} != declared {}",
                                                       hash_hex(ref.chunks[i].hash), b.size(), ref.chunks[i].size)));
        // Each chunk was checked to have its declared size, which the region adds up; a refusal would
        // be a fault of that sum, reported rather than a blob returned short.
        if (!out.append(b.span()))
            return fail(BlobError::backend(fmt::format("zere blob: chunk {} does not fit the blob's {} bytes",
                                                       hash_hex(ref.chunks[i].hash), total)));
        return {};
    };
    // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
    const std::span<const ChunkPlace> where(places);
    auto read = co_await fetch_chunks_in_order(store, hashes, kChunkWindow, std::move(append), where);
    places.clear();  // the region's other owners: the result then holds it alone
    if (!read) co_return fail(read.error());
    co_return out.take();
}

rt::Task<BlobResult<Bytes>> ZereBlobAdapter::fetch_range(BlobRef ref, uint64_t start, uint64_t end,
                                                         ReadOptions options) {
    auto store = read_store(std::move(options));
    TreeReadContext ctx{*store, *coders_, node_cache_.get(), kChunkWindow};
    co_return co_await fetch_range_on(ctx, ref, start, end);
}

rt::Task<BlobResult<bool>> ZereBlobAdapter::exists(BlobRef ref) {
    if (ref.is_manifest()) {
        for (const auto& c : ref.chunks) {
            auto has = chunks_->has_chunk(c.hash);
            if (!has || !*has) co_return has;
        }
        co_return true;
    }
    // Small: its one chunk; Tree: the root node only.
    co_return chunks_->has_chunk(ref.hash);
}

rt::Task<BlobResult<void>> ZereBlobAdapter::prefetch(BlobRef ref, ReadOptions options) {
    options.cache_remote = true;
    auto store = read_store(std::move(options));
    if (ref.is_small()) {
        auto b = co_await store->fetch_chunk(ref.hash);
        if (!b) co_return fail(b.error());
        co_return BlobResult<void>{};
    }
    if (ref.is_manifest()) {
        std::vector<Hash> hashes;
        for (const auto& c : ref.chunks) hashes.push_back(c.hash);
        ChunkConsumer drop = [](size_t, const Bytes&) -> BlobResult<void> { return {}; };
        co_return co_await fetch_chunks_in_order(*store, hashes, kChunkWindow, std::move(drop));
    }
    // A Tree: every node and data chunk on the way, page by page, the bytes dropped.
    TreeReadContext ctx{*store, *coders_, node_cache_.get(), kChunkWindow};
    for (uint64_t off = 0; off < ref.size;) {
        const uint64_t end = off + std::min<uint64_t>(kRangeCapBytes / 4, ref.size - off);
        auto page = co_await fetch_range_on(ctx, ref, off, end);
        if (!page) co_return fail(page.error());
        off = end;
    }
    co_return BlobResult<void>{};
}

rt::Task<BlobResult<BlobRef>> ZereBlobAdapter::store_stream_tree(BlobStream& stream, ChunkingStrategy strategy,
                                                                 Encoding encoding) {
    co_return co_await dataforts::store_stream_tree(*chunks_, stream, strategy, encoding);
}

rt::Task<BlobResult<RepairReport>> ZereBlobAdapter::repair_blob(BlobRef ref, ReadOptions options) {
    auto store = read_store(std::move(options));
    co_return co_await dataforts::repair_blob(*store, *coders_, ref);
}

uint64_t ZereBlobAdapter::held_chunk_bytes() const noexcept {
    return bytes_at_attach_.load(std::memory_order_relaxed) + chunks_->bytes_written() -
           written_at_attach_.load(std::memory_order_relaxed);
}

void ZereBlobAdapter::overflow_tick_now() {
    const OverflowConfig c = overflow_.get();
    if (!c.enabled || !disk_capacity_ || *disk_capacity_ == 0) return;
    overflow_tick(c, held_chunk_bytes(), *disk_capacity_, *metrics_, overflow_active_);
}

std::string ZereBlobAdapter::prometheus_text() const {
    return render_blob_metrics(adapter_id_, *metrics_, chunks_->zero_refcount_records());
}

namespace {

rt::Task<void> overflow_loop(std::weak_ptr<ZereBlobAdapter> weak, std::shared_ptr<rt::NodeClock> clock) {
    for (;;) {
        uint64_t ms = 1000;
        if (auto self = weak.lock())
            ms = overflow_tick_ms(self->overflow_config());
        else
            co_return;
        co_await clock->sleep(std::chrono::milliseconds(ms));
        auto self = weak.lock();
        if (!self) co_return;
        self->overflow_tick_now();
    }
}

}  // namespace

void ZereBlobAdapter::start_overflow_task(std::shared_ptr<rt::NodeClock> clock, rt::RuntimeHandle runtime) {
    if (overflow_task_) overflow_task_->abort();
    overflow_task_ = rt::spawn(runtime, overflow_loop(weak_from_this(), std::move(clock)));
}

void ZereBlobAdapter::attach(const zere::node::ZereNode& node) {
    auto peers = PeerReads::attach(node, chunks_);
    const auto& dir = chunks_->redex()->persistent_dir();
    const uint64_t on_disk = chunks_->persistent() && dir ? chunk_bytes_on_disk(*dir) : 0;
    {
        std::lock_guard lock(attach_mu_);
        peers_ = std::move(peers);
        bytes_at_attach_.store(on_disk, std::memory_order_relaxed);
        written_at_attach_.store(chunks_->persistent() ? chunks_->bytes_written() : 0, std::memory_order_relaxed);
        if (disk_capacity_ && *disk_capacity_ > 0) start_overflow_task(node.clock(), node.runtime());
    }
}

bool ZereBlobAdapter::attached() const noexcept {
    std::lock_guard lock(attach_mu_);
    return peers_ != nullptr;
}

}  // namespace qel::dataforts
