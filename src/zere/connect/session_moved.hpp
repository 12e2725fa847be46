#pragma once
// The session-moved notice: an initiator whose new session replaces one it held with the same peer
// (the direct-path upgrade of a relayed session, a re-dial) tells the peer so on the old session, which
// the peer knows to be this node's. The peer holds the new session aside (parked for its proof, or
// proven and probing the old one, peers/pending_sessions.hpp), because anyone holding the mesh key can
// make a handshake under any id; a notice that comes on the session it would replace is this node's own
// word and installs it at once. Without it the peer takes the new session only once nothing has come
// on the old one for a while, and packets of the old one still on their way (a relay that lags on a
// loaded machine) make it keep the old one, which this end no longer reads: both ends then hear
// nothing of each other until a time-out.
//
// Wire form: subprotocol 0x0B04, one event of exactly 8 bytes, the new session's id (u64
// little-endian), sealed on the old session (behind its route header when it is relayed). Anything
// else is ignored. A peer that does not know the subprotocol drops it unread and probes the old
// session as before; a peer that sends none is probed as before.
//
// The notice goes at once after the new session is installed, and again every kResend_ns while nothing
// has been heard on the new session and it is still the peer's session, kSends times in all: a datagram
// lost on a full socket costs the peer one resend's delay, not the probe's outcome.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/bytes.hpp"
#include "platform/net.hpp"
#include "runtime/runtime.hpp"
#include "zere/connect/connect.hpp"

namespace qel::zere {
class Session;
}

namespace qel::zere::connect {

inline constexpr uint16_t kSessionMovedSubprotocol = 0x0B04;
inline constexpr size_t kSessionMovedLen = 8;

Bytes encode_session_moved(uint64_t new_session_id);
// The new session's id; nullopt for any event that is not exactly 8 bytes.
std::optional<uint64_t> decode_session_moved(std::span<const uint8_t> event) noexcept;

// What the notice needs of the session being replaced, taken before the new one is installed.
struct ReplacedSession {
    std::shared_ptr<Session> session;
    platform::SocketAddr addr;
};
// The peer's current session, if any.
std::optional<ReplacedSession> current_session(const ConnectContext& ctx, uint64_t peer);

// Tells `peer` on `old` that `new_session_id` replaces it (see above). Ends at once when the new
// session is not the peer's session here.
rt::Task<void> tell_session_moved(ConnectContext ctx, uint64_t peer, ReplacedSession old, uint64_t new_session_id);

namespace session_moved {
inline constexpr uint64_t kResend_ns = 250'000'000;
inline constexpr uint32_t kSends = 3;
}  // namespace session_moved

}  // namespace qel::zere::connect
