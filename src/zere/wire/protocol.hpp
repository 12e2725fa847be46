#pragma once
// The mesh packet: a fixed 68-byte little-endian header followed by a payload. Three kinds share the
// header: handshake (flags 0x10, the Noise message follows unsealed), heartbeat (flags 0x20, a 16-byte
// tag of an empty plaintext follows) and sealed data (the framed events, encrypted with
// ChaCha20-Poly1305, then the tag).
//
// Header layout (offset, size, field):
//   0 2 magic 0x5145 (bytes 0x45 0x51)   2 1 version 1          3 1 flags
//   4 2 reserved                         6 1 reserved, not authenticated
//   7 1 reserved                         8 2 subprotocol_id    10 2 channel_hint
//  12 4 nonce prefix                    16 8 counter           24 8 session_id
//  32 8 stream_id                       40 8 sequence          48 8 origin_hash
//  56 8 reserved                        64 2 payload_len       66 2 event_count
// Bytes 12..23 are the AEAD nonce; the tag covers bytes 0..11 and 24..67 with byte 6 taken as 0.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "crypto/session.hpp"
#include "platform/net.hpp"
#include "zere/wire/crypto_workers.hpp"

namespace qel::zere {

inline constexpr size_t kHeaderLen = 68;
inline constexpr size_t kTagLen = 16;
inline constexpr size_t kAadLen = 56;
inline constexpr size_t kMaxDatagram = 8192;
// Largest payload of a sealed packet: events with their length prefixes, without the tag.
inline constexpr size_t kMaxPayload = kMaxDatagram - kHeaderLen - kTagLen;  // 8108
// Every event costs at least its 4-byte length prefix.
inline constexpr size_t MAX_EVENTS_PER_PACKET = kMaxPayload / 4;  // 2027
// The longest event a packet carries: the whole payload but its length prefix.
inline constexpr size_t kMaxEventLen = kMaxPayload - 4;        // 8104
inline constexpr size_t kHeartbeatLen = kHeaderLen + kTagLen;  // 84

inline constexpr uint16_t kMagic = 0x5145;
inline constexpr uint8_t kVersion = 1;
inline constexpr uint8_t kFlagReliable = 0x01;
inline constexpr uint8_t kFlagHandshake = 0x10;
inline constexpr uint8_t kFlagHeartbeat = 0x20;

using Key32 = crypto::Key32;
using SocketAddr = platform::SocketAddr;
using Aad = std::array<uint8_t, kAadLen>;

struct ReceivedPacket;

// The 68 header bytes with fixed-offset accessors.
class QelHeader {
public:
    QelHeader() noexcept : bytes_{} {}
    explicit QelHeader(std::span<const uint8_t, kHeaderLen> raw) noexcept;

    // The received datagram as a packet, or nothing when it is not one: shorter than 68 bytes, another
    // magic or version, payload_len >= 8109 or event_count >= 2028. Nothing else is checked here.
    static std::optional<ReceivedPacket> parse(Bytes datagram, const SocketAddr& source) noexcept;

    uint16_t magic() const noexcept { return u16(0); }
    uint8_t version() const noexcept { return bytes_[2]; }
    uint8_t flags() const noexcept { return bytes_[3]; }
    uint16_t subprotocol_id() const noexcept { return u16(8); }
    uint16_t channel_hint() const noexcept { return u16(10); }
    uint32_t nonce_prefix() const noexcept;
    uint64_t counter() const noexcept { return u64(16); }
    uint64_t session_id() const noexcept { return u64(24); }
    uint64_t stream_id() const noexcept { return u64(32); }
    uint64_t sequence() const noexcept { return u64(40); }
    uint64_t origin_hash() const noexcept { return u64(48); }
    uint16_t payload_len() const noexcept { return u16(64); }
    uint16_t event_count() const noexcept { return u16(66); }

    bool is_handshake() const noexcept { return (flags() & kFlagHandshake) != 0; }
    bool is_heartbeat() const noexcept { return (flags() & kFlagHeartbeat) != 0; }

    // Header bytes 0..11 then 24..67, byte 6 replaced by 0.
    Aad aad() const noexcept;

    const std::array<uint8_t, kHeaderLen>& bytes() const noexcept { return bytes_; }

private:
    uint16_t u16(size_t off) const noexcept;
    uint64_t u64(size_t off) const noexcept;
    std::array<uint8_t, kHeaderLen> bytes_;
};

struct ReceivedPacket {
    SocketAddr source;
    Bytes payload;  // the datagram after its header, sharing the datagram's storage
    QelHeader header;
};

// Splits an opened payload into at most `event_count` events (slices of `payload`). A truncated frame
// ends the list; bytes after the last counted frame are ignored. Never fails.
std::vector<Bytes> parse_event_frames(const Bytes& payload, uint16_t event_count);

// The payload of a sealed packet before sealing: each event as u32 length (little-endian) then its
// bytes. More than 2027 events is a caller fault (stops the process), as for PacketBuilder::build.
Bytes frame_events(std::span<const Bytes> events);

// A framed payload in two runs, sealed one after the other: `framed` (what frame_events writes, or its
// first bytes) and `tail`, its last bytes kept where they lie (a piece of a large body), often empty.
struct FramedPayload {
    Bytes framed;
    Bytes tail;
    size_t size() const noexcept { return framed.size() + tail.size(); }
};

// A packet that cannot be written. Sending it would only have every receiver drop it.
struct PacketError {
    enum class Kind { PayloadTooLarge };
    Kind kind = Kind::PayloadTooLarge;
    size_t payload_len = 0;
    std::string to_string() const;
};

// Why a received payload did not open.
struct OpenError {
    enum class Kind { BufferTooSmall, DecryptionFailed };
    Kind kind = Kind::DecryptionFailed;
    std::string to_string() const;  // "buffer too small" / "decryption failed"
    friend bool operator==(const OpenError&, const OpenError&) = default;
};

using SendCounter = std::shared_ptr<std::atomic<uint64_t>>;

// Writes packets of one session. One owner at a time; the only state shared between builders of a
// session is the send counter (one atomic add per packet).
class PacketBuilder {
public:
    PacketBuilder(const Key32& tx_key, uint64_t session_id, uint64_t origin_hash, SendCounter counter);
    ~PacketBuilder();
    PacketBuilder(const PacketBuilder&) = delete;
    PacketBuilder& operator=(const PacketBuilder&) = delete;

    // A builder for handshake packets before a session exists (session id 0, its own counter).
    static std::unique_ptr<PacketBuilder> for_handshake(const Key32& key);

    // Frames `events`, seals them under the next counter of the session and returns the packet.
    // More than 2027 events is a caller fault (stops the process); a payload beyond 8108 bytes, which
    // every receiver would refuse, is an error and consumes no counter.
    Result<Bytes, PacketError> build(uint64_t stream_id, uint64_t sequence, std::span<const Bytes> events,
                                     uint8_t flags);
    Result<Bytes, PacketError> build_subprotocol(uint64_t stream_id, uint64_t sequence, std::span<const Bytes> events,
                                                 uint8_t flags, uint16_t subprotocol_id);
    // Seals a payload framed beforehand (the events with their length prefixes, `event_count` of them,
    // see frame_events): a frame sent to many sessions is framed once and only sealed per session,
    // the cipher reading the frame and writing the packet in one pass.
    // `framed_tail`, when given, is the payload's last bytes, kept apart from `framed` (a large body
    // the packet's event carries a piece of): the cipher reads both where they lie.
    Result<Bytes, PacketError> seal_framed(uint64_t stream_id, uint64_t sequence, std::span<const uint8_t> framed,
                                           uint16_t event_count, uint8_t flags, uint16_t subprotocol_id,
                                           std::span<const uint8_t> framed_tail = {});
    // Several framed payloads of this session, sealed as seal_framed seals each: under consecutive
    // counters taken in one step (in the order given; a payload beyond 8108 bytes gets its error in
    // `out` and no counter). A batch worth it is sealed on the crypto workers (crypto_workers.hpp),
    // several packets at once; `out` then holds the packets in the order given. At most kSealBatchMax
    // packets; `out` at least as long as `packets`.
    struct FramedPacket {
        uint64_t stream_id = 0;
        uint64_t sequence = 0;
        std::span<const uint8_t> framed;
        uint16_t event_count = 0;
        uint8_t flags = 0;
        uint16_t subprotocol_id = 0;
        // Set instead of `framed` (and `event_count` 1): the payload is this one event behind its u32
        // length, sealed straight from the event's bytes, so no frame of it is built first.
        const Bytes* event = nullptr;
        // With `framed`: the payload's last bytes, read from where they lie (see seal_framed).
        std::span<const uint8_t> framed_tail;
        size_t payload_size() const noexcept { return event ? 4 + event->size() : framed.size() + framed_tail.size(); }
    };
    static constexpr size_t kSealBatchMax = 64;
    void seal_framed_batch(std::span<const FramedPacket> packets, std::span<Result<Bytes, PacketError>> out);
    // The same batch handed to the crypto workers without waiting: its counters are taken now, in
    // the order given, and the packets are written to `out` while the caller does something else;
    // they are there once the returned handle's finish has run. `packets`, the bytes they frame,
    // `out` and this builder must outlive that.
    CryptoWorkers::Started start_seal_framed_batch(std::span<const FramedPacket> packets,
                                                   std::span<Result<Bytes, PacketError>> out);
    // flags 0x10, payload_len = message length, everything else zero, then the message unsealed.
    Bytes build_handshake(std::span<const uint8_t> message);
    // The 84-byte heartbeat of this builder's session; consumes one counter value.
    Bytes build_heartbeat_packet();

    // Points the builder at another session: new key, counter and nonce prefix.
    void rekey(const Key32& tx_key, uint64_t session_id, SendCounter counter) noexcept;

    uint64_t session_id() const noexcept { return session_id_; }
    uint64_t origin_hash() const noexcept { return origin_hash_; }
    void set_origin_hash(uint64_t h) noexcept { origin_hash_ = h; }
    uint16_t channel_hint() const noexcept { return channel_hint_; }
    void set_channel_hint(uint16_t h) noexcept { channel_hint_ = h; }
    uint32_t nonce_prefix() const noexcept { return nonce_prefix_; }
    const SendCounter& counter() const noexcept { return counter_; }

private:
    Result<Bytes, PacketError> build_sealed(uint64_t stream_id, uint64_t sequence, std::span<const Bytes> events,
                                            uint8_t flags, uint16_t subprotocol_id, bool subprotocol);
    // Where each packet of a batch is written and under which counter (UINT64_MAX for one that does not
    // fit, whose error is in `out` then).
    struct BatchPlan {
        std::array<uint64_t, kSealBatchMax> counters{};
        std::array<uint8_t*, kSealBatchMax> at{};
    };
    // Takes the counters of the packets that can be written, in the packets' order, all in one step,
    // and puts every packet's place in one block into `out` (the errors of the others too); `largest`
    // is the longest payload.
    BatchPlan plan_batch(std::span<const FramedPacket> packets, std::span<Result<Bytes, PacketError>> out,
                         size_t& largest);
    // Seals one packet of a batch under its counter into its place.
    void seal_batch_item(const FramedPacket& p, uint64_t counter, uint8_t* buf) const;
    // Header, counter and seal of a packet whose `payload_len` payload bytes are at buf + kHeaderLen
    // (or, when `plain` is given, are read from there and written sealed into buf).
    // Under `counter`, taken from the session's counter by the caller: reads only the builder's fixed
    // fields, so the packets of a batch are sealed on several threads at once.
    void seal_into(uint8_t* buf, uint64_t stream_id, uint64_t sequence, size_t payload_len, uint16_t event_count,
                   uint8_t flags, uint16_t subprotocol_id, bool subprotocol, const uint8_t* plain,
                   uint64_t counter) const;
    // The same for a payload of one event behind its u32 length, read from `event` (the cipher reads the
    // event and writes the packet; the packet is the one seal_into makes of the framed event).
    void seal_event_into(uint8_t* buf, uint64_t stream_id, uint64_t sequence, std::span<const uint8_t> event,
                         uint8_t flags, uint16_t subprotocol_id, uint64_t counter) const;
    // The same for a payload read from two runs, `first` then `second`, holding `event_count` events.
    void seal_two_into(uint8_t* buf, uint64_t stream_id, uint64_t sequence, std::span<const uint8_t> first,
                       std::span<const uint8_t> second, uint16_t event_count, uint8_t flags, uint16_t subprotocol_id,
                       uint64_t counter) const;
    // Writes the header of a sealed packet into `buf` under `counter`; its nonce is at buf + 12.
    Aad write_sealed_header(uint8_t* buf, uint64_t stream_id, uint64_t sequence, size_t payload_len,
                            uint16_t event_count, uint8_t flags, uint16_t subprotocol_id, uint64_t counter) const;

    Key32 key_{};
    SendCounter counter_;
    uint64_t session_id_ = 0;
    uint64_t origin_hash_ = 0;
    uint32_t nonce_prefix_ = 0;
    uint16_t channel_hint_ = 0;
    std::array<uint8_t, kTagLen> scratch_{};
};

// The receive half of a session's packet keys.
class SessionCipher {
public:
    SessionCipher(const Key32& rx_key, uint64_t session_id) noexcept;
    ~SessionCipher();
    SessionCipher(const SessionCipher&) = delete;
    SessionCipher& operator=(const SessionCipher&) = delete;

    // Authenticates and decrypts `payload` (ciphertext then tag) with the nonce made of this session's
    // own prefix and `counter`. Nothing changes on failure; the caller consults the replay window only
    // after a success.
    Result<Bytes, OpenError> open_packet(uint64_t counter, std::span<const uint8_t, kAadLen> aad,
                                         const Bytes& payload) const;
    // The same check, decrypting where the payload lies: `writable` is payload.data() of storage the
    // caller alone holds and may rewrite. The plaintext is then a slice of `payload` (no allocation,
    // no copy). A payload that fails the check is cleared; the caller drops it.
    Result<Bytes, OpenError> open_packet_in_place(uint64_t counter, std::span<const uint8_t, kAadLen> aad,
                                                  const Bytes& payload, uint8_t* writable) const;

    uint32_t nonce_prefix() const noexcept { return nonce_prefix_; }

private:
    Key32 key_{};
    uint32_t nonce_prefix_ = 0;
};

// The 12-byte nonce: prefix then counter, little-endian.
std::array<uint8_t, 12> make_nonce(uint32_t prefix, uint64_t counter) noexcept;

}  // namespace qel::zere
