#pragma once
// The header block carried by requests, responses and request-stream chunks, and the read cursor that
// every RPC wire decoder shares.
//
// Header block:  count u8 (<= 32), then per header: name length u8 (1..64), name (UTF-8),
//                value length u16 LE (<= 4096), value (any bytes).
// Order is kept and repeated names are allowed; the codec compares no names.
//
// Decoders copy header names and values out of the frame; bodies stay views of the received buffer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace qel::zere::rpc {

inline constexpr size_t kMaxRpcHeaders = 32;
inline constexpr size_t kMaxRpcHeaderName = 64;
inline constexpr size_t kMaxRpcHeaderValue = 4096;
inline constexpr size_t kMaxRpcBody = 4194304;  // 4 MiB

// Header names with a meaning to the system.
inline constexpr std::string_view kHeaderStreaming = "qrpc-streaming";
inline constexpr std::string_view kHeaderStreamWindowInitial = "qrpc-stream-window-initial";
inline constexpr std::string_view kHeaderRequestWindowInitial = "qrpc-request-window-initial";
inline constexpr std::string_view kHeaderOrgAdmission = "qel-org-admission";
inline constexpr std::string_view kHeaderTraceparent = "traceparent";
inline constexpr std::string_view kHeaderTracestate = "tracestate";
inline constexpr std::string_view kStreamingContinue = "continue";
inline constexpr std::string_view kStreamingEnd = "end";

// The failure of every RPC wire decoder; names the field where decoding stopped.
struct RpcDecodeError {
    enum class Kind : uint8_t { Truncated, TooLong, NonUtf8 };
    Kind kind = Kind::Truncated;
    std::string field;
    uint64_t length = 0;  // TooLong
    uint64_t limit = 0;   // TooLong

    static RpcDecodeError truncated(std::string_view field) { return {Kind::Truncated, std::string(field), 0, 0}; }
    static RpcDecodeError too_long(uint64_t length, uint64_t limit, std::string_view field) {
        return {Kind::TooLong, std::string(field), length, limit};
    }
    static RpcDecodeError non_utf8(std::string_view field) { return {Kind::NonUtf8, std::string(field), 0, 0}; }

    // "truncated payload at {}", "length {} exceeds limit {} for {}", "non-utf8 string in {}"
    std::string to_string() const;
    friend bool operator==(const RpcDecodeError&, const RpcDecodeError&) = default;
};

struct RpcHeader {
    std::string name;
    std::vector<uint8_t> value;

    static RpcHeader text(std::string_view name, std::string_view value) {
        return RpcHeader{std::string(name), std::vector<uint8_t>(value.begin(), value.end())};
    }
    std::string_view value_text() const noexcept { return {reinterpret_cast<const char*>(value.data()), value.size()}; }
    friend bool operator==(const RpcHeader&, const RpcHeader&) = default;
};

// A read position over a received buffer, shared by the envelope decoders and the header block
// decoder. Views it hands out share the buffer's storage.
class WireCursor {
public:
    explicit WireCursor(Bytes buffer) noexcept : buf_(std::move(buffer)) {}

    size_t remaining() const noexcept { return buf_.size() - pos_; }
    size_t position() const noexcept { return pos_; }
    // Each getter expects the caller to have checked remaining().
    uint8_t u8() noexcept { return buf_[pos_++]; }
    uint16_t u16() noexcept;
    uint32_t u32() noexcept;
    uint64_t u64() noexcept;
    std::span<const uint8_t> take_span(size_t n) noexcept {
        auto s = buf_.span().subspan(pos_, n);
        pos_ += n;
        return s;
    }
    Bytes take_view(size_t n) noexcept {
        Bytes b = buf_.slice(pos_, n);
        pos_ += n;
        return b;
    }

private:
    Bytes buf_;
    size_t pos_ = 0;
};

// Appends the header block. Counts and lengths are written in their fixed widths as given; limits are
// checked by check_rpc_headers, not here.
void encode_rpc_headers(std::span<const RpcHeader> headers, std::vector<uint8_t>& out);
// Bytes the header block of `headers` takes on the wire.
size_t encoded_headers_size(std::span<const RpcHeader> headers) noexcept;
// Reads one header block and advances the cursor past it; on the first error nothing is kept.
Result<std::vector<RpcHeader>, RpcDecodeError> decode_rpc_headers(WireCursor& cursor);
// The error the receiving decoder would report for this list (count, empty or long names, non-UTF-8
// names, long values), so a sender can refuse it before anything goes out.
Result<void, RpcDecodeError> check_rpc_headers(std::span<const RpcHeader> headers);

// The first header whose name equals `name` ignoring ASCII case.
const RpcHeader* find_header_ignore_case(std::span<const RpcHeader> headers, std::string_view name) noexcept;
// The first header whose name equals `name` exactly.
const RpcHeader* find_header(std::span<const RpcHeader> headers, std::string_view name) noexcept;
// A window value: unsigned 32-bit decimal, an optional leading '+' allowed; nothing else.
std::optional<uint32_t> parse_u32_header_value(std::span<const uint8_t> value) noexcept;

}  // namespace qel::zere::rpc
