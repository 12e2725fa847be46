#pragma once
// Session: what the wire layer keeps for one peer session: the builder pool of the send side, the
// receive cipher and replay window, the stream table and the last-send time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.hpp"
#include "crypto/session.hpp"
#include "zere/wire/packet_pool.hpp"
#include "zere/wire/protocol.hpp"
#include "zere/wire/relay_hop_window.hpp"
#include "zere/wire/reliability.hpp"
#include "zere/wire/route_header.hpp"
#include "zere/wire/stream_table.hpp"

namespace qel::zere {

// A sealed packet that passed every receive check.
struct OpenedPacket {
    QelHeader header;
    std::vector<Bytes> events;
};

class Session {
public:
    static constexpr size_t kDefaultPoolSize = 64;

    // Builds the session from the keys of a finished handshake.
    static std::shared_ptr<Session> create(const crypto::SessionKeys& keys, size_t pool_size = kDefaultPoolSize,
                                           bool default_reliable = false);

    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The receive checks of a sealed data packet, in order: payload exactly payload_len + 16 bytes,
    // the session id, the tag (AAD from the received header, nonce from this session's own prefix and
    // the header's counter), then the replay window; then the events. Nothing on any failure, and a
    // packet that fails before the window leaves the window unchanged.
    // `writable`: the payload's bytes when the caller alone holds them (Datagram::writable past the
    // header); the packet is then opened where it lies and its events are slices of the datagram.
    std::optional<OpenedPacket> accept_packet(const ReceivedPacket& packet, uint8_t* writable = nullptr);
    // The heartbeat check: authentic, fresh; refreshes the last-heard time.
    bool accept_heartbeat(const ReceivedPacket& packet);

    // Opens a stream (first open wins) and returns its ordinal.
    uint64_t open_stream(uint64_t stream_id, bool reliable, uint8_t fairness_weight, uint32_t credit_window_bytes) {
        return streams_.open_stream(stream_id, reliable, fairness_weight, credit_window_bytes);
    }

    uint64_t session_id() const noexcept { return session_id_; }
    PacketPool& pool() noexcept { return *pool_; }
    const std::shared_ptr<PacketPool>& pool_ptr() const noexcept { return pool_; }
    StreamTable& streams() noexcept { return streams_; }
    bool default_reliable() const noexcept { return default_reliable_; }
    uint64_t last_send_ns() const noexcept { return last_send_ns_.load(std::memory_order_relaxed); }
    void set_last_send_ns(uint64_t ns) noexcept { last_send_ns_.store(ns, std::memory_order_relaxed); }
    uint64_t last_heard_ns() const noexcept { return replay_.last_heard_ns(); }
    // Authenticated packets received on the session so far (heartbeats included).
    uint64_t packets_accepted() const noexcept { return replay_.accepted(); }
    // When the receive path last accepted an authenticated packet of the session (node clock,
    // monotonic; 0: none yet). Stored after the packet is counted, so a reader that finds the count
    // grown may still read the instant before it: the liveness checks then take their own reading.
    uint64_t heard_at_ns() const noexcept { return heard_at_ns_.load(std::memory_order_relaxed); }
    void set_heard_at_ns(uint64_t ns) noexcept { heard_at_ns_.store(ns, std::memory_order_relaxed); }
    // When the node made it the session for its peer (node clock, monotonic; 0: not installed). Nothing
    // could come on it before, so its silence counts from here at the earliest.
    uint64_t installed_at_ns() const noexcept { return installed_at_ns_.load(std::memory_order_relaxed); }
    void set_installed_at_ns(uint64_t ns) noexcept { installed_at_ns_.store(ns, std::memory_order_relaxed); }

    // True from creation until shutdown (or a health check that finds the session stale) clears it;
    // never set again.
    bool active() const noexcept { return active_.load(std::memory_order_acquire); }
    // Clears `active` and wakes every sender waiting for room on the session's streams, and every wait
    // registered on `stopped` (a pacing sleep, a back-off behind a full scheduler queue), so that each
    // looks again, finds the session inactive and ends with an error instead of waiting out its
    // back-off or credit budget.
    void deactivate();
    // Fires once, when the session is deactivated; register, then check `active`, then wait.
    const rt::Notify& stopped() const noexcept { return *stopped_; }

    // The route-hop keys of the session and its relay-hop replay window (relay/relay_hop.hpp).
    const Key32& route_hop_tx() const noexcept { return route_hop_tx_; }
    const Key32& route_hop_rx() const noexcept { return route_hop_rx_; }
    relay::RelayHopWindow& relay_hop_window() noexcept { return relay_hop_window_; }

    // A session whose peer is reached through a relay carries the route header that every datagram of
    // the session leaves behind (relay/outbound.hpp). Set once, before the session is published in the
    // peer table; absent for a direct session.
    void set_outbound_route(const relay::RouteHeaderBytes& header) noexcept { outbound_route_ = header; }
    const std::optional<relay::RouteHeaderBytes>& outbound_route() const noexcept { return outbound_route_; }

private:
    Session(const crypto::SessionKeys& keys, size_t pool_size, bool default_reliable);

    uint64_t session_id_;
    Key32 rx_key_;
    SessionCipher cipher_;
    crypto::SessionReplayState replay_;
    std::shared_ptr<PacketPool> pool_;
    StreamTable streams_;
    bool default_reliable_;
    std::atomic<uint64_t> last_send_ns_{0};
    std::atomic<uint64_t> heard_at_ns_{0};
    std::atomic<uint64_t> installed_at_ns_{0};
    std::atomic<bool> active_{true};
    std::shared_ptr<rt::Notify> stopped_;
    Key32 route_hop_tx_;
    Key32 route_hop_rx_;
    relay::RelayHopWindow relay_hop_window_;
    std::optional<relay::RouteHeaderBytes> outbound_route_;
};

}  // namespace qel::zere
