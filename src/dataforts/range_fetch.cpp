#include "dataforts/range_fetch.hpp"

#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "dataforts/chunking.hpp"
#include "dataforts/zere_adapter.hpp"

namespace qel::dataforts {

namespace {

struct FirstError {
    std::mutex mu;
    std::optional<BlobError> error;
    void offer(BlobError e) {
        std::lock_guard lock(mu);
        if (!error) error = std::move(e);
    }
};

rt::Task<void> put_one(ChunkStore* store, Hash hash, Bytes bytes, std::shared_ptr<FirstError> first) {
    auto r = co_await store->put_chunk(hash, std::move(bytes));
    if (!r) first->offer(r.error());
}

}  // namespace

rt::Task<BlobResult<void>> fetch_chunks_in_order(ChunkStore& store, std::span<const Hash> hashes, size_t window,
                                                 ChunkConsumer consume, std::span<const ChunkPlace> places) {
    auto rt = rt::RuntimeHandle::current();
    const bool placed = places.size() == hashes.size();
    auto read = [&](size_t i) {
        return placed ? store.fetch_chunk_into(hashes[i], places[i]) : store.fetch_chunk(hashes[i]);
    };
    window = std::max<size_t>(1, window);
    if (!rt || window == 1 || hashes.size() < 2) {
        for (size_t i = 0; i < hashes.size(); ++i) {
            // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
            auto task = read(i);
            auto b = co_await std::move(task);
            if (!b) co_return fail(b.error());
            if (auto ok = consume(i, *b); !ok) co_return ok;
        }
        co_return BlobResult<void>{};
    }
    std::deque<rt::JoinHandle<BlobResult<Bytes>>> inflight;
    size_t next = 0;
    while (next < hashes.size() && inflight.size() < window) inflight.push_back(rt::spawn(*rt, read(next++)));
    std::optional<BlobError> error;
    for (size_t i = 0; i < hashes.size() && !error; ++i) {
        auto handle = std::move(inflight.front());
        inflight.pop_front();
        auto joined = co_await handle.join();
        if (!joined)
            error = BlobError::cancelled();
        else if (!*joined)
            error = joined->error();
        else if (auto ok = consume(i, **joined); !ok)
            error = ok.error();
        if (!error && next < hashes.size()) inflight.push_back(rt::spawn(*rt, read(next++)));
    }
    // Reads past the failure are dropped, but not while they still use the store.
    for (auto& h : inflight) h.abort();
    for (auto& h : inflight) (void)co_await h.join();
    if (error) co_return fail(std::move(*error));
    co_return BlobResult<void>{};
}

rt::Task<BlobResult<void>> put_chunks_windowed(ChunkStore& store, std::vector<ChunkPut> puts, size_t window) {
    auto rt = rt::RuntimeHandle::current();
    auto first = std::make_shared<FirstError>();
    if (!rt || window <= 1) {
        for (auto& p : puts) co_await put_one(&store, p.hash, std::move(p.bytes), first);
    } else {
        std::deque<rt::JoinHandle<void>> inflight;
        for (auto& p : puts) {
            if (inflight.size() >= window) {
                (void)co_await inflight.front().join();
                inflight.pop_front();
            }
            inflight.push_back(rt::spawn(*rt, put_one(&store, p.hash, std::move(p.bytes), first)));
        }
        for (auto& h : inflight) (void)co_await h.join();
    }
    if (first->error) co_return fail(std::move(*first->error));
    co_return BlobResult<void>{};
}

rt::Task<BlobResult<Bytes>> fetch_range_on(TreeReadContext& ctx, const BlobRef& ref, uint64_t start, uint64_t end) {
    if (start > end)
        co_return fail(BlobError::backend(fmt::format("zere blob: range.start ({}) > range.end ({})", start, end)));
    if (start == end) co_return Bytes();
    const uint64_t len = end - start;
    if (len > kRangeCapBytes)
        co_return fail(BlobError::backend(fmt::format(
            "zere blob: range length {} exceeds per-call cap {} (page through smaller slices for streaming reads)", len,
            kRangeCapBytes)));
    if (ref.is_small()) {
        if (end > ref.size)
            co_return fail(
                BlobError::backend(fmt::format("zere blob: range.end {} exceeds Small size {}", end, ref.size)));
        auto content = co_await ctx.store.fetch_chunk(ref.hash);
        if (!content) co_return fail(content.error());
        if (content->size() < end) co_return fail(BlobError::chunk_too_short(ref.hash, start, end, content->size()));
        co_return content->slice(start, len);
    }
    std::vector<uint8_t> out;
    out.reserve(len);
    if (ref.is_tree()) {
        if (end > ref.size)
            co_return fail(
                BlobError::backend(fmt::format("zere blob: range.end {} exceeds Tree total_size {}", end, ref.size)));
        auto walked = co_await walk_tree(ctx, ref.hash, ref.size, ref.depth, start, end, out);
        if (!walked) co_return fail(walked.error());
        co_return Bytes(std::move(out));
    }
    auto spans = byte_range_to_chunks(ref, start, end);
    if (!spans) co_return fail(spans.error());
    std::vector<Hash> hashes;
    hashes.reserve(spans->size());
    for (const auto& s : *spans) hashes.push_back(ref.chunks[s.chunk_index].hash);
    // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
    ChunkConsumer append = [&](size_t i, const Bytes& chunk) -> BlobResult<void> {
        const ChunkSpan& s = (*spans)[i];
        if (chunk.size() < s.end) return fail(BlobError::chunk_too_short(hashes[i], s.start, s.end, chunk.size()));
        out.insert(out.end(), chunk.begin() + s.start, chunk.begin() + s.end);
        return {};
    };
    auto read = co_await fetch_chunks_in_order(ctx.store, hashes, kChunkWindow, std::move(append));
    if (!read) co_return fail(read.error());
    co_return Bytes(std::move(out));
}

}  // namespace qel::dataforts
