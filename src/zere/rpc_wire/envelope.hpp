#pragma once
// The request and response envelopes (the bodies of REQUEST and RESPONSE frames), the request-stream
// chunk body (REQUEST_CHUNK / REQUEST_END) and the response statuses. Integers little-endian.
//
// RpcRequest:   service length u8 (1..255) | service (UTF-8) | deadline_ns u64 | flags u16 |
//               header block | body length u32 (<= 4 MiB) | body
// RpcResponse:  status u16 | header block | body length u32 (<= 4 MiB) | body
// RequestChunk: call id u64 | chunk flags u16 | header block | body length u32 (<= 4 MiB) | body
//
// Encoders write the counts and lengths in their fixed widths without checking limits; check_bounds
// reports what the receiving decoder would refuse. Decoders copy the service name and headers and
// keep the body as a view of the input buffer; bytes after the body are ignored.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "zere/rpc_wire/headers.hpp"

namespace qel::zere::rpc {

// Request flag bits (chunk flags use FLAG_RPC_REQUEST_END only).
inline constexpr uint16_t FLAG_RPC_STREAMING_RESPONSE = 0x02;
inline constexpr uint16_t FLAG_RPC_TRACE_CONTEXT = 0x04;
inline constexpr uint16_t FLAG_RPC_CLIENT_STREAMING_REQUEST = 0x10;
inline constexpr uint16_t FLAG_RPC_REQUEST_END = 0x20;

inline constexpr size_t kMaxRpcServiceName = 255;

// The application status of typed services that cannot decode a request.
inline constexpr uint16_t QRPC_TYPED_BAD_REQUEST = 0x8000;
// The application status of typed services whose handler failed (the body is the handler's text).
inline constexpr uint16_t QRPC_TYPED_HANDLER_ERROR = 0x8001;

// A response status: a named status of wire value 0..9, or Application(code) for 10 and up.
class RpcStatus {
public:
    enum class Kind : uint8_t {
        Ok = 0,
        Reserved1 = 1,  // never sent
        Reserved2 = 2,  // never sent
        DeadlineExceeded = 3,
        Reserved4 = 4,  // never sent
        Cancelled = 5,
        Internal = 6,
        MalformedRequest = 7,
        CapabilityDenied = 8,
        OrgAdmissionDenied = 9,
        Application = 10,
    };

    constexpr RpcStatus() noexcept = default;
    // A named status; Kind::Application is given through application().
    constexpr RpcStatus(Kind kind) noexcept : kind_(kind), code_(static_cast<uint16_t>(kind)) {}  // NOLINT
    static constexpr RpcStatus application(uint16_t code) noexcept { return RpcStatus(Kind::Application, code); }
    // Below 10 a named status, otherwise Application(value).
    static constexpr RpcStatus from_wire(uint16_t value) noexcept {
        return value < 10 ? RpcStatus(static_cast<Kind>(value)) : application(value);
    }

    constexpr Kind kind() const noexcept { return kind_; }
    // The application code (Application only; for named statuses their number).
    constexpr uint16_t code() const noexcept { return code_; }
    constexpr uint16_t wire() const noexcept { return code_; }
    constexpr bool is_ok() const noexcept { return kind_ == Kind::Ok; }
    // "Ok", "DeadlineExceeded", ..., "Application".
    std::string_view name() const noexcept;

    friend constexpr bool operator==(const RpcStatus&, const RpcStatus&) = default;

private:
    constexpr RpcStatus(Kind kind, uint16_t code) noexcept : kind_(kind), code_(code) {}
    Kind kind_ = Kind::Ok;
    uint16_t code_ = 0;
};

struct RpcRequest {
    std::string service;
    std::vector<RpcHeader> headers;
    Bytes body;
    uint64_t deadline_ns = 0;  // ns since the Unix epoch; 0 = no deadline
    uint16_t flags = 0;

    size_t encoded_size() const noexcept;
    void encode(std::vector<uint8_t>& out) const;
    // The encoding without the body's bytes, which end it (encode is this, then the body).
    void encode_head(std::vector<uint8_t>& out) const;
    // `input` is the frame from byte 32 on.
    static Result<RpcRequest, RpcDecodeError> decode(Bytes input);
    // What the receiving decoder would refuse: service length 0 or above 255 or not UTF-8, the header
    // limits, a body above 4 MiB.
    Result<void, RpcDecodeError> check_bounds() const;
};

struct RpcResponse {
    std::vector<RpcHeader> headers;
    Bytes body;
    RpcStatus status;

    size_t encoded_size() const noexcept;
    void encode(std::vector<uint8_t>& out) const;
    // The encoding without the body's bytes, which end it (encode is this, then the body).
    void encode_head(std::vector<uint8_t>& out) const;
    static Result<RpcResponse, RpcDecodeError> decode(Bytes input);
    Result<void, RpcDecodeError> check_bounds() const;
};

// The body of a REQUEST_CHUNK (REQUEST_END when flags carry FLAG_RPC_REQUEST_END).
struct RequestChunk {
    uint64_t call_id = 0;  // must equal the frame's call id
    uint16_t flags = 0;
    std::vector<RpcHeader> headers;  // sent empty; decoded and discarded by receivers
    Bytes body;

    bool is_end() const noexcept { return (flags & FLAG_RPC_REQUEST_END) != 0; }
    size_t encoded_size() const noexcept;
    void encode(std::vector<uint8_t>& out) const;
    static Result<RequestChunk, RpcDecodeError> decode(Bytes input);
    Result<void, RpcDecodeError> check_bounds() const;
};

// A response body as the text of an error: the body when it is UTF-8, otherwise
// "<{} bytes of non-utf8 body>".
std::string response_body_message(std::span<const uint8_t> body);

}  // namespace qel::zere::rpc
