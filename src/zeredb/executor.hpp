#pragma once
// The query executor: checks a plan's size, the caller's right to read its chains, consults the result
// cache, evaluates, and hands the rows back as a stream.
//
// Per execution, in this order and before anything is read: the plan's depth and node limits; with an
// access policy, the caller and every origin a read operator names (no caller or one refused origin:
// Unauthorized, the cache untouched). Then, with a cache and without bypass, the (digest, scope) lookup
// where scope is the caller (0 without one) so callers never share entries; plans whose encoding
// exceeds 65,536 bytes run uncached. A failed evaluation returns its error and stores nothing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "runtime/runtime.hpp"
#include "zeredb/access.hpp"
#include "zeredb/chain_reader.hpp"
#include "zeredb/query.hpp"
#include "zeredb/result_cache.hpp"

namespace qel::rt {
class NodeClock;
}

namespace qel::zeredb {

inline constexpr size_t kMaxCachedPlanBytes = 65536;

// The rows of one successful execution, handed out one by one without copying.
class ResultStream {
public:
    ResultStream(uint64_t query_id, Rows rows);

    // The next row, QueryCancelled once the stream was cancelled (one report per remaining row), or
    // nothing at the end.
    std::optional<DbResult<ResultRow>> next();
    // Rows left; exact.
    size_t size_hint() const noexcept { return rows_.size() - pos_; }
    uint64_t query_id() const noexcept { return id_; }
    void cancel() noexcept { cancelled_->store(true, std::memory_order_release); }
    bool is_cancelled() const noexcept { return cancelled_->load(std::memory_order_acquire); }

private:
    uint64_t id_;
    Rows rows_;
    size_t pos_ = 0;
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// Every row in order, or the first error.
DbResult<Rows> drain(ResultStream stream);

struct ExecutorConfig {
    // None: every chain is readable.
    std::shared_ptr<ChainAccess> access;
    // Time limits and cache expiry; none: the system clock.
    std::shared_ptr<rt::NodeClock> clock;
    size_t cache_max_entries = QueryResultCache::kDefaultMaxEntries;
    uint64_t cache_max_bytes = QueryResultCache::kDefaultMaxBytes;
    // The digest of a plan's encoding; none: plan_digest's SipHash. Tests force collisions with it.
    std::function<uint64_t(std::span<const uint8_t>)> digest;
};

class LocalZereQueryExecutor : public std::enable_shared_from_this<LocalZereQueryExecutor> {
public:
    static std::shared_ptr<LocalZereQueryExecutor> create(std::shared_ptr<const ChainReader> reader, bool enable_cache,
                                                          ExecutorConfig config = {});

    // Runs on the calling thread.
    DbResult<ResultStream> execute(const ZereQuery& query, const ExecuteOptions& options = {}) const;
    // Runs on `rt`'s blocking pool, never on an asynchronous worker.
    rt::Task<DbResult<ResultStream>> execute_async(rt::RuntimeHandle rt, ZereQuery query,
                                                   ExecuteOptions options = {}) const;

    // None when built without a cache.
    const std::shared_ptr<QueryResultCache>& cache() const noexcept { return cache_; }

    LocalZereQueryExecutor(std::shared_ptr<const ChainReader> reader, bool enable_cache, ExecutorConfig config);

private:
    uint64_t next_query_id() const noexcept { return next_id_.fetch_add(1, std::memory_order_relaxed); }

    std::shared_ptr<const ChainReader> reader_;
    ExecutorConfig config_;
    std::shared_ptr<QueryResultCache> cache_;
    mutable std::atomic<uint64_t> next_id_{1};
};

}  // namespace qel::zeredb
