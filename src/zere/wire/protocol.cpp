#include "zere/wire/protocol.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/invariant.hpp"
#include "base/secure.hpp"
#include "crypto/aead.hpp"
#include "zere/wire/crypto_workers.hpp"

static_assert(std::endian::native == std::endian::little, "the packet layout is written in host order");

namespace qel::zere {
namespace {

void put16(uint8_t* p, uint16_t v) noexcept { std::memcpy(p, &v, 2); }
void put32(uint8_t* p, uint32_t v) noexcept { std::memcpy(p, &v, 4); }
void put64(uint8_t* p, uint64_t v) noexcept { std::memcpy(p, &v, 8); }
uint32_t get32(const uint8_t* p) noexcept {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint32_t prefix_of(uint64_t session_id) noexcept {
    return static_cast<uint32_t>(session_id >> 32) ^ static_cast<uint32_t>(session_id);
}

// Header fields outside the nonce, written straight into their header places. The AAD is then read
// back from the same 68 bytes, so header and AAD can never disagree.
struct HeaderFields {
    uint8_t flags = 0;
    uint16_t subprotocol_id = 0;
    uint16_t channel_hint = 0;
    uint64_t session_id = 0;
    uint64_t stream_id = 0;
    uint64_t sequence = 0;
    uint64_t origin_hash = 0;
    uint16_t payload_len = 0;
    uint16_t event_count = 0;
};

void write_header(uint8_t* h, const HeaderFields& f) noexcept {
    std::memset(h, 0, kHeaderLen);
    put16(h + 0, kMagic);
    h[2] = kVersion;
    h[3] = f.flags;
    put16(h + 8, f.subprotocol_id);
    put16(h + 10, f.channel_hint);
    put64(h + 24, f.session_id);
    put64(h + 32, f.stream_id);
    put64(h + 40, f.sequence);
    put64(h + 48, f.origin_hash);
    put16(h + 64, f.payload_len);
    put16(h + 66, f.event_count);
}

Aad aad_of(const uint8_t* h) noexcept {
    Aad a;
    std::memcpy(a.data(), h, 12);
    std::memcpy(a.data() + 12, h + 24, 44);
    a[6] = 0;
    return a;
}

}  // namespace

std::array<uint8_t, 12> make_nonce(uint32_t prefix, uint64_t counter) noexcept {
    std::array<uint8_t, 12> n;
    put32(n.data(), prefix);
    put64(n.data() + 4, counter);
    return n;
}

// ---- header ----

QelHeader::QelHeader(std::span<const uint8_t, kHeaderLen> raw) noexcept {
    std::memcpy(bytes_.data(), raw.data(), kHeaderLen);
}

uint16_t QelHeader::u16(size_t off) const noexcept {
    uint16_t v;
    std::memcpy(&v, bytes_.data() + off, 2);
    return v;
}

uint64_t QelHeader::u64(size_t off) const noexcept {
    uint64_t v;
    std::memcpy(&v, bytes_.data() + off, 8);
    return v;
}

uint32_t QelHeader::nonce_prefix() const noexcept { return get32(bytes_.data() + 12); }

Aad QelHeader::aad() const noexcept { return aad_of(bytes_.data()); }

std::optional<ReceivedPacket> QelHeader::parse(Bytes datagram, const SocketAddr& source) noexcept {
    if (datagram.size() < kHeaderLen) return std::nullopt;
    QelHeader h(std::span<const uint8_t, kHeaderLen>(datagram.data(), kHeaderLen));
    if (h.magic() != kMagic) return std::nullopt;
    if (h.version() != kVersion || h.payload_len() > kMaxPayload || h.event_count() > MAX_EVENTS_PER_PACKET)
        return std::nullopt;
    return ReceivedPacket{source, datagram.slice(kHeaderLen), h};
}

std::vector<Bytes> parse_event_frames(const Bytes& payload, uint16_t event_count) {
    std::vector<Bytes> events;
    events.reserve(std::min<size_t>(event_count, payload.size() / 4));
    size_t pos = 0;
    const size_t len = payload.size();
    while (events.size() < event_count && len - pos >= 4) {
        const uint32_t c = get32(payload.data() + pos);
        pos += 4;
        if (len - pos < c) break;
        events.push_back(payload.slice(pos, c));
        pos += c;
    }
    return events;
}

// ---- errors ----

std::string PacketError::to_string() const {
    return fmt::format("packet payload of {} bytes exceeds the largest packet payload of {} bytes", payload_len,
                       kMaxPayload);
}

std::string OpenError::to_string() const {
    return kind == Kind::BufferTooSmall ? "buffer too small" : "decryption failed";
}

// ---- builder ----

PacketBuilder::PacketBuilder(const Key32& tx_key, uint64_t session_id, uint64_t origin_hash, SendCounter counter)
    : key_(tx_key),
      counter_(std::move(counter)),
      session_id_(session_id),
      origin_hash_(origin_hash),
      nonce_prefix_(prefix_of(session_id)) {}

PacketBuilder::~PacketBuilder() { qel::secure_zero(key_.data(), key_.size()); }

std::unique_ptr<PacketBuilder> PacketBuilder::for_handshake(const Key32& key) {
    return std::make_unique<PacketBuilder>(key, 0, 0, std::make_shared<std::atomic<uint64_t>>(0));
}

void PacketBuilder::rekey(const Key32& tx_key, uint64_t session_id, SendCounter counter) noexcept {
    key_ = tx_key;
    counter_ = std::move(counter);
    session_id_ = session_id;
    nonce_prefix_ = prefix_of(session_id);
}

Result<Bytes, PacketError> PacketBuilder::build(uint64_t stream_id, uint64_t sequence, std::span<const Bytes> events,
                                                uint8_t flags) {
    return build_sealed(stream_id, sequence, events, flags, 0, false);
}

Result<Bytes, PacketError> PacketBuilder::build_subprotocol(uint64_t stream_id, uint64_t sequence,
                                                            std::span<const Bytes> events, uint8_t flags,
                                                            uint16_t subprotocol_id) {
    return build_sealed(stream_id, sequence, events, flags, subprotocol_id, true);
}

Result<Bytes, PacketError> PacketBuilder::build_sealed(uint64_t stream_id, uint64_t sequence,
                                                       std::span<const Bytes> events, uint8_t flags,
                                                       uint16_t subprotocol_id, bool subprotocol) {
    if (events.size() > MAX_EVENTS_PER_PACKET) {
        const std::string msg = subprotocol
                                    ? fmt::format(
                                          "PacketBuilder::build_subprotocol called with {} events; "
                                          "MAX_EVENTS_PER_PACKET is {}",
                                          events.size(), MAX_EVENTS_PER_PACKET)
                                    : fmt::format(
                                          "PacketBuilder::build called with {} events; MAX_EVENTS_PER_PACKET is {}. "
                                          "The batching layer must split before calling build().",
                                          events.size(), MAX_EVENTS_PER_PACKET);
        qel::bug(msg.c_str());
    }
    // The payload is measured before anything is written or a counter drawn: a packet that no
    // receiver would accept is refused here rather than sent and silently lost.
    size_t payload_len = 0;
    for (const auto& e : events) {
        payload_len += 4 + e.size();
        if (payload_len > kMaxPayload) break;
    }
    if (payload_len > kMaxPayload) {
        size_t total = 0;
        for (const auto& e : events) total += 4 + e.size();
        return std::unexpected(PacketError{PacketError::Kind::PayloadTooLarge, total});
    }

    // One block for the packet and its reference count, not cleared: header, frames and tag write
    // every byte of it below.
    const size_t packet_len = kHeaderLen + payload_len + kTagLen;
    std::shared_ptr<uint8_t[]> block = std::make_shared_for_overwrite<uint8_t[]>(packet_len);
    uint8_t* const buf = block.get();
    uint8_t* p = buf + kHeaderLen;
    for (const auto& e : events) {
        put32(p, static_cast<uint32_t>(e.size()));
        p += 4;
        if (!e.empty()) std::memcpy(p, e.data(), e.size());
        p += e.size();
    }

    seal_into(buf, stream_id, sequence, payload_len, static_cast<uint16_t>(events.size()), flags, subprotocol_id,
              subprotocol, nullptr, counter_->fetch_add(1, std::memory_order_seq_cst));
    return Bytes::share(std::move(block), buf, packet_len);
}

Aad PacketBuilder::write_sealed_header(uint8_t* buf, uint64_t stream_id, uint64_t sequence, size_t payload_len,
                                       uint16_t event_count, uint8_t flags, uint16_t subprotocol_id,
                                       uint64_t counter) const {
    HeaderFields f;
    f.flags = flags;
    f.subprotocol_id = subprotocol_id;
    f.channel_hint = channel_hint_;
    f.session_id = session_id_;
    f.stream_id = stream_id;
    f.sequence = sequence;
    f.origin_hash = origin_hash_;
    f.payload_len = static_cast<uint16_t>(payload_len);
    f.event_count = event_count;
    std::array<uint8_t, kHeaderLen> hdr;
    uint8_t* h = hdr.data();
    write_header(h, f);
    const Aad aad = aad_of(h);

    put32(h + 12, nonce_prefix_);
    put64(h + 16, counter);
    std::memcpy(buf, h, kHeaderLen);
    return aad;
}

void PacketBuilder::seal_into(uint8_t* buf, uint64_t stream_id, uint64_t sequence, size_t payload_len,
                              uint16_t event_count, uint8_t flags, uint16_t subprotocol_id, bool subprotocol,
                              const uint8_t* plain, uint64_t counter) const {
    const Aad aad =
        write_sealed_header(buf, stream_id, sequence, payload_len, event_count, flags, subprotocol_id, counter);
    const uint8_t* h = buf;
    uint8_t* body = buf + kHeaderLen;
    const uint8_t* in = plain ? plain : body;
    if (!crypto::aead_seal(key_.data(), h + 12, aad.data(), aad.size(), in, payload_len, body, body + payload_len)) {
        const std::string msg =
            subprotocol ? fmt::format("BUG: ChaCha20-Poly1305 encryption failed (session={:016x}): {}", session_id_,
                                      "encryption failed")
                        : fmt::format("BUG: ChaCha20-Poly1305 encryption failed (session={:016x}, payload_len={}): {}",
                                      session_id_, payload_len, "encryption failed");
        qel::bug(msg.c_str());
    }
}

void PacketBuilder::seal_event_into(uint8_t* buf, uint64_t stream_id, uint64_t sequence, std::span<const uint8_t> event,
                                    uint8_t flags, uint16_t subprotocol_id, uint64_t counter) const {
    // The payload is one frame, its length then the event: sealed from the two pieces where they lie,
    // so the event is read once, by the cipher, with no copy into a framed buffer first.
    std::array<uint8_t, 4> length{};
    put32(length.data(), static_cast<uint32_t>(event.size()));
    seal_two_into(buf, stream_id, sequence, length, event, 1, flags, subprotocol_id, counter);
}

void PacketBuilder::seal_two_into(uint8_t* buf, uint64_t stream_id, uint64_t sequence, std::span<const uint8_t> first,
                                  std::span<const uint8_t> second, uint16_t event_count, uint8_t flags,
                                  uint16_t subprotocol_id, uint64_t counter) const {
    const size_t payload_len = first.size() + second.size();
    const Aad aad =
        write_sealed_header(buf, stream_id, sequence, payload_len, event_count, flags, subprotocol_id, counter);
    uint8_t* body = buf + kHeaderLen;
    const std::array<crypto::AeadPiece, 2> pieces{crypto::AeadPiece{first.data(), first.size()},
                                                  crypto::AeadPiece{second.data(), second.size()}};
    if (!crypto::aead_seal_pieces(key_.data(), buf + 12, aad.data(), aad.size(), pieces.data(), pieces.size(), body,
                                  body + payload_len)) {
        const std::string msg =
            fmt::format("BUG: ChaCha20-Poly1305 encryption failed (session={:016x}, payload_len={}): {}", session_id_,
                        payload_len, "encryption failed");
        qel::bug(msg.c_str());
    }
}

Result<Bytes, PacketError> PacketBuilder::seal_framed(uint64_t stream_id, uint64_t sequence,
                                                      std::span<const uint8_t> framed, uint16_t event_count,
                                                      uint8_t flags, uint16_t subprotocol_id,
                                                      std::span<const uint8_t> framed_tail) {
    const size_t payload_len = framed.size() + framed_tail.size();
    if (payload_len > kMaxPayload) return std::unexpected(PacketError{PacketError::Kind::PayloadTooLarge, payload_len});
    const size_t packet_len = kHeaderLen + payload_len + kTagLen;
    std::shared_ptr<uint8_t[]> block = std::make_shared_for_overwrite<uint8_t[]>(packet_len);
    uint8_t* const buf = block.get();
    const uint64_t counter = counter_->fetch_add(1, std::memory_order_seq_cst);
    if (framed_tail.empty())
        seal_into(buf, stream_id, sequence, framed.size(), event_count, flags, subprotocol_id, true, framed.data(),
                  counter);
    else
        seal_two_into(buf, stream_id, sequence, framed, framed_tail, event_count, flags, subprotocol_id, counter);
    return Bytes::share(std::move(block), buf, packet_len);
}

PacketBuilder::BatchPlan PacketBuilder::plan_batch(std::span<const FramedPacket> packets,
                                                   std::span<Result<Bytes, PacketError>> out, size_t& largest) {
    if (out.size() < packets.size()) QEL_BUG("BUG: seal_framed_batch given fewer results than packets");
    if (packets.size() > kSealBatchMax) QEL_BUG("BUG: seal_framed_batch given more than 64 packets");
    // Every packet of the batch in one block, made here on the caller's thread and freed (once every
    // packet is dropped) by the thread that sends them: one allocation a batch rather than one a
    // packet on whichever helper sealed it, whose arena the sender would then lock (and trim) for
    // every packet it let go. Each packet starts on a cache line of its own, so that helpers sealing
    // neighbours never write the same line.
    constexpr size_t kLine = 64;
    auto place_len = [](size_t packet_len) { return (packet_len + kLine - 1) / kLine * kLine; };
    size_t fit = 0;
    size_t total = 0;
    largest = 0;
    for (const FramedPacket& p : packets) {
        largest = std::max(largest, p.payload_size());
        if (p.payload_size() > kMaxPayload) continue;
        ++fit;
        total += place_len(kHeaderLen + p.payload_size() + kTagLen);
    }
    BatchPlan plan;
    uint64_t next = fit == 0 ? 0 : counter_->fetch_add(fit, std::memory_order_seq_cst);
    std::shared_ptr<const void> owner;
    uint8_t* at = nullptr;
    if (fit > 0) {
        std::shared_ptr<uint8_t[]> block = std::make_shared_for_overwrite<uint8_t[]>(total + kLine - 1);
        const auto base = reinterpret_cast<uintptr_t>(block.get());
        at = block.get() + ((kLine - base % kLine) % kLine);
        owner = std::move(block);
    }
    for (size_t i = 0; i < packets.size(); ++i) {
        const size_t payload = packets[i].payload_size();
        if (payload > kMaxPayload) {
            plan.counters[i] = UINT64_MAX;
            out[i] = std::unexpected(PacketError{PacketError::Kind::PayloadTooLarge, payload});
            continue;
        }
        const size_t packet_len = kHeaderLen + payload + kTagLen;
        plan.counters[i] = next++;
        plan.at[i] = at;
        out[i] = Bytes::share(owner, at, packet_len);
        at += place_len(packet_len);
    }
    return plan;
}

void PacketBuilder::seal_batch_item(const FramedPacket& p, uint64_t counter, uint8_t* buf) const {
    if (counter == UINT64_MAX) return;  // its error is in place already
    if (p.event)
        seal_event_into(buf, p.stream_id, p.sequence, p.event->span(), p.flags, p.subprotocol_id, counter);
    else if (!p.framed_tail.empty())
        seal_two_into(buf, p.stream_id, p.sequence, p.framed, p.framed_tail, p.event_count, p.flags, p.subprotocol_id,
                      counter);
    else
        seal_into(buf, p.stream_id, p.sequence, p.framed.size(), p.event_count, p.flags, p.subprotocol_id, true,
                  p.framed.data(), counter);
}

void PacketBuilder::seal_framed_batch(std::span<const FramedPacket> packets,
                                      std::span<Result<Bytes, PacketError>> out) {
    size_t largest = 0;
    const BatchPlan plan = plan_batch(packets, out, largest);
    auto seal_one = [&](size_t i) { seal_batch_item(packets[i], plan.counters[i], plan.at[i]); };
    CryptoWorkers& workers = CryptoWorkers::shared();
    if (workers.worth_sharing(packets.size(), largest))
        workers.run(packets.size(), seal_one);
    else
        for (size_t i = 0; i < packets.size(); ++i) seal_one(i);
}

CryptoWorkers::Started PacketBuilder::start_seal_framed_batch(std::span<const FramedPacket> packets,
                                                              std::span<Result<Bytes, PacketError>> out) {
    size_t largest = 0;
    // The plan goes with the job (the caller's frame may move on before a worker takes an item).
    auto plan = std::make_shared<const BatchPlan>(plan_batch(packets, out, largest));
    return CryptoWorkers::shared().start(packets.size(), [this, packets, plan](size_t i) {
        seal_batch_item(packets[i], plan->counters[i], plan->at[i]);
    });
}

Bytes frame_events(std::span<const Bytes> events) {
    if (events.size() > MAX_EVENTS_PER_PACKET) {
        const std::string msg = fmt::format("frame_events called with {} events; MAX_EVENTS_PER_PACKET is {}",
                                            events.size(), MAX_EVENTS_PER_PACKET);
        qel::bug(msg.c_str());
    }
    size_t len = 0;
    for (const auto& e : events) len += 4 + e.size();
    if (len == 0) return Bytes();
    // One block for the frame and its reference count, not cleared: the frames write every byte.
    std::shared_ptr<uint8_t[]> block = std::make_shared_for_overwrite<uint8_t[]>(len);
    uint8_t* const out = block.get();
    uint8_t* p = out;
    for (const auto& e : events) {
        put32(p, static_cast<uint32_t>(e.size()));
        p += 4;
        if (!e.empty()) std::memcpy(p, e.data(), e.size());
        p += e.size();
    }
    return Bytes::share(std::move(block), out, len);
}

Bytes PacketBuilder::build_handshake(std::span<const uint8_t> message) {
    std::vector<uint8_t> buf(kHeaderLen + message.size());
    HeaderFields f;
    f.flags = kFlagHandshake;
    f.payload_len = static_cast<uint16_t>(message.size());
    std::array<uint8_t, kHeaderLen> hdr;
    write_header(hdr.data(), f);
    std::memcpy(buf.data(), hdr.data(), kHeaderLen);
    if (!message.empty()) std::memcpy(buf.data() + kHeaderLen, message.data(), message.size());
    return Bytes(std::move(buf));
}

Bytes PacketBuilder::build_heartbeat_packet() {
    std::vector<uint8_t> buf(kHeartbeatLen);
    HeaderFields f;
    f.flags = kFlagHeartbeat;
    f.session_id = session_id_;
    std::array<uint8_t, kHeaderLen> hdr;
    uint8_t* h = hdr.data();
    write_header(h, f);
    const Aad aad = aad_of(h);
    const uint64_t counter = counter_->fetch_add(1, std::memory_order_seq_cst);
    put32(h + 12, nonce_prefix_);
    put64(h + 16, counter);
    std::memcpy(buf.data(), h, kHeaderLen);
    scratch_.fill(0);
    // An empty plaintext: only the tag is produced.
    if (!crypto::aead_seal(key_.data(), h + 12, aad.data(), aad.size(), nullptr, 0, nullptr, scratch_.data())) {
        const std::string msg = fmt::format("BUG: heartbeat AEAD encryption failed (session={:016x}): {}", session_id_,
                                            "encryption failed");
        qel::bug(msg.c_str());
    }
    std::memcpy(buf.data() + kHeaderLen, scratch_.data(), kTagLen);
    return Bytes(std::move(buf));
}

// ---- receive side ----

SessionCipher::SessionCipher(const Key32& rx_key, uint64_t session_id) noexcept
    : key_(rx_key), nonce_prefix_(prefix_of(session_id)) {}

SessionCipher::~SessionCipher() { qel::secure_zero(key_.data(), key_.size()); }

Result<Bytes, OpenError> SessionCipher::open_packet(uint64_t counter, std::span<const uint8_t, kAadLen> aad,
                                                    const Bytes& payload) const {
    if (payload.size() < kTagLen) return std::unexpected(OpenError{OpenError::Kind::BufferTooSmall});
    const size_t clen = payload.size() - kTagLen;
    const auto nonce = make_nonce(nonce_prefix_, counter);
    // The received buffer is shared and immutable, so the plaintext goes to a block of its own (one
    // allocation with its reference count, not cleared: the decryption writes every byte of it, with
    // no separate copy pass). The block is dropped unread, and cleared, when the tag does not match.
    std::shared_ptr<uint8_t[]> plain = std::make_shared_for_overwrite<uint8_t[]>(clen == 0 ? 1 : clen);
    if (!crypto::aead_open(key_.data(), nonce.data(), aad.data(), aad.size(), payload.data(), clen,
                           payload.data() + clen, plain.get()))
        return std::unexpected(OpenError{OpenError::Kind::DecryptionFailed});
    if (clen == 0) return Bytes();
    uint8_t* const at = plain.get();
    return Bytes::share(std::move(plain), at, clen);
}

Result<Bytes, OpenError> SessionCipher::open_packet_in_place(uint64_t counter, std::span<const uint8_t, kAadLen> aad,
                                                             const Bytes& payload, uint8_t* writable) const {
    if (writable == nullptr || writable != payload.data()) return open_packet(counter, aad, payload);
    if (payload.size() < kTagLen) return std::unexpected(OpenError{OpenError::Kind::BufferTooSmall});
    const size_t clen = payload.size() - kTagLen;
    const auto nonce = make_nonce(nonce_prefix_, counter);
    // On a mismatch the bytes are cleared (aead_open), so nothing unauthenticated is left where the
    // datagram lies.
    if (!crypto::aead_open(key_.data(), nonce.data(), aad.data(), aad.size(), writable, clen, writable + clen,
                           writable))
        return std::unexpected(OpenError{OpenError::Kind::DecryptionFailed});
    if (clen == 0) return Bytes();
    return payload.slice(0, clen);
}

}  // namespace qel::zere
