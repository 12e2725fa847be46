#include "zere/rpc/client/typed.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "base/invariant.hpp"

namespace qel::zere::rpc {

std::string typed_bad_request_message(const TypedDecodeError& e) {
    return fmt::format("typed handler: bad request body: {}", e.message);
}

namespace typed {

namespace {
std::unexpected<TypedDecodeError> fail(std::string_view text) {
    return std::unexpected(TypedDecodeError{std::string(text)});
}

template <class T>
Result<T, TypedDecodeError> lift(Result<T, RecordError> r) {
    if (!r) return std::unexpected(from_record_error(r.error()));
    return std::move(*r);
}
}  // namespace

TypedDecodeError from_record_error(const RecordError& e) {
    switch (e.kind) {
        case RecordError::Kind::EndOfInput: return {std::string(kTypedEndOfBuffer)};
        case RecordError::Kind::BadVarint: return {std::string(kTypedBadVarint)};
        case RecordError::Kind::BadUtf8: return {std::string(kTypedBadUtf8)};
        case RecordError::Kind::BadOptionByte: return {std::string(kTypedBadOptionTag)};
        case RecordError::Kind::InvalidValue: return {std::string(kTypedUnknownVariant)};
    }
    return {std::string(kTypedUnknownVariant)};
}

Result<uint8_t, TypedDecodeError> get_u8(RecordReader& r) { return lift(r.get_u8()); }
Result<uint16_t, TypedDecodeError> get_u16(RecordReader& r) { return lift(r.get_u16()); }
Result<uint32_t, TypedDecodeError> get_u32(RecordReader& r) { return lift(r.get_u32()); }
Result<uint64_t, TypedDecodeError> get_u64(RecordReader& r) { return lift(r.get_u64()); }
Result<std::string, TypedDecodeError> get_string(RecordReader& r) { return lift(r.get_string()); }
Result<uint64_t, TypedDecodeError> get_len(RecordReader& r) { return lift(r.get_len()); }

Result<bool, TypedDecodeError> get_bool(RecordReader& r) {
    auto b = r.get_u8();
    if (!b) return std::unexpected(from_record_error(b.error()));
    if (*b > 1) return fail(kTypedBadBool);
    return *b == 1;
}

Result<bool, TypedDecodeError> get_option_tag(RecordReader& r) { return lift(r.get_option_tag()); }

Result<uint32_t, TypedDecodeError> get_variant(RecordReader& r, uint32_t count) {
    auto v = r.get_u32();
    if (!v) return std::unexpected(from_record_error(v.error()));
    if (*v >= count) return fail(kTypedUnknownVariant);
    return *v;
}

size_t list_reserve(uint64_t count, size_t element_size) noexcept {
    constexpr size_t kMaxReserveBytes = size_t{1} << 20;
    const size_t cap = kMaxReserveBytes / std::max<size_t>(element_size, 1);
    return static_cast<size_t>(std::min<uint64_t>(count, cap));
}

}  // namespace typed

// ---- FoldQueryRequest ----

void FoldQueryRequest::encode(RecordWriter& w) const {
    w.put_u16(fold_kind);
    w.put_u8(static_cast<uint8_t>(mode));
}

Result<FoldQueryRequest, TypedDecodeError> FoldQueryRequest::decode(RecordReader& r) {
    auto kind = typed::get_u16(r);
    if (!kind) return std::unexpected(kind.error());
    auto mode = typed::get_u8(r);
    if (!mode) return std::unexpected(mode.error());
    if (*mode > 1) return std::unexpected(TypedDecodeError{std::string(kTypedUnknownVariant)});
    return FoldQueryRequest{*kind, static_cast<Mode>(*mode)};
}

// ---- the call ----

TypedUnaryCall unary_call_of(ZereRpc rpc) {
    return [rpc = std::move(rpc)](uint64_t target, std::string service, Bytes body, CallOptions options) {
        return rpc.call(target, std::move(service), std::move(body), std::move(options));
    };
}

rt::Task<Result<Bytes, RpcError>> call_typed_raw(TypedUnaryCall call, std::shared_ptr<rt::NodeClock> clock,
                                                 uint64_t target, std::string service, Bytes body,
                                                 std::chrono::nanoseconds deadline) {
    const uint64_t now = clock->monotonic_ns();
    const uint64_t span = deadline.count() < 0 ? 0 : static_cast<uint64_t>(deadline.count());
    if (span > UINT64_MAX - now) QEL_BUG("overflow when adding duration to instant");
    CallOptions options;
    options.deadline_ns = now + span;
    Result<UnaryReply, RpcError> reply = co_await call(target, std::move(service), std::move(body), std::move(options));
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::move(reply->body);
}

}  // namespace qel::zere::rpc
