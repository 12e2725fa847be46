#pragma once
// The steps of a publish send that its three shapes share (the one-frame send, the batched framed
// send and the fan-out): a subscriber's target, the reservations of a frame on it, its sealing and
// destination, its completion or the return of what it reserved, and the wait for room. Internal to
// the channel's send files.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zere/channel/publish_frame.hpp"
#include "zere/node/streams.hpp"
#include "zere/streams/send.hpp"
#include "zere/wire/protocol.hpp"

namespace qel::zere::channel::frame_steps {

// One try of the send: a stream short of credit is an outcome of its own here, so that a caller may
// wait for room and try again.
enum class Attempt { Sent, NoSession, Backpressured };

// What every subscriber's copy of one frame shares: the events framed once, the header fields.
struct PublishFrame {
    std::span<const Bytes> events;
    Bytes framed;
    Bytes framed_tail;  // the framed payload's last bytes, where they lie (see FramedPayload)
    uint32_t cost = 0;
    uint64_t stream_id = 0;
    bool reliable = false;
    uint8_t flags = 0;
    uint16_t channel_hint = 0;
    uint64_t origin_hash = 0;
    uint16_t event_count = 0;

    // `events` must fit one packet (the caller checked the payload).
    static PublishFrame of(const PublishSendContext& ctx, std::span<const Bytes> events, uint64_t channel_hash,
                           uint64_t stream_id, bool reliable) {
        PublishFrame f;
        f.events = events;
        f.framed = frame_events(events);
        f.event_count = static_cast<uint16_t>(events.size());
        f.cost = publish_frame_cost(events);
        f.stream_id = stream_id;
        f.reliable = reliable;
        f.flags = reliable ? kFlagReliable : 0;
        f.channel_hint = static_cast<uint16_t>(channel_hash & 0xFFFF);
        f.origin_hash = ctx.origin_hash();
        return f;
    }

    // A frame of one event framed by the caller (u32 length, then the event): no events kept, the
    // packet in flight holds the framed payload.
    void set_framed_event(FramedPayload framed_event) {
        events = {};
        framed = std::move(framed_event.framed);
        framed_tail = std::move(framed_event.tail);
        event_count = 1;
        const uint64_t n = framed.size() + framed_tail.size() + kHeaderLen + kTagLen;
        cost = static_cast<uint32_t>(std::min<uint64_t>(n, std::numeric_limits<uint32_t>::max()));
    }
};

// One subscriber's sealed copy with the reservations it holds until it left (or failed to).
struct PreparedFrame {
    Attempt outcome = Attempt::Sent;
    std::shared_ptr<Session> session;
    std::shared_ptr<StreamState> stream;
    std::optional<StreamCreditGuard> guard;
    bool tracked = false;  // holds a reliable slot, passed to the packet in flight once it left
    uint64_t sequence = 0;
    Bytes packet;
    Bytes datagram;  // what leaves: the packet, or the packet inside a route header
    platform::SocketAddr to;

    PreparedFrame() = default;
    PreparedFrame(PreparedFrame&&) noexcept = default;
    PreparedFrame& operator=(PreparedFrame&&) = delete;
    ~PreparedFrame() {
        if (tracked && stream) streams::give_back_reliable_slot(*stream);
    }
};

// Where one subscriber's frame goes: its session, the path's address and the stream, opened on first
// use (window 65536; the first open wins). One peer lookup and one stream lookup serve the send turn,
// the wait for room and the reservation of a frame.
struct SendTarget {
    Attempt outcome = Attempt::Sent;  // NoSession: nothing else is set
    std::shared_ptr<Session> session;
    platform::SocketAddr addr;
    std::shared_ptr<StreamState> stream;
};

// The subscriber's session and the notification of room on its streams, registered before a try so
// that a grant between a refusal and the wait is not missed (no session: no room to wait for).
struct RoomWatch {
    std::shared_ptr<Session> session;
    std::optional<rt::Notified> room;
};

// A few objects of one kind that sends finished with, kept per thread and handed out again instead of
// allocated afresh. Several sends run at once on a thread; a thread that has none to give makes one.
template <class T, size_t kKeep>
struct ThreadSpares {
    static std::vector<T>& list() {
        thread_local std::vector<T> spare;
        return spare;
    }
    static std::optional<T> take() {
        auto& spare = list();
        if (spare.empty()) return std::nullopt;
        std::optional<T> t(std::move(spare.back()));
        spare.pop_back();
        return t;
    }
    static void give_back(T t) {
        auto& spare = list();
        if (spare.size() < kKeep) spare.push_back(std::move(t));
    }
};

std::unexpected<AdapterError> connection_error(std::string message);
// "publish: stream <id> backpressured", as a connection error.
std::unexpected<AdapterError> backpressured(uint64_t stream_id);

// The subscriber's session, path address and stream (opened on first use); NoSession when it has none.
Result<SendTarget, AdapterError> find_send_target(const PublishSendContext& ctx, uint64_t subscriber,
                                                  uint64_t stream_id, bool reliable);
// The turn of a reliable stream's senders, held from a sender's first reservation until its packets
// left; nullptr for a fire-and-forget stream.
std::shared_ptr<rt::AsyncMutex> send_turn_of(StreamState& s, bool reliable);
// The reservations of one subscriber's send on its target (reliable slot, credit, sequence). Nothing waits.
PreparedFrame reserve_on_target(const PublishFrame& frame, const SendTarget& t, uint64_t now_wall_ns);
// The datagram of a sealed frame: the packet, or the packet inside a route header.
void route_publish_frame(const PublishSendContext& ctx, uint64_t subscriber, PreparedFrame& p);
// Reservation, sealing and destination of one subscriber's send. Nothing waits.
Result<PreparedFrame, AdapterError> prepare_publish_frame(const PublishSendContext& ctx, const PublishFrame& frame,
                                                          uint64_t subscriber);
// The frame left at `now_wall_ns`: its credit stays spent, a reliable one goes in flight.
void complete_publish_frame(const PublishSendContext& ctx, const PublishFrame& frame, PreparedFrame& p,
                            uint64_t now_wall_ns);
// A reserved frame whose datagram did not leave: false when its sequence went back and the failure
// stands, true when it stays in flight as a lost packet and counts as sent.
bool settle_unsent_frame(const PublishSendContext& ctx, const PublishFrame& frame, PreparedFrame& p);
// The room notification of `session`'s streams, registered before a try.
RoomWatch watch_room(const std::shared_ptr<Session>& session);
// The failure while the node holds `subscriber` for failed.
std::optional<AdapterError> failed_subscriber(const PublishSendContext& ctx, uint64_t subscriber);
// One wait of a send that found the stream short of credit; false when it gives up.
rt::Task<bool> wait_for_room(const PublishSendContext& ctx, const std::shared_ptr<Session>& session, uint64_t stream_id,
                             std::optional<rt::Notified>& room, uint64_t deadline,
                             std::optional<rt::MutexGuard>& in_line, std::chrono::milliseconds& delay);
// A send's outcome with no session as the no-session error.
Result<void, AdapterError> delivered_or_error(Result<FrameOutcome, AdapterError> r, uint64_t subscriber);

}  // namespace qel::zere::channel::frame_steps
