#pragma once
// Typed calls: a unary call whose request and response bodies are records in the compact binary record
// encoding (base/record_codec). One generic operation per (request, response) record pair: encode the
// request, run one direct-addressed unary call under an absolute deadline, decode the response. No
// discovery, no retry; a non-success status comes back as the unary call's RpcError unchanged.
//
// A record type R used here provides
//     void encode(RecordWriter&) const;
//     static Result<R, TypedDecodeError> decode(RecordReader&);
// and decodes with the helpers below, so that a failure carries the texts callers see.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bytes.hpp"
#include "base/record_codec.hpp"
#include "base/result.hpp"
#include "runtime/runtime.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc_wire/error.hpp"

namespace qel::zere::rpc {

// The service names of the two typed services.
inline constexpr std::string_view kFoldQueryService = "fold.query";
inline constexpr std::string_view kRegistryService = "aggregator.registry";
// Both clients start with this per-request deadline; their setters take milliseconds, 0 meaning this.
inline constexpr std::chrono::milliseconds kTypedDefaultDeadline{3000};

// A record decoding failure with the decoder's text.
struct TypedDecodeError {
    std::string message;
    const std::string& to_string() const noexcept { return message; }
    friend bool operator==(const TypedDecodeError&, const TypedDecodeError&) = default;
};

// Decoder texts.
inline constexpr std::string_view kTypedEndOfBuffer = "Hit the end of buffer, expected more data";
inline constexpr std::string_view kTypedBadBool = "Found a bool that wasn't 0 or 1";
inline constexpr std::string_view kTypedBadUtf8 = "Tried to parse invalid utf-8";
inline constexpr std::string_view kTypedBadVarint = "Varint does not end within the size of its type";
inline constexpr std::string_view kTypedBadOptionTag = "Invalid Option tag, expected 0 or 1";
inline constexpr std::string_view kTypedUnknownVariant = "Failed to deserialize: unknown variant index";
// The message of a typed service that cannot decode a request (sent with QRPC_TYPED_BAD_REQUEST).
std::string typed_bad_request_message(const TypedDecodeError& e);

// Reading helpers with the typed texts. Lists never reserve on an announced count alone: a count above
// the bytes left is the end of the buffer, and at most 1 MiB of elements is reserved at once.
namespace typed {
TypedDecodeError from_record_error(const RecordError& e);
Result<uint8_t, TypedDecodeError> get_u8(RecordReader& r);
Result<uint16_t, TypedDecodeError> get_u16(RecordReader& r);
Result<uint32_t, TypedDecodeError> get_u32(RecordReader& r);
Result<uint64_t, TypedDecodeError> get_u64(RecordReader& r);
Result<bool, TypedDecodeError> get_bool(RecordReader& r);
Result<std::string, TypedDecodeError> get_string(RecordReader& r);
Result<bool, TypedDecodeError> get_option_tag(RecordReader& r);
// A variant index below `count`.
Result<uint32_t, TypedDecodeError> get_variant(RecordReader& r, uint32_t count);
Result<uint64_t, TypedDecodeError> get_len(RecordReader& r);
// How many elements of `element_size` bytes a list of `count` may reserve up front.
size_t list_reserve(uint64_t count, size_t element_size) noexcept;

template <class T, class F>
Result<std::vector<T>, TypedDecodeError> get_list(RecordReader& r, F&& get) {
    auto n = get_len(r);
    if (!n) return std::unexpected(n.error());
    std::vector<T> items;
    items.reserve(list_reserve(*n, sizeof(T)));
    for (uint64_t i = 0; i < *n; ++i) {
        auto v = get(r);
        if (!v) return std::unexpected(v.error());
        items.push_back(std::move(*v));
    }
    return items;
}
template <class F>
auto get_option(RecordReader& r, F&& get)
    -> Result<std::optional<typename std::invoke_result_t<F, RecordReader&>::value_type>, TypedDecodeError> {
    using T = typename std::invoke_result_t<F, RecordReader&>::value_type;
    Result<std::optional<T>, TypedDecodeError> out(std::in_place);
    auto tag = get_option_tag(r);
    if (!tag) {
        out = std::unexpected(tag.error());
        return out;
    }
    if (*tag) {
        auto v = get(r);
        if (!v) {
            out = std::unexpected(v.error());
            return out;
        }
        out->emplace(std::move(*v));
    }
    return out;
}
}  // namespace typed

// ---- the record of the fold-query service (the registry records live with the registry client) ----

// "fold.query" request: fold kind (u16 varint), then one byte mode.
struct FoldQueryRequest {
    enum class Mode : uint8_t { QueryLatest = 0, SummarizeNow = 1 };
    uint16_t fold_kind = 0;
    Mode mode = Mode::QueryLatest;

    void encode(RecordWriter& w) const;
    static Result<FoldQueryRequest, TypedDecodeError> decode(RecordReader& r);
    friend bool operator==(const FoldQueryRequest&, const FoldQueryRequest&) = default;
};

// ---- the call ----

// The outcome of a typed call that did not succeed: the unary call's error, or a codec failure text
// (no direction).
struct TypedCallError {
    std::variant<RpcError, std::string> error;

    bool is_codec() const noexcept { return std::holds_alternative<std::string>(error); }
    const RpcError* rpc() const noexcept { return std::get_if<RpcError>(&error); }
    const std::string* codec() const noexcept { return std::get_if<std::string>(&error); }
    std::string to_string() const { return is_codec() ? *codec() : rpc()->to_string(); }
};

// A typed client's error made from a typed call's failure: Kind::Codec with the codec's text, else
// Kind::Rpc with the unary call's error (the client error carries `kind`, `rpc` and `text`).
template <class ClientError>
ClientError client_error_of(TypedCallError e) {
    ClientError out;
    if (e.is_codec()) {
        out.kind = ClientError::Kind::Codec;
        out.text = std::get<std::string>(std::move(e.error));
    } else {
        out.kind = ClientError::Kind::Rpc;
        out.rpc = std::get<RpcError>(std::move(e.error));
    }
    return out;
}

// The unary call a typed call runs (ZereRpc::call by default; tests put another in).
using TypedUnaryCall = std::function<rt::Task<Result<UnaryReply, RpcError>>(uint64_t target, std::string service,
                                                                            Bytes body, CallOptions options)>;
TypedUnaryCall unary_call_of(ZereRpc rpc);

// The typed call over raw bodies: encodes nothing, decodes nothing; the deadline is the clock's now
// plus `deadline` with every other option at its default.
rt::Task<Result<Bytes, RpcError>> call_typed_raw(TypedUnaryCall call, std::shared_ptr<rt::NodeClock> clock,
                                                 uint64_t target, std::string service, Bytes body,
                                                 std::chrono::nanoseconds deadline);

// Decodes a response record from a body, from its start; bytes after the record are ignored.
template <class Resp>
Result<Resp, TypedDecodeError> decode_typed(std::span<const uint8_t> body) {
    RecordReader r(body);
    return Resp::decode(r);
}

template <class Req>
Bytes encode_typed(const Req& request) {
    RecordWriter w;
    request.encode(w);
    return Bytes(w.take());
}

// The request is taken by value: the task may start after the caller's expression has ended.
template <class Req, class Resp>
rt::Task<Result<Resp, TypedCallError>> call_typed(TypedUnaryCall call, std::shared_ptr<rt::NodeClock> clock,
                                                  uint64_t target, std::string service, Req request,
                                                  std::chrono::nanoseconds deadline) {
    Bytes body = encode_typed(request);
    Result<Bytes, RpcError> reply = co_await call_typed_raw(std::move(call), std::move(clock), target,
                                                            std::move(service), std::move(body), deadline);
    if (!reply) co_return std::unexpected(TypedCallError{std::move(reply.error())});
    Result<Resp, TypedDecodeError> decoded = decode_typed<Resp>(reply->span());
    if (!decoded) co_return std::unexpected(TypedCallError{std::move(decoded.error().message)});
    co_return std::move(*decoded);
}

// Over a ZereRpc handle, with its node clock.
template <class Req, class Resp>
rt::Task<Result<Resp, TypedCallError>> call_typed(const ZereRpc& rpc, uint64_t target, std::string service,
                                                  const Req& request, std::chrono::nanoseconds deadline) {
    return call_typed<Req, Resp>(unary_call_of(rpc), rpc.core()->clock, target, std::move(service), request, deadline);
}

}  // namespace qel::zere::rpc
