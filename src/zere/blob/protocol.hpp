#pragma once
// Blob transfer wire format: transfer stream ids, the request and answer-header records, data framing,
// the chunk digest text and the error of a fetch.
//
// A requester names a chunk by its 32-byte BLAKE3 hash in a `TransferControl::Request` (subprotocol
// 0x1100, one event of 0x00 + 32 bytes). The holder answers on a reliable stream with the same transfer
// stream id: first a `TransferHeader` (Found 0x00 + LEB128 total_len, or NotFound 0x01), then after
// Found the chunk in data frames of at most 8000 bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/adapter_error.hpp"
#include "base/bytes.hpp"
#include "base/peer_failure.hpp"
#include "base/record_codec.hpp"
#include "base/result.hpp"

namespace qel::zere::blob {

using Hash32 = std::array<uint8_t, 32>;

inline constexpr uint16_t kTransferSubprotocol = 0x1100;
inline constexpr size_t kFrameSize = 8000;
inline constexpr uint64_t kMaxChunkLen = 16'777'216;
// How far ahead of the next packet in order an answer packet may arrive and be kept. The requester's
// reliable stream admits, and acknowledges, packets up to its receive window (2048 packets for the
// requester's window) beyond the first gap; a packet it acknowledged is never sent again, so the
// reassembly keeps everything the stream can admit, with room to spare for packets handed over out
// of order. (At 1024, a stream whose congestion window passed that many packets of the path's small
// frames lost the packets beyond it, and its fetch waited out its deadline.)
inline constexpr uint64_t kReorderWindow = 4096;
// Stream settings of the two ends of a transfer stream.
inline constexpr uint32_t kRequesterWindowBytes = 65536;
inline constexpr uint32_t kHolderWindowBytes = 256000;

// Transfer stream ids: bit 61 set, bit 48 (the channel-stream bit) clear.
constexpr uint64_t transfer_stream_id(uint64_t nonce) noexcept {
    return (nonce & 0x0000FFFFFFFFFFFFULL) | 0x2000000000000000ULL;
}
constexpr bool is_transfer_stream_id(uint64_t stream_id) noexcept {
    return (stream_id & 0x2001000000000000ULL) == 0x2000000000000000ULL;
}
// A fresh id with 48 random bits (not a counter: a holder must not learn from the ids how many
// fetches this process made, nor guess the next one). Distinct only with high odds: a fetch redraws
// while its id is taken by another one in flight.
uint64_t next_transfer_stream_id() noexcept;

// The 64 lower-case hex digits of a digest.
std::string hex_digest(std::span<const uint8_t, 32> digest);

// Requester -> holder. One variant only.
struct TransferRequest {
    Hash32 hash{};
    friend bool operator==(const TransferRequest&, const TransferRequest&) = default;
};
std::vector<uint8_t> encode_request(const TransferRequest& request);
// Reads one request event; nullopt for an empty event, a malformed varint, a variant other than 0 or
// fewer than 32 hash bytes (such events are ignored, never answered).
std::optional<TransferRequest> decode_request(std::span<const uint8_t> event) noexcept;

// Holder -> requester: the first frame of an answer.
struct HeaderFound {
    uint64_t total_len = 0;
    friend bool operator==(const HeaderFound&, const HeaderFound&) = default;
};
struct HeaderNotFound {
    friend bool operator==(const HeaderNotFound&, const HeaderNotFound&) = default;
};
using TransferHeader = std::variant<HeaderFound, HeaderNotFound>;
std::vector<uint8_t> encode_header(const TransferHeader& header);
Result<TransferHeader, RecordError> decode_header(std::span<const uint8_t> event);

// The frames the holder sends for a lookup result: Found + data frames of `frame_size` bytes (the
// last may be shorter; slices of `chunk`, never copied), or the single NotFound byte. Frames are
// kFrameSize bytes unless the path to the requester carries less in one unfragmented datagram (the
// link's `frame_bytes`): the requester reads frames of any size until it holds the announced length.
std::vector<Bytes> answer_frames(const std::optional<Bytes>& chunk, size_t frame_size = kFrameSize);

// The error of a fetch. NoEngine (the local node serves no blob transfer) reads as a Transport
// failure in its text; the C face gives it a code of its own.
struct TransferError {
    enum class Kind : uint8_t { HashMismatch, NotFound, Transport, NoEngine };
    Kind kind = Kind::Transport;
    std::string message;  // NotFound, Transport and NoEngine
    Hash32 expected{};    // HashMismatch
    Hash32 actual{};      // HashMismatch
    // Transport only: the fetch ended at the node's failure of its holder (`message` is "blob
    // transfer: " and the failure's text). None otherwise.
    std::optional<PeerFailure> peer_failure;

    static TransferError not_found(std::string m) { return {Kind::NotFound, std::move(m), {}, {}}; }
    static TransferError transport(std::string m) { return {Kind::Transport, std::move(m), {}, {}}; }
    static TransferError peer_failed(const AdapterError& failure) {
        return {Kind::Transport, "blob transfer: " + failure.message, {}, {}, failure.peer_failure};
    }
    bool is_peer_failed() const noexcept { return kind == Kind::Transport && peer_failure.has_value(); }
    static TransferError no_engine() {
        return {Kind::NoEngine, "blob transfer: engine not installed (serve_blob_transfer?)", {}, {}};
    }
    static TransferError mismatch(const Hash32& expected, const Hash32& actual) {
        return {Kind::HashMismatch, {}, expected, actual};
    }
    std::string to_string() const;
    friend bool operator==(const TransferError&, const TransferError&) = default;
};

using FetchResult = Result<Bytes, TransferError>;

}  // namespace qel::zere::blob
