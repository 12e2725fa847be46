#include "zere/rpc/client/fold_query_client.hpp"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "base/random.hpp"

namespace qel::zere::folds {

namespace {

using rpc::TypedDecodeError;
namespace typed = rpc::typed;

Result<FoldBucket, TypedDecodeError> decode_bucket(RecordReader& r) {
    auto name = typed::get_string(r);
    if (!name) return std::unexpected(name.error());
    auto count = typed::get_u64(r);
    if (!count) return std::unexpected(count.error());
    return FoldBucket{std::move(*name), *count};
}

}  // namespace

// ---- records ----

void FoldSummary::encode(RecordWriter& w) const {
    w.put_u32(source_subnet);
    w.put_u16(fold_kind);
    w.put_u64(generation);
    w.put_list(buckets, [](RecordWriter& o, const FoldBucket& b) {
        o.put_string(b.name);
        o.put_u64(b.count);
    });
}

Result<FoldSummary, TypedDecodeError> FoldSummary::decode(RecordReader& r) {
    FoldSummary s;
    auto subnet = typed::get_u32(r);
    if (!subnet) return std::unexpected(subnet.error());
    s.source_subnet = *subnet;
    auto kind = typed::get_u16(r);
    if (!kind) return std::unexpected(kind.error());
    s.fold_kind = *kind;
    auto generation = typed::get_u64(r);
    if (!generation) return std::unexpected(generation.error());
    s.generation = *generation;
    auto buckets = typed::get_list<FoldBucket>(r, decode_bucket);
    if (!buckets) return std::unexpected(buckets.error());
    s.buckets = std::move(*buckets);
    return s;
}

FoldQueryResponse FoldQueryResponse::ok(uint16_t kind, std::vector<FoldSummary> summaries) {
    FoldQueryResponse r;
    r.kind = Kind::Summaries;
    r.fold_kind = kind;
    r.summaries = std::move(summaries);
    return r;
}

FoldQueryResponse FoldQueryResponse::unknown_kind(uint16_t kind) {
    FoldQueryResponse r;
    r.kind = Kind::Error;
    r.error = ErrorKind::UnknownFoldKind;
    r.fold_kind = kind;
    return r;
}

FoldQueryResponse FoldQueryResponse::decode_failed(std::string text) {
    FoldQueryResponse r;
    r.kind = Kind::Error;
    r.error = ErrorKind::DecodeFailed;
    r.error_text = std::move(text);
    return r;
}

void FoldQueryResponse::encode(RecordWriter& w) const {
    w.put_variant(static_cast<uint32_t>(kind));
    if (kind == Kind::Summaries) {
        w.put_u16(fold_kind);
        w.put_list(summaries, [](RecordWriter& o, const FoldSummary& s) { s.encode(o); });
        return;
    }
    w.put_variant(static_cast<uint32_t>(error));
    if (error == ErrorKind::UnknownFoldKind)
        w.put_u16(fold_kind);
    else
        w.put_string(error_text);
}

Result<FoldQueryResponse, TypedDecodeError> FoldQueryResponse::decode(RecordReader& r) {
    auto v = typed::get_variant(r, 2);
    if (!v) return std::unexpected(v.error());
    FoldQueryResponse resp;
    resp.kind = static_cast<Kind>(*v);
    if (resp.kind == Kind::Summaries) {
        auto kind = typed::get_u16(r);
        if (!kind) return std::unexpected(kind.error());
        resp.fold_kind = *kind;
        auto list = typed::get_list<FoldSummary>(r, FoldSummary::decode);
        if (!list) return std::unexpected(list.error());
        resp.summaries = std::move(*list);
        return resp;
    }
    auto e = typed::get_variant(r, 2);
    if (!e) return std::unexpected(e.error());
    resp.error = static_cast<ErrorKind>(*e);
    if (resp.error == ErrorKind::UnknownFoldKind) {
        auto kind = typed::get_u16(r);
        if (!kind) return std::unexpected(kind.error());
        resp.fold_kind = *kind;
    } else {
        auto text = typed::get_string(r);
        if (!text) return std::unexpected(text.error());
        resp.error_text = std::move(*text);
    }
    return resp;
}

// ---- errors ----

FoldQueryClientError FoldQueryClientError::from_call(rpc::TypedCallError e) {
    return rpc::client_error_of<FoldQueryClientError>(std::move(e));
}

std::string FoldQueryClientError::to_string() const {
    switch (kind) {
        case Kind::Rpc: return rpc.to_string();
        case Kind::Codec: return text;
        case Kind::UnknownKind: return fmt::format("unknown fold kind: 0x{:04x}", fold_kind);
        case Kind::ServerDecode: return "server decode: " + text;
    }
    return text;
}

std::string_view FoldQueryClientError::binding_kind() const noexcept {
    switch (kind) {
        case Kind::Rpc: return "transport";
        case Kind::UnknownKind: return "unknown-kind";
        case Kind::Codec:
        case Kind::ServerDecode: return "codec";
    }
    return "codec";
}

// ---- the cache ----

namespace {

struct CacheKey {
    uint64_t target = 0;
    uint16_t kind = 0;
    friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

// Seeded once per process, so that which keys share a bucket cannot be chosen from outside.
struct CacheKeyHash {
    size_t operator()(const CacheKey& k) const noexcept {
        static const uint64_t seed = random_u64();
        uint64_t x = k.target ^ seed ^ (static_cast<uint64_t>(k.kind) * 0x9e3779b97f4a7c15ULL);
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        x ^= x >> 31;
        return static_cast<size_t>(x);
    }
};

struct CacheEntry {
    std::vector<FoldSummary> summaries;
    uint64_t stored_ns = 0;
};

// Age of an entry stored at `stored_ns`; an instant in the future counts as age zero.
uint64_t age_of(uint64_t now_ns, uint64_t stored_ns) noexcept { return now_ns > stored_ns ? now_ns - stored_ns : 0; }

uint64_t as_ns(std::chrono::nanoseconds d) noexcept { return d.count() <= 0 ? 0 : static_cast<uint64_t>(d.count()); }

}  // namespace

struct FoldQueryClient::Cache {
    mutable std::shared_mutex mu;
    std::unordered_map<CacheKey, CacheEntry, CacheKeyHash> entries;
};

namespace {

rt::Task<FoldQueryResult> ask_daemon(rpc::TypedUnaryCall call, std::shared_ptr<rt::NodeClock> clock, uint64_t target,
                                     FoldQueryRequest request, std::chrono::nanoseconds deadline) {
    std::string service(rpc::kFoldQueryService);
    auto op = rpc::call_typed<FoldQueryRequest, FoldQueryResponse>(std::move(call), std::move(clock), target,
                                                                   std::move(service), request, deadline);
    Result<FoldQueryResponse, rpc::TypedCallError> reply = co_await std::move(op);
    if (!reply) co_return std::unexpected(FoldQueryClientError::from_call(std::move(reply.error())));
    if (reply->kind == FoldQueryResponse::Kind::Summaries) co_return std::move(reply->summaries);
    FoldQueryClientError e;
    if (reply->error == FoldQueryResponse::ErrorKind::UnknownFoldKind) {
        e.kind = FoldQueryClientError::Kind::UnknownKind;
        e.fold_kind = reply->fold_kind;
    } else {
        e.kind = FoldQueryClientError::Kind::ServerDecode;
        e.text = std::move(reply->error_text);
    }
    co_return std::unexpected(std::move(e));
}

rt::Task<FoldQueryResult> query_latest_task(rpc::TypedUnaryCall call, std::shared_ptr<rt::NodeClock> clock,
                                            std::shared_ptr<FoldQueryClient::Cache> cache, uint64_t ttl_ns,
                                            std::chrono::nanoseconds deadline, uint64_t target, uint16_t kind) {
    const CacheKey key{target, kind};
    if (ttl_ns != 0) {
        std::shared_lock lock(cache->mu);
        auto it = cache->entries.find(key);
        if (it != cache->entries.end() && age_of(clock->monotonic_ns(), it->second.stored_ns) < ttl_ns)
            co_return it->second.summaries;
    }
    FoldQueryRequest request{kind, FoldQueryRequest::Mode::QueryLatest};
    auto op = ask_daemon(std::move(call), clock, target, request, deadline);
    FoldQueryResult result = co_await std::move(op);
    if (result && ttl_ns != 0) {
        std::unique_lock lock(cache->mu);
        const uint64_t now = clock->monotonic_ns();
        std::erase_if(cache->entries, [&](const auto& e) { return age_of(now, e.second.stored_ns) >= ttl_ns; });
        cache->entries.insert_or_assign(key, CacheEntry{*result, now});
    }
    co_return result;
}

}  // namespace

// ---- the client ----

FoldQueryClient::FoldQueryClient(const rpc::ZereRpc& rpc)
    : FoldQueryClient(rpc::unary_call_of(rpc), rpc.core()->clock) {}

FoldQueryClient::FoldQueryClient(rpc::TypedUnaryCall call, std::shared_ptr<rt::NodeClock> clock)
    : call_(std::move(call)), clock_(std::move(clock)), cache_(std::make_shared<Cache>()) {}

FoldQueryClient& FoldQueryClient::with_ttl(std::chrono::nanoseconds ttl) noexcept {
    ttl_ = ttl.count() < 0 ? std::chrono::nanoseconds(0) : ttl;
    return *this;
}

FoldQueryClient& FoldQueryClient::with_deadline(std::chrono::nanoseconds deadline) noexcept {
    deadline_ = deadline.count() < 0 ? std::chrono::nanoseconds(0) : deadline;
    return *this;
}

rt::Task<FoldQueryResult> FoldQueryClient::query_latest(uint64_t target, uint16_t kind) const {
    return query_latest_task(call_, clock_, cache_, as_ns(ttl_), deadline_, target, kind);
}

rt::Task<FoldQueryResult> FoldQueryClient::query_summarize_now(uint64_t target, uint16_t kind) const {
    return ask_daemon(call_, clock_, target, FoldQueryRequest{kind, FoldQueryRequest::Mode::SummarizeNow}, deadline_);
}

void FoldQueryClient::invalidate_cache() const {
    std::unique_lock lock(cache_->mu);
    cache_->entries.clear();
}

void FoldQueryClient::invalidate_target(uint64_t target) const {
    std::unique_lock lock(cache_->mu);
    std::erase_if(cache_->entries, [target](const auto& e) { return e.first.target == target; });
}

size_t FoldQueryClient::cached_entries() const {
    std::shared_lock lock(cache_->mu);
    return cache_->entries.size();
}

// ---- text forms ----

std::string subnet_text(uint32_t subnet) {
    if (subnet == 0) return "global";
    int last = 0;  // index of the last non-zero level, 0 = top byte
    for (int level = 0; level < 4; ++level)
        if (((subnet >> (24 - 8 * level)) & 0xff) != 0) last = level;
    std::string out;
    for (int level = 0; level <= last; ++level) {
        if (level > 0) out.push_back('.');
        out += std::to_string((subnet >> (24 - 8 * level)) & 0xff);
    }
    return out;
}

std::string summaries_to_json(std::span<const FoldSummary> summaries) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const FoldSummary& s : summaries) {
        nlohmann::ordered_json o;
        o["fold_kind"] = s.fold_kind;
        o["source_subnet"] = subnet_text(s.source_subnet);
        o["generation"] = s.generation;
        nlohmann::ordered_json buckets = nlohmann::ordered_json::array();
        for (const FoldBucket& b : s.buckets) {
            nlohmann::ordered_json e;
            e["name"] = b.name;
            e["count"] = b.count;
            buckets.push_back(std::move(e));
        }
        o["buckets"] = std::move(buckets);
        arr.push_back(std::move(o));
    }
    // Names are checked UTF-8 by the decoder; replace anything else rather than throw.
    return arr.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qel::zere::folds
