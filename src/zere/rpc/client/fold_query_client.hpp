#pragma once
// FoldQueryClient: asks the aggregator on another node for the summaries of one capability fold,
// through that node's typed unary service "fold.query", and keeps recent answers for a short time.
//
// Messages (compact record encoding, base/record_codec):
//   request   kind u16 varint | mode u8 (0 = latest summary, 1 = summarize now)
//   reply     variant 0: kind u16 varint (echoed, not read) | list of FoldSummary
//             variant 1: error, itself a variant: 0 = unknown fold kind (u16 varint),
//                                                  1 = the daemon could not decode the request (text)
//   FoldSummary  source_subnet u32 varint | fold_kind u16 varint | generation u64 varint |
//                list of FoldBucket (name text | count u64 varint)
//
// The cache maps (target node, fold kind) to the reply's summaries and the monotonic instant they were
// stored; an entry serves while its age is strictly below the TTL. A successful latest-summary query
// first sweeps every aged entry, then stores its answer. A TTL of zero neither reads nor writes the
// cache (entries already there are kept and count again once the TTL is raised). Copies of a client
// share one cache; summarize-now never touches it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/record_codec.hpp"
#include "base/result.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/rpc/client/typed.hpp"
#include "zere/rpc_wire/error.hpp"

namespace qel::zere::folds {

inline constexpr std::chrono::seconds kFoldQueryDefaultTtl{5};
inline constexpr std::chrono::seconds kFoldQueryDefaultDeadline{3};

struct FoldBucket {
    std::string name;
    uint64_t count = 0;
    friend bool operator==(const FoldBucket&, const FoldBucket&) = default;
};

struct FoldSummary {
    uint32_t source_subnet = 0;  // the packed subnet id, top byte = level 0
    uint16_t fold_kind = 0;
    uint64_t generation = 0;
    std::vector<FoldBucket> buckets;

    void encode(RecordWriter& w) const;
    static Result<FoldSummary, rpc::TypedDecodeError> decode(RecordReader& r);
    friend bool operator==(const FoldSummary&, const FoldSummary&) = default;
};

// The request is rpc::FoldQueryRequest (kind, mode), shared with the typed-call layer.
using FoldQueryRequest = rpc::FoldQueryRequest;

// The reply of "fold.query".
struct FoldQueryResponse {
    enum class Kind : uint8_t { Summaries = 0, Error = 1 };
    enum class ErrorKind : uint8_t { UnknownFoldKind = 0, DecodeFailed = 1 };
    Kind kind = Kind::Summaries;
    uint16_t fold_kind = 0;              // Summaries: the echoed kind; Error/UnknownFoldKind: the kind
    std::vector<FoldSummary> summaries;  // Summaries
    ErrorKind error = ErrorKind::UnknownFoldKind;
    std::string error_text;  // Error/DecodeFailed

    static FoldQueryResponse ok(uint16_t kind, std::vector<FoldSummary> summaries);
    static FoldQueryResponse unknown_kind(uint16_t kind);
    static FoldQueryResponse decode_failed(std::string text);

    void encode(RecordWriter& w) const;
    static Result<FoldQueryResponse, rpc::TypedDecodeError> decode(RecordReader& r);
    friend bool operator==(const FoldQueryResponse&, const FoldQueryResponse&) = default;
};

struct FoldQueryClientError {
    enum class Kind : uint8_t { Rpc, Codec, UnknownKind, ServerDecode };
    Kind kind = Kind::Rpc;
    rpc::RpcError rpc;       // Rpc
    std::string text;        // Codec: the codec's text; ServerDecode: the daemon's text
    uint16_t fold_kind = 0;  // UnknownKind

    static FoldQueryClientError from_call(rpc::TypedCallError e);

    // Rpc: the RPC error's text; Codec: the codec's text; "unknown fold kind: 0x002a";
    // "server decode: {}".
    std::string to_string() const;
    // The kind name the bindings expose: "transport", "codec" or "unknown-kind".
    std::string_view binding_kind() const noexcept;
};

using FoldQueryResult = Result<std::vector<FoldSummary>, FoldQueryClientError>;

class FoldQueryClient {
public:
    struct Cache;

    // Calls through the node's RPC handle, ages entries on its clock.
    explicit FoldQueryClient(const rpc::ZereRpc& rpc);
    // Calls through `call` (tests count or replace the wire), ages entries on `clock`.
    FoldQueryClient(rpc::TypedUnaryCall call, std::shared_ptr<rt::NodeClock> clock);

    FoldQueryClient& with_ttl(std::chrono::nanoseconds ttl) noexcept;
    FoldQueryClient& with_deadline(std::chrono::nanoseconds deadline) noexcept;
    std::chrono::nanoseconds ttl() const noexcept { return ttl_; }
    std::chrono::nanoseconds deadline() const noexcept { return deadline_; }

    // From the cache while the entry is younger than the TTL, else from the daemon (and stored).
    rt::Task<FoldQueryResult> query_latest(uint64_t target, uint16_t kind) const;
    // Always from the daemon, asking for a fresh summary; the cache is neither read nor written.
    rt::Task<FoldQueryResult> query_summarize_now(uint64_t target, uint16_t kind) const;

    void invalidate_cache() const;
    void invalidate_target(uint64_t target) const;
    // Entries currently held (aged ones included).
    size_t cached_entries() const;

private:
    rpc::TypedUnaryCall call_;
    std::shared_ptr<rt::NodeClock> clock_;
    std::shared_ptr<Cache> cache_;
    std::chrono::nanoseconds ttl_ = kFoldQueryDefaultTtl;
    std::chrono::nanoseconds deadline_ = kFoldQueryDefaultDeadline;
};

// The text form of a packed subnet id: "global" for 0, else the levels from the top byte down to the
// last non-zero one, in decimal, joined by ".".
std::string subnet_text(uint32_t subnet);

// The summaries as compact JSON: [{"fold_kind":..,"source_subnet":"..","generation":..,
// "buckets":[{"name":..,"count":..}]}], "[]" for none.
std::string summaries_to_json(std::span<const FoldSummary> summaries);

}  // namespace qel::zere::folds
