// The batched framed send: several frames to one subscriber, sealed together and sent in as few
// system calls as the socket takes.
#include "zere/channel/publish_frame_steps.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/invariant.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/sync.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/node/routing.hpp"
#include "zere/node/streams.hpp"
#include "zere/streams/pacing.hpp"
#include "zere/streams/send.hpp"
#include "zere/wire/crypto_workers.hpp"
#include "zere/wire/outbound.hpp"
#include "zere/wire/packet_pool.hpp"
#include "zere/wire/protocol.hpp"
#include "zere/wire/route_header.hpp"
#include "zere/wire/routing_table.hpp"
#include "zere/wire/subprotocol.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere::channel {

using namespace frame_steps;

namespace {

ReliableStream* reliable_of(StreamState& s) {
    return s.reliable ? static_cast<ReliableStream*>(s.reliability.get()) : nullptr;
}

// One turn's builder, lent with the batch's channel hint and origin, and its batch on the workers.
struct FrameSealTurn {
    std::optional<PooledBuilder> builder;
    // Last: finished (waited for) before the builder goes.
    CryptoWorkers::Started started;

    void begin(PacketPool& pool, const PublishFrame& shape) {
        builder.emplace(pool.acquire());
        if (!builder->on_loan()) QEL_BUG("BUG: PooledBuilder used after drop");
        (*builder)->set_channel_hint(shape.channel_hint);
        (*builder)->set_origin_hash(shape.origin_hash);
    }
    // Waits for the turn's sealing (running what no worker took) and gives the builder back.
    void end() {
        started.finish();
        if (builder) (*builder)->set_channel_hint(0);
        builder.reset();
    }
};

// What a send of frames in pieces works in: the frames of one batch with their reservations, and the
// batch's sealing and send arrays (about 30 KiB). Made afresh for every message, each of them was a
// block beyond the allocator's per-thread cache, and the sealing arrays made the flush's coroutine
// frame too large for the runtime's frame cache: four large allocations a message in pieces, and a
// consolidation of the allocator's free lists at many of them. Kept a few per thread instead.
struct FramedSendScratch {
    std::vector<PublishFrame> frames;
    std::vector<PreparedFrame> pending;
    std::array<PacketBuilder::FramedPacket, PacketBuilder::kSealBatchMax> batch;
    std::array<Result<Bytes, PacketError>, PacketBuilder::kSealBatchMax> sealed;
    std::vector<Bytes> datagrams;
    std::vector<platform::SocketAddr> targets;

    FramedSendScratch() {
        frames.reserve(PacketBuilder::kSealBatchMax);
        pending.reserve(PacketBuilder::kSealBatchMax);
        datagrams.reserve(PacketBuilder::kSealBatchMax);
        targets.reserve(PacketBuilder::kSealBatchMax);
    }
};

using SpareScratch = ThreadSpares<std::unique_ptr<FramedSendScratch>, 4>;

// One send's scratch, taken from the thread's spares and given back (to the thread the send ends on)
// holding nothing of the send: no frame, reservation, packet or datagram.
class ScratchLease {
public:
    ScratchLease() : s_(SpareScratch::take().value_or(nullptr)) {
        if (!s_) s_ = std::make_unique<FramedSendScratch>();
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    ~ScratchLease() {
        s_->pending.clear();  // reservations not flushed go back here, as they did with the send's own lists
        s_->frames.clear();
        s_->datagrams.clear();
        s_->targets.clear();
        for (auto& r : s_->sealed) r = Bytes();
        SpareScratch::give_back(std::move(s_));
    }
    FramedSendScratch& operator*() const noexcept { return *s_; }

private:
    std::unique_ptr<FramedSendScratch> s_;
};

// The reserved frames of one batch, sealed together and sent in as few system calls as the socket
// takes; those that left are complete (in flight when tracked), the others are settled the latest
// first (settle_unsent_frame), so that their sequences return when nothing took a later one.
// Returns how many left or went in flight for the resends, and the error that stopped the rest when
// any of them gave its sequence back.
rt::Task<std::pair<size_t, std::optional<AdapterError>>> flush_framed(const PublishSendContext& ctx,
                                                                      FramedSendScratch& scratch, uint64_t subscriber) {
    using Out = std::pair<size_t, std::optional<AdapterError>>;
    std::vector<PublishFrame>& frames = scratch.frames;
    std::vector<PreparedFrame>& pending = scratch.pending;
    if (pending.empty()) co_return Out{0, std::nullopt};
    // The frames from `from` on did not leave: how many of them still count as sent. Once one cannot
    // give its sequence back none before it can, so the frames kept come first.
    auto give_back = [&](size_t from) {
        size_t kept = 0;
        for (size_t i = pending.size(); i-- > from;)
            if (settle_unsent_frame(ctx, frames[i], pending[i])) ++kept;
        pending.clear();  // slots and credit of what did not leave and was not kept come back here
        frames.clear();
        return kept;
    };
    auto& batch = scratch.batch;
    auto& sealed = scratch.sealed;
    const size_t n = pending.size();
    if (n > batch.size()) QEL_BUG("BUG: flush_framed given more than one seal batch");
    for (size_t i = 0; i < n; ++i) {
        batch[i] = PacketBuilder::FramedPacket{frames[i].stream_id,   pending[i].sequence, frames[i].framed.span(),
                                               frames[i].event_count, frames[i].flags,     0};
        batch[i].framed_tail = frames[i].framed_tail.span();
    }
    // A batch of large frames is sealed in turns on the crypto workers, each turn leaving once it is
    // sealed while the workers seal the turns after it (counters are taken in the turns' order, so the
    // packets still leave in counter order); a smaller batch is sealed whole, then sent.
    const bool in_turns =
        n >= streams::kOverlapFrom && CryptoWorkers::shared().helpers() > 0 &&
        frames.front().framed.size() + frames.front().framed_tail.size() >= CryptoWorkers::kMinPacketBytes;
    const size_t turn_len = in_turns ? streams::kSealTurn : n;
    const size_t turn_count = (n + turn_len - 1) / turn_len;
    // Destroyed before the batch and the results are reused (they are the send's): a turn given up
    // (this task destroyed) waits for the workers first.
    std::array<FrameSealTurn, PacketBuilder::kSealBatchMax / streams::kSealTurn> turns;
    for (size_t t = 0; t < turn_count; ++t) {
        const size_t from = t * turn_len, len = std::min(turn_len, n - from);
        turns[t].begin(pending.front().session->pool(), frames.front());
        if (in_turns)
            turns[t].started = (*turns[t].builder)
                                   ->start_seal_framed_batch(std::span(batch.data() + from, len),
                                                             std::span(sealed.data() + from, len));
        else
            (*turns[t].builder)
                ->seal_framed_batch(std::span(batch.data() + from, len), std::span(sealed.data() + from, len));
    }
    size_t sent_total = 0;
    std::optional<std::string> error;
    for (size_t t = 0; t < turn_count && !error;) {
        // This turn leaves with the turns after it that are sealed already, in one system call.
        const size_t from = t * turn_len;
        const size_t end = in_turns ? streams::sealed_turns_from(turns, t, turn_count) : t + 1;
        // A turn that failed to seal leaves nothing of its own, nor of the turns after it.
        size_t len = 0;
        for (size_t k = t; k < end && !error; ++k) {
            turns[k].end();
            const size_t to = std::min(n, (k + 1) * turn_len);
            for (size_t i = k * turn_len; i < to && !error; ++i) {
                if (!sealed[i]) {
                    error = "publish send failed: " + sealed[i].error().to_string();
                    break;
                }
                pending[i].packet = std::move(*sealed[i]);
                route_publish_frame(ctx, subscriber, pending[i]);
            }
            if (!error) len = to - from;
        }
        t = end;
        if (len == 0) break;
        auto& datagrams = scratch.datagrams;
        auto& targets = scratch.targets;
        datagrams.clear();
        targets.clear();
        for (size_t i = from; i < from + len; ++i) {
            datagrams.push_back(pending[i].datagram);
            targets.push_back(pending[i].to);
        }
        auto sent = co_await ctx.transport->send_batch(datagrams, targets);
        datagrams.clear();
        sent_total += sent.sent;
        if (sent.sent < len) error = "publish send failed: " + (sent.error ? sent.error->to_string() : "not sent");
    }
    // The turns not sent are waited for before their frames are given back.
    for (size_t t = 0; t < turn_count; ++t) turns[t].end();
    if (sent_total > 0) {
        // The burst that left is booked against the stream's pacing.
        uint64_t bytes = 0;
        for (size_t i = 0; i < sent_total; ++i) bytes += frames[i].cost;
        StreamState& s = *pending.front().stream;
        std::lock_guard lock(s.mutex);
        if (auto* r = reliable_of(s)) r->pacing_sent(ctx.clock->monotonic_ns(), bytes);
    }
    const uint64_t now = ctx.clock->wall_ns();
    for (size_t i = 0; i < sent_total; ++i) complete_publish_frame(ctx, frames[i], pending[i], now);
    for (size_t i = 0; i < n; ++i) sealed[i] = Bytes();  // what did not leave is not kept for the next batch
    const size_t left = sent_total + give_back(sent_total);
    if (error && left < n) co_return Out{left, AdapterError::connection(*error)};
    co_return Out{left, std::nullopt};
}

}  // namespace

rt::Task<Result<FrameOutcome, AdapterError>> send_framed_frames_awaiting_credit(
    const PublishSendContext& ctx, std::span<const FramedPayload> framed, uint64_t subscriber, uint64_t channel_hash,
    uint64_t stream_id, bool reliable, uint64_t not_after_ns) {
    for (const FramedPayload& f : framed)
        if (f.size() > kMaxPayload)
            co_return connection_error(fmt::format(
                "publish: frame payload of {} bytes exceeds the packet limit of {} bytes", f.size(), kMaxPayload));
    if (framed.empty()) co_return FrameOutcome::Sent;
    const PublishFrame shape = PublishFrame::of(ctx, {}, channel_hash, stream_id, reliable);
    const ScratchLease scratch;
    std::vector<PreparedFrame>& pending = (*scratch).pending;
    size_t left = 0;  // frames that left
    auto delay = streams::kInitialBackoff;
    // Each frame waits for credit up to its budget from when its wait began (when it first found the
    // stream short), never past `not_after_ns`.
    std::optional<uint64_t> deadline;
    // The stream's activity mark of the frames of one batch: one clock read a batch.
    uint64_t batch_wall_ns = 0;
    std::optional<rt::MutexGuard> in_line;  // as in send_publish_frame_awaiting_credit, per frame
    std::optional<rt::MutexGuard> turn;     // the stream's send turn, held for one batch at a time
    bool batch_begun = false;               // this batch's turn taken and its pacing waited
    size_t burst = Transport::kSendBatch;
    size_t i = 0;
    while (i < framed.size()) {
        // One lookup of the subscriber's session and stream for each frame.
        auto target = find_send_target(ctx, subscriber, stream_id, reliable);
        if (!target) {
            (void)co_await flush_framed(ctx, *scratch, subscriber);
            co_return std::unexpected(std::move(target.error()));
        }
        if (target->outcome == Attempt::NoSession) {
            // Only before anything left may the frames take another way.
            if (left == 0 && pending.empty()) co_return FrameOutcome::NoSession;
            (void)co_await flush_framed(ctx, *scratch, subscriber);
            co_return connection_error("publish: session lost while sending a frame in pieces");
        }
        if (reliable && !batch_begun) {
            // A batch begins: the stream's turn, then its pacing; the target is looked up afresh after
            // these waits.
            if (!turn) {
                if (auto line = send_turn_of(*target->stream, reliable)) {
                    if (auto now = line->try_lock())
                        turn = std::move(*now);
                    else
                        turn = co_await line->lock();
                }
            }
            burst = co_await streams::pace_burst(ctx.clock, target->stream, streams::BurstBooking::AfterSend,
                                                 target->session);
            batch_begun = true;
            continue;
        }
        RoomWatch watch = watch_room(target->session);
        PublishFrame frame = shape;
        frame.set_framed_event(framed[i]);
        if (pending.empty()) batch_wall_ns = ctx.clock->wall_ns();
        PreparedFrame p = reserve_on_target(frame, *target, batch_wall_ns);
        if (p.outcome == Attempt::Backpressured) {
            if (!deadline)
                deadline = std::min(not_after_ns, rt::NodeClock::deadline_after(ctx.clock->monotonic_ns(),
                                                                                streams::kPacketCreditBudget));
            // What is reserved leaves before the wait: the receiver's answer to it may be the room.
            auto [n, error] = co_await flush_framed(ctx, *scratch, subscriber);
            left += n;
            if (error) co_return std::unexpected(std::move(*error));
            turn.reset();  // the others' packets may leave while this one waits
            batch_begun = false;
            if (auto failed = failed_subscriber(ctx, subscriber)) co_return std::unexpected(std::move(*failed));
            if (!co_await wait_for_room(ctx, watch.session, stream_id, watch.room, *deadline, in_line, delay))
                co_return backpressured(stream_id);
            continue;
        }
        // Reserved: the next frame waits afresh.
        in_line.reset();
        delay = streams::kInitialBackoff;
        deadline.reset();
        (*scratch).frames.push_back(std::move(frame));
        pending.push_back(std::move(p));
        ++i;
        if (pending.size() >= burst) {
            auto [n, error] = co_await flush_framed(ctx, *scratch, subscriber);
            left += n;
            if (error) co_return std::unexpected(std::move(*error));
            turn.reset();  // the senders of the stream take turns a batch at a time
            batch_begun = false;
        }
    }
    auto [n, error] = co_await flush_framed(ctx, *scratch, subscriber);
    (void)n;
    if (error) co_return std::unexpected(std::move(*error));
    co_return FrameOutcome::Sent;
}

}  // namespace qel::zere::channel
