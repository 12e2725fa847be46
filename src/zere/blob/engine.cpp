#include "zere/blob/engine.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/time.hpp"

namespace qel::zere::blob {

rt::Task<LinkResult> BlobLink::send_frames(uint64_t peer, uint64_t stream_id, std::vector<Bytes> frames,
                                           uint32_t retries) {
    for (Bytes& frame : frames) {
        auto sent = co_await send_with_retry(peer, stream_id, std::move(frame), retries);
        if (!sent) co_return sent;
    }
    co_return LinkResult{};
}

namespace {

// The timer of a fetch attempt's race: ends quietly (nothing thrown) when the fetch won and cancelled it.
rt::Task<void> attempt_timer(std::shared_ptr<rt::NodeClock> clock, uint64_t deadline_ns) {
    (void)co_await clock->sleep_until_unless_cancelled(deadline_ns);
}

// Sends the request again while nothing of the answer has arrived (the datagram may have been lost),
// backing off, until `deadline_ns`. Ends quietly when cancelled (the answer came). The first wait
// follows the holder's answer delays once its answers showed them (HolderWindows::resend_wait).
rt::Task<void> resend_request(std::weak_ptr<BlobTransferEngine> weak, std::shared_ptr<BlobLink> link,
                              std::shared_ptr<rt::NodeClock> clock, uint64_t holder, uint64_t stream_id,
                              std::vector<uint8_t> request, uint64_t deadline_ns) {
    std::chrono::nanoseconds wait = kRequestResendFirst;
    if (auto engine = weak.lock()) wait = engine->holder_windows().resend_wait(holder, kRequestResendFirst);
    for (;;) {
        const uint64_t at = std::min(deadline_ns, rt::NodeClock::deadline_after(clock->monotonic_ns(), wait));
        if (!co_await clock->sleep_until_unless_cancelled(at) || at >= deadline_ns) co_return;
        auto engine = weak.lock();
        if (!engine || !engine->waiters().awaiting_first_packet(stream_id)) {
            // The answer is on its way (its stream resends what is lost) or the fetch is over.
            (void)co_await clock->sleep_until_unless_cancelled(deadline_ns);
            co_return;
        }
        engine.reset();
        auto again = request;
        (void)co_await link->send_request(holder, stream_id, std::move(again));
        wait = std::min<std::chrono::nanoseconds>(wait * 2, kRequestResendMax);
    }
}

// Runs `task` until `beside` ends; nullopt when `beside` ended first (the task is then cancelled and
// has ended). A task that finished in the same instant keeps its value.
template <class T>
rt::Task<std::optional<T>> until_done(rt::Task<T> task, rt::Task<void> beside) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [order, task_ex, value, beside_ex] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(ex, rt::detail::wrap_optional(std::move(task)), boost::asio::deferred),
            boost::asio::co_spawn(ex, std::move(beside), boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    (void)beside_ex;
    if (!task_ex && value) co_return std::move(*value);
    if (order[0] == 1) co_return std::nullopt;
    std::rethrow_exception(task_ex);
}

// Runs `task` until the node clock reaches `deadline_ns`; nullopt when the deadline came first.
template <class T>
rt::Task<std::optional<T>> until_deadline(std::shared_ptr<rt::NodeClock> clock, uint64_t deadline_ns,
                                          rt::Task<T> task) {
    auto timer = attempt_timer(std::move(clock), deadline_ns);
    co_return co_await until_done(std::move(task), std::move(timer));
}

// Removes a fetch's waiter when the fetch leaves by any way, abandonment included.
struct WaiterGuard {
    BlobTransferWaiters& waiters;
    uint64_t stream_id;
    ~WaiterGuard() { waiters.remove(stream_id); }
};

struct TaskSlot {
    std::shared_ptr<ServerTaskCounters> counters;
    std::shared_ptr<ServingSet> serving;
    std::pair<uint64_t, uint64_t> key;
    ~TaskSlot() {
        {
            std::lock_guard lock(serving->mu);
            serving->streams.erase(key);
        }
        counters->running.fetch_sub(1, std::memory_order_acq_rel);
    }
};

rt::Task<void> run_holder(std::shared_ptr<ServerTaskCounters> counters, std::shared_ptr<ServingSet> serving,
                          std::shared_ptr<BlobLink> link, std::shared_ptr<ChunkSource> adapter,
                          std::shared_ptr<rt::NodeClock> clock, uint64_t requester, uint64_t stream_id, Hash32 hash) {
    TaskSlot slot{std::move(counters), std::move(serving), {requester, stream_id}};
    // A task spawned from the receive loop starts inline on its thread; reading the chunk (which a
    // store may verify by hashing all of it) would hold the loop, and every other stream's
    // acknowledgements and grants with it, for the whole read. The task goes on from the queue.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    co_await serve_request(std::move(link), std::move(adapter), std::move(clock), requester, stream_id, hash);
}

}  // namespace

std::shared_ptr<BlobTransferEngine> BlobTransferEngine::create(std::shared_ptr<BlobLink> link,
                                                               std::shared_ptr<ChunkSource> adapter,
                                                               std::shared_ptr<rt::NodeClock> clock,
                                                               rt::RuntimeHandle runtime,
                                                               std::shared_ptr<ServerTaskCounters> server_tasks,
                                                               std::chrono::nanoseconds fetch_deadline) {
    std::shared_ptr<BlobTransferEngine> e(new BlobTransferEngine());
    e->fetch_deadline_ = fetch_deadline;
    e->link_ = link;
    e->adapter_ = std::move(adapter);
    e->clock_ = std::move(clock);
    e->runtime_ = std::move(runtime);
    e->server_tasks_ = server_tasks ? std::move(server_tasks) : std::make_shared<ServerTaskCounters>();
    e->windows_ = std::make_shared<HolderWindows>(e->clock_);
    e->serving_ = std::make_shared<ServingSet>();
    // A fetch's stream end closes whenever its waiter leaves the map.
    std::weak_ptr<BlobLink> weak = link;
    e->waiters_.set_on_removed([weak](uint64_t stream_id, uint64_t holder) {
        if (auto l = weak.lock()) l->close_stream(holder, stream_id);
    });
    // What the answers show of the path to a holder steers its window of fetches: the delay to an
    // answer's first packet is the holder's round trip, a packet ahead of a missing one a loss.
    BlobTransferWaiters::PathHooks hooks;
    std::weak_ptr<HolderWindows> windows = e->windows_;
    hooks.on_first_packet = [windows, clock = e->clock_](uint64_t holder, uint64_t requested_ns) {
        auto w = windows.lock();
        const uint64_t now = clock->monotonic_ns();
        if (w && now > requested_ns) w->note_answer_delay(holder, now - requested_ns);
    };
    hooks.on_loss = [windows, clock = e->clock_](uint64_t holder, uint64_t requested_ns, uint64_t bytes) {
        auto w = windows.lock();
        const uint64_t now = clock->monotonic_ns();
        if (w && now > requested_ns) w->note_loss(holder, bytes, now - requested_ns);
    };
    e->waiters_.set_path_hooks(std::move(hooks));
    return e;
}

void BlobTransferEngine::handle_request(uint64_t from_node, uint64_t stream_id, std::span<const uint8_t> event) {
    if (from_node == 0) return;
    auto request = decode_request(event);
    if (!request) return;
    auto link = link_;
    if (!link) return;
    ServerTaskCounters& c = *server_tasks_;
    {
        // A repeated request (the requester heard nothing yet) while this stream is being answered:
        // the answer under way is the one it waits for.
        std::lock_guard lock(serving_->mu);
        if (serving_->streams.contains({from_node, stream_id})) return;
        uint32_t running = c.running.load(std::memory_order_relaxed);
        do {
            if (running >= kMaxServerTasks) {
                c.dropped.fetch_add(1, std::memory_order_relaxed);
                return;
            }
        } while (!c.running.compare_exchange_weak(running, running + 1, std::memory_order_acq_rel));
        serving_->streams.emplace(from_node, stream_id);
    }
    c.started.fetch_add(1, std::memory_order_relaxed);
    rt::spawn(runtime_, run_holder(server_tasks_, serving_, std::move(link), adapter_, clock_, from_node, stream_id,
                                   request->hash))
        .detach();
}

void BlobTransferEngine::on_stream_reset(uint64_t stream_id) {
    waiters_.complete(
        stream_id, std::unexpected(TransferError::transport("transfer: holder reset stream (retransmit exhausted)")));
}

void BlobTransferEngine::on_peer_failed(uint64_t holder, const AdapterError& failure) {
    for (const uint64_t stream_id : waiters_.streams_of(holder))
        waiters_.complete(stream_id, std::unexpected(TransferError::peer_failed(failure)));
}

rt::Task<FetchResult> BlobTransferEngine::fetch(Hash32 hash, uint64_t holder) {
    return fetch_blob(shared_from_this(), hash, holder);
}

rt::Task<FetchResult> fetch_blob(std::shared_ptr<BlobTransferEngine> engine, Hash32 hash, uint64_t holder) {
    return fetch_blob_sized(std::move(engine), hash, holder, std::nullopt);
}

rt::Task<FetchResult> fetch_blob_sized(std::shared_ptr<BlobTransferEngine> engine, Hash32 hash, uint64_t holder,
                                       std::optional<uint64_t> expected_len, std::optional<AnswerPlace> place) {
    if (!engine) co_return std::unexpected(TransferError::no_engine());
    if (engine->peer_failure_)
        if (auto failed = engine->peer_failure_(holder)) co_return std::unexpected(TransferError::peer_failed(*failed));
    // At most the holder's window of fetches run at once; this one waits its turn first.
    HolderWindows::Slot slot = co_await engine->windows_->acquire(holder);
    auto [tx, rx] = rt::oneshot::channel<FetchResult>();
    PendingFetch pending;
    pending.reply.emplace(std::move(tx));
    pending.holder = holder;
    pending.hash = hash;
    pending.expected_len = expected_len;
    // An answer of the place's length is written there; one of any other length (refused or hashed
    // as before) gathers in a region of its own.
    if (place && (!expected_len || place->len == *expected_len)) pending.place = std::move(place);
    pending.requested_ns = engine->clock_->monotonic_ns();
    // Ids are random, so two fetches in flight can draw the same one: draw again rather than take
    // the other fetch's entry.
    uint64_t stream_id = next_transfer_stream_id();
    while (!engine->waiters_.try_insert(stream_id, pending)) stream_id = next_transfer_stream_id();
    WaiterGuard guard{engine->waiters_, stream_id};

    auto link = engine->link_;
    LinkResult sent =
        std::unexpected(LinkError::no_session(fmt::format("transfer control: no session for {:#x}", holder)));
    const auto request = encode_request(TransferRequest{hash});
    if (link) {
        (void)link->open_answer_stream(holder, stream_id, kRequesterWindowBytes);
        // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
        auto first = request;
        sent = co_await link->send_request(holder, stream_id, std::move(first));
    }
    if (!sent)
        co_return std::unexpected(
            TransferError::transport("blob transfer: send request failed: " + sent.error().to_string()));

    const uint64_t deadline = rt::NodeClock::deadline_after(engine->clock_->monotonic_ns(), engine->fetch_deadline_);
    auto resends = resend_request(engine, std::move(link), engine->clock_, holder, stream_id, request, deadline);
    auto answer = rx.recv();
    auto got = co_await until_done(std::move(answer), std::move(resends));
    if (!got)
        co_return std::unexpected(
            TransferError::not_found("blob transfer: timed out fetching mesh://" + hex_digest(hash)));
    if (!*got) co_return std::unexpected(TransferError::transport("blob transfer: engine dropped the reply"));
    if (**got) slot.served();
    co_return std::move(**got);
}

rt::Task<FetchResult> fetch_blob_discovered(std::shared_ptr<BlobTransferEngine> engine, std::shared_ptr<BlobLink> link,
                                            std::shared_ptr<rt::NodeClock> clock, Hash32 hash) {
    std::vector<uint64_t> peers = link ? link->peer_ids() : std::vector<uint64_t>{};
    link.reset();
    if (peers.empty())
        co_return std::unexpected(
            TransferError::not_found("blob transfer: no connected peers to discover mesh://" + hex_digest(hash)));
    for (uint64_t peer : peers) {
        const uint64_t deadline = rt::NodeClock::deadline_after(clock->monotonic_ns(), kDiscoveryAttemptLimit);
        auto attempt = co_await until_deadline(clock, deadline, fetch_blob(engine, hash, peer));
        if (attempt && *attempt) co_return std::move(**attempt);
    }
    co_return std::unexpected(
        TransferError::not_found("blob transfer: no connected peer served mesh://" + hex_digest(hash)));
}

rt::Task<void> serve_request(std::shared_ptr<BlobLink> link, std::shared_ptr<ChunkSource> adapter,
                             std::shared_ptr<rt::NodeClock> clock, uint64_t requester, uint64_t stream_id,
                             Hash32 hash) {
    if (!link->open_stream(requester, stream_id, kHolderWindowBytes)) co_return;
    {
        auto chunk = co_await adapter->read_local(hash);
        std::optional<Bytes> found;
        if (chunk) found = std::move(*chunk);
        // Frames are slices of the one chunk buffer, one event and one packet each. The header goes
        // first on its own; the data frames then go to the stream together, so that the next frames
        // are ready the moment credit comes back.
        std::vector<Bytes> frames = answer_frames(found, link->frame_bytes(requester));
        if (!frames.empty()) {
            Bytes header = std::move(frames.front());
            frames.erase(frames.begin());
            auto sent = co_await link->send_with_retry(requester, stream_id, std::move(header), kSendRetries);
            if (sent && !frames.empty())
                sent = co_await link->send_frames(requester, stream_id, std::move(frames), kSendRetries);
            if (!sent) {
                // No answer is coming: without the reset the requester would wait out its deadline.
                link->reset_stream(requester, stream_id);
                co_return;
            }
        }
    }
    const uint64_t deadline = rt::NodeClock::deadline_after(clock->monotonic_ns(), kLingerLimit);
    while (link->has_unacked(requester, stream_id) && clock->monotonic_ns() < deadline)
        co_await clock->sleep(kLingerPoll);
    link->close_stream(requester, stream_id);
}

}  // namespace qel::zere::blob
