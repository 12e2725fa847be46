#include "zere/rpc_wire/envelope.hpp"

#include <fmt/format.h>

#include "base/le_bytes.hpp"
#include "base/record_codec.hpp"

namespace qel::zere::rpc {

namespace {

using E = RpcDecodeError;

void put_u16(std::vector<uint8_t>& out, uint16_t v) { le::put(out, v); }
void put_u32(std::vector<uint8_t>& out, uint32_t v) { le::put(out, v); }
void put_u64(std::vector<uint8_t>& out, uint64_t v) { le::put(out, v); }

// Every envelope ends with its header block, then the body (u32 length and bytes).
size_t tail_size(std::span<const RpcHeader> headers, const Bytes& body) noexcept {
    return encoded_headers_size(headers) + 4 + body.size();
}

// The tail up to the body's bytes: the header block and the body's length.
void put_tail_head(std::vector<uint8_t>& out, std::span<const RpcHeader> headers, const Bytes& body) {
    encode_rpc_headers(headers, out);
    put_u32(out, static_cast<uint32_t>(body.size()));
}

void put_tail(std::vector<uint8_t>& out, std::span<const RpcHeader> headers, const Bytes& body) {
    put_tail_head(out, headers, body);
    out.insert(out.end(), body.begin(), body.end());
}

struct Tail {
    std::vector<RpcHeader> headers;
    Bytes body;  // a view of the input
};

Result<Tail, RpcDecodeError> get_tail(WireCursor& c) {
    auto headers = decode_rpc_headers(c);
    if (!headers) return std::unexpected(std::move(headers.error()));
    if (c.remaining() < 4) return std::unexpected(E::truncated("body length"));
    const uint32_t len = c.u32();
    if (len > kMaxRpcBody) return std::unexpected(E::too_long(len, kMaxRpcBody, "body"));
    if (c.remaining() < len) return std::unexpected(E::truncated("body bytes"));
    return Tail{std::move(*headers), c.take_view(len)};
}

Result<void, RpcDecodeError> check_tail(std::span<const RpcHeader> headers, const Bytes& body) {
    if (auto h = check_rpc_headers(headers); !h) return h;
    if (body.size() > kMaxRpcBody) return std::unexpected(E::too_long(body.size(), kMaxRpcBody, "body"));
    return {};
}

}  // namespace

std::string_view RpcStatus::name() const noexcept {
    switch (kind_) {
        case Kind::Ok: return "Ok";
        case Kind::Reserved1: return "Reserved1";
        case Kind::Reserved2: return "Reserved2";
        case Kind::DeadlineExceeded: return "DeadlineExceeded";
        case Kind::Reserved4: return "Reserved4";
        case Kind::Cancelled: return "Cancelled";
        case Kind::Internal: return "Internal";
        case Kind::MalformedRequest: return "MalformedRequest";
        case Kind::CapabilityDenied: return "CapabilityDenied";
        case Kind::OrgAdmissionDenied: return "OrgAdmissionDenied";
        case Kind::Application: return "Application";
    }
    return "Application";
}

// ---- RpcRequest ----

size_t RpcRequest::encoded_size() const noexcept { return 1 + service.size() + 8 + 2 + tail_size(headers, body); }

void RpcRequest::encode(std::vector<uint8_t>& out) const {
    out.reserve(out.size() + encoded_size());
    encode_head(out);
    out.insert(out.end(), body.begin(), body.end());
}

void RpcRequest::encode_head(std::vector<uint8_t>& out) const {
    out.push_back(static_cast<uint8_t>(service.size()));
    out.insert(out.end(), service.begin(), service.end());
    put_u64(out, deadline_ns);
    put_u16(out, flags);
    put_tail_head(out, headers, body);
}

Result<RpcRequest, RpcDecodeError> RpcRequest::decode(Bytes input) {
    WireCursor c(std::move(input));
    if (c.remaining() < 1) return std::unexpected(E::truncated("service length"));
    const size_t service_len = c.u8();
    if (service_len == 0) return std::unexpected(E::truncated("empty service name"));
    if (c.remaining() < service_len) return std::unexpected(E::truncated("service bytes"));
    const auto s = c.take_span(service_len);
    const std::string_view service_text(reinterpret_cast<const char*>(s.data()), s.size());
    if (!utf8_valid(service_text)) return std::unexpected(E::non_utf8("service"));
    if (c.remaining() < 8) return std::unexpected(E::truncated("deadline_ns"));
    const uint64_t deadline = c.u64();
    if (c.remaining() < 2) return std::unexpected(E::truncated("flags"));
    const uint16_t flags = c.u16();
    auto tail = get_tail(c);
    if (!tail) return std::unexpected(std::move(tail.error()));
    RpcRequest r;
    r.service.assign(service_text);
    r.headers = std::move(tail->headers);
    r.body = std::move(tail->body);
    r.deadline_ns = deadline;
    r.flags = flags;
    return r;
}

Result<void, RpcDecodeError> RpcRequest::check_bounds() const {
    if (service.empty()) return std::unexpected(E::truncated("empty service name"));
    if (service.size() > kMaxRpcServiceName)
        return std::unexpected(E::too_long(service.size(), kMaxRpcServiceName, "service"));
    if (!utf8_valid(service)) return std::unexpected(E::non_utf8("service"));
    return check_tail(headers, body);
}

// ---- RpcResponse ----

size_t RpcResponse::encoded_size() const noexcept { return 2 + tail_size(headers, body); }

void RpcResponse::encode(std::vector<uint8_t>& out) const {
    out.reserve(out.size() + encoded_size());
    encode_head(out);
    out.insert(out.end(), body.begin(), body.end());
}

void RpcResponse::encode_head(std::vector<uint8_t>& out) const {
    put_u16(out, status.wire());
    put_tail_head(out, headers, body);
}

Result<RpcResponse, RpcDecodeError> RpcResponse::decode(Bytes input) {
    WireCursor c(std::move(input));
    if (c.remaining() < 2) return std::unexpected(E::truncated("status"));
    const RpcStatus status = RpcStatus::from_wire(c.u16());
    auto tail = get_tail(c);
    if (!tail) return std::unexpected(std::move(tail.error()));
    RpcResponse r;
    r.headers = std::move(tail->headers);
    r.body = std::move(tail->body);
    r.status = status;
    return r;
}

Result<void, RpcDecodeError> RpcResponse::check_bounds() const { return check_tail(headers, body); }

// ---- RequestChunk ----

size_t RequestChunk::encoded_size() const noexcept { return 8 + 2 + tail_size(headers, body); }

void RequestChunk::encode(std::vector<uint8_t>& out) const {
    out.reserve(out.size() + encoded_size());
    put_u64(out, call_id);
    put_u16(out, flags);
    put_tail(out, headers, body);
}

Result<RequestChunk, RpcDecodeError> RequestChunk::decode(Bytes input) {
    WireCursor c(std::move(input));
    if (c.remaining() < 8) return std::unexpected(E::truncated("call_id"));
    const uint64_t call_id = c.u64();
    if (c.remaining() < 2) return std::unexpected(E::truncated("flags"));
    const uint16_t flags = c.u16();
    auto tail = get_tail(c);
    if (!tail) return std::unexpected(std::move(tail.error()));
    RequestChunk r;
    r.call_id = call_id;
    r.flags = flags;
    r.headers = std::move(tail->headers);
    r.body = std::move(tail->body);
    return r;
}

Result<void, RpcDecodeError> RequestChunk::check_bounds() const { return check_tail(headers, body); }

std::string response_body_message(std::span<const uint8_t> body) {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    if (utf8_valid(text)) return std::string(text);
    return fmt::format("<{} bytes of non-utf8 body>", body.size());
}

}  // namespace qel::zere::rpc
