#include "zeredb/executor.hpp"

#include "zeredb/evaluate.hpp"
#include "zeredb/limits.hpp"
#include "zeredb/plan_codec.hpp"

namespace qel::zeredb {

ResultStream::ResultStream(uint64_t query_id, Rows rows)
    : id_(query_id), rows_(std::move(rows)), cancelled_(std::make_shared<std::atomic<bool>>(false)) {}

std::optional<DbResult<ResultRow>> ResultStream::next() {
    if (pos_ >= rows_.size()) return std::nullopt;
    ResultRow row = std::move(rows_[pos_++]);
    if (is_cancelled()) return DbResult<ResultRow>(std::unexpected(ZereDbError::cancelled()));
    return DbResult<ResultRow>(std::move(row));
}

DbResult<Rows> drain(ResultStream stream) {
    Rows out;
    out.reserve(stream.size_hint());
    while (auto item = stream.next()) {
        if (!*item) return std::unexpected(item->error());
        out.push_back(std::move(**item));
    }
    return out;
}

LocalZereQueryExecutor::LocalZereQueryExecutor(std::shared_ptr<const ChainReader> reader, bool enable_cache,
                                               ExecutorConfig config)
    : reader_(std::move(reader)), config_(std::move(config)) {
    if (enable_cache)
        cache_ = std::make_shared<QueryResultCache>(config_.cache_max_entries, config_.cache_max_bytes, config_.clock);
}

std::shared_ptr<LocalZereQueryExecutor> LocalZereQueryExecutor::create(std::shared_ptr<const ChainReader> reader,
                                                                       bool enable_cache, ExecutorConfig config) {
    return std::make_shared<LocalZereQueryExecutor>(std::move(reader), enable_cache, std::move(config));
}

DbResult<ResultStream> LocalZereQueryExecutor::execute(const ZereQuery& query, const ExecuteOptions& options) const {
    if (auto ok = check_plan(query, options.limits); !ok) return std::unexpected(ok.error());
    if (config_.access) {
        if (!options.caller) return std::unexpected(ZereDbError::unauthorized());
        for (uint64_t origin : read_origins(*query.root))
            if (!config_.access->may_read(*options.caller, origin)) return std::unexpected(ZereDbError::unauthorized());
    }

    std::optional<std::vector<uint8_t>> plan;
    CacheKey key;
    if (cache_ && !options.bypass_cache) {
        plan = encode_plan(query);
        if (plan && plan->size() > kMaxCachedPlanBytes) plan.reset();
        if (plan) {
            key.digest = config_.digest ? config_.digest(*plan) : digest_of_encoding(*plan);
            key.scope = options.caller.value_or(0);
            if (auto hit = cache_->get(key, *plan)) return ResultStream(next_query_id(), std::move(*hit));
        }
    }

    Budget budget(options.limits, config_.clock, options.cancel);
    auto rows = evaluate(*query.root, *reader_, budget);
    if (!rows) return std::unexpected(rows.error());
    if (plan) {
        CacheEntry entry{*rows, cache_->now_ns(), options.cache_policy, accounted_size(*rows), std::move(*plan)};
        cache_->put(key, std::move(entry));
    }
    return ResultStream(next_query_id(), std::move(*rows));
}

rt::Task<DbResult<ResultStream>> LocalZereQueryExecutor::execute_async(rt::RuntimeHandle rt, ZereQuery query,
                                                                       ExecuteOptions options) const {
    // The job and its task are named locals (see the g++ 12 note in runtime/runtime.hpp).
    auto job = [self = shared_from_this(), query = std::move(query), options = std::move(options)] {
        return self->execute(query, options);
    };
    auto work = rt::spawn_blocking(rt, std::move(job));
    auto result = co_await std::move(work);
    co_return result;
}

}  // namespace qel::zeredb
