#include "zere/rpc_wire/headers.hpp"

#include <fmt/format.h>

#include "base/le_bytes.hpp"
#include "base/record_codec.hpp"

namespace qel::zere::rpc {

std::string RpcDecodeError::to_string() const {
    switch (kind) {
        case Kind::Truncated: return fmt::format("truncated payload at {}", field);
        case Kind::TooLong: return fmt::format("length {} exceeds limit {} for {}", length, limit, field);
        case Kind::NonUtf8: return fmt::format("non-utf8 string in {}", field);
    }
    return fmt::format("truncated payload at {}", field);
}

uint16_t WireCursor::u16() noexcept {
    const uint8_t* p = buf_.data() + pos_;
    pos_ += 2;
    return le::get16(p);
}

uint32_t WireCursor::u32() noexcept {
    const uint8_t* p = buf_.data() + pos_;
    pos_ += 4;
    return le::get32(p);
}

uint64_t WireCursor::u64() noexcept {
    const uint8_t* p = buf_.data() + pos_;
    pos_ += 8;
    return le::get64(p);
}

void encode_rpc_headers(std::span<const RpcHeader> headers, std::vector<uint8_t>& out) {
    out.push_back(static_cast<uint8_t>(headers.size()));
    for (const RpcHeader& h : headers) {
        out.push_back(static_cast<uint8_t>(h.name.size()));
        out.insert(out.end(), h.name.begin(), h.name.end());
        const auto n = static_cast<uint16_t>(h.value.size());
        le::put(out, n);
        out.insert(out.end(), h.value.begin(), h.value.end());
    }
}

size_t encoded_headers_size(std::span<const RpcHeader> headers) noexcept {
    size_t n = 1;
    for (const RpcHeader& h : headers) n += 1 + h.name.size() + 2 + h.value.size();
    return n;
}

Result<std::vector<RpcHeader>, RpcDecodeError> decode_rpc_headers(WireCursor& c) {
    using E = RpcDecodeError;
    if (c.remaining() < 1) return std::unexpected(E::truncated("headers count"));
    const size_t count = c.u8();
    if (count > kMaxRpcHeaders) return std::unexpected(E::too_long(count, kMaxRpcHeaders, "headers"));
    std::vector<RpcHeader> headers;
    headers.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        if (c.remaining() < 1) return std::unexpected(E::truncated("header name length"));
        const size_t name_len = c.u8();
        if (name_len == 0) return std::unexpected(E::truncated("empty header name"));
        if (name_len > kMaxRpcHeaderName)
            return std::unexpected(E::too_long(name_len, kMaxRpcHeaderName, "header name"));
        if (c.remaining() < name_len) return std::unexpected(E::truncated("header name bytes"));
        const auto name = c.take_span(name_len);
        const std::string_view name_text(reinterpret_cast<const char*>(name.data()), name.size());
        if (!utf8_valid(name_text)) return std::unexpected(E::non_utf8("header name"));
        if (c.remaining() < 2) return std::unexpected(E::truncated("header value length"));
        const size_t value_len = c.u16();
        if (value_len > kMaxRpcHeaderValue)
            return std::unexpected(E::too_long(value_len, kMaxRpcHeaderValue, "header value"));
        if (c.remaining() < value_len) return std::unexpected(E::truncated("header value bytes"));
        const auto value = c.take_span(value_len);
        headers.push_back(RpcHeader{std::string(name_text), std::vector<uint8_t>(value.begin(), value.end())});
    }
    return headers;
}

Result<void, RpcDecodeError> check_rpc_headers(std::span<const RpcHeader> headers) {
    using E = RpcDecodeError;
    if (headers.size() > kMaxRpcHeaders) return std::unexpected(E::too_long(headers.size(), kMaxRpcHeaders, "headers"));
    for (const RpcHeader& h : headers) {
        if (h.name.empty()) return std::unexpected(E::truncated("empty header name"));
        if (h.name.size() > kMaxRpcHeaderName)
            return std::unexpected(E::too_long(h.name.size(), kMaxRpcHeaderName, "header name"));
        if (!utf8_valid(h.name)) return std::unexpected(E::non_utf8("header name"));
        if (h.value.size() > kMaxRpcHeaderValue)
            return std::unexpected(E::too_long(h.value.size(), kMaxRpcHeaderValue, "header value"));
    }
    return {};
}

namespace {
bool equal_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}
}  // namespace

const RpcHeader* find_header_ignore_case(std::span<const RpcHeader> headers, std::string_view name) noexcept {
    for (const RpcHeader& h : headers)
        if (equal_ignore_ascii_case(h.name, name)) return &h;
    return nullptr;
}

const RpcHeader* find_header(std::span<const RpcHeader> headers, std::string_view name) noexcept {
    for (const RpcHeader& h : headers)
        if (h.name == name) return &h;
    return nullptr;
}

std::optional<uint32_t> parse_u32_header_value(std::span<const uint8_t> value) noexcept {
    size_t i = 0;
    if (!value.empty() && value[0] == '+') i = 1;
    if (i == value.size()) return std::nullopt;
    uint64_t v = 0;
    for (; i < value.size(); ++i) {
        const uint8_t c = value[i];
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

}  // namespace qel::zere::rpc
