#pragma once
// The blob transfer engine of a node: the waiting fetches of the requester side with its window of
// fetches per holder (holder_window.hpp), the request intake of the holder side with its holder tasks,
// and the fetch operations.
//
// The engine reaches the node through a BlobLink (open a stream, send the request datagram, send
// stream frames, look at unacknowledged packets, close a stream end with or without telling the peer,
// list the peers). The link holds
// the node's components, never the node, so an engine does not keep its node alive. Deadlines
// (the fetch deadline for an answer: the node's call deadline, 30 s by default; 10 s per peer in
// discovery; the holder's 2 ms linger polls up to 30 s) read the node clock, so tests run them under
// a ManualClock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/blob/chunk_source.hpp"
#include "zere/blob/holder_window.hpp"
#include "zere/blob/protocol.hpp"
#include "zere/blob/waiters.hpp"

namespace qel::zere::blob {

inline constexpr std::chrono::seconds kFetchDeadline{30};
inline constexpr std::chrono::seconds kDiscoveryAttemptLimit{10};
inline constexpr std::chrono::seconds kLingerLimit{30};
inline constexpr std::chrono::milliseconds kLingerPoll{2};
inline constexpr uint32_t kSendRetries = 64;
inline constexpr uint32_t kMaxServerTasks = 256;
// The request goes as one datagram outside the stream's reliability: while nothing of the answer has
// arrived, it goes again after 1 s (sooner once the holder's answers showed its delay: see
// HolderWindows::resend_wait), then after twice the wait before, at most 8 s apart.
inline constexpr std::chrono::seconds kRequestResendFirst{1};
inline constexpr std::chrono::seconds kRequestResendMax{8};

// The error of a BlobLink operation: the kind a caller branches on, and the whole text (which a fetch
// carries on after "blob transfer: send request failed: ").
struct LinkError {
    enum class Kind : uint8_t {
        NoSession,     // no session with the peer, or the stream is gone from it
        Backpressure,  // the stream found no room within its retries
        Encode,        // the packet could not be built
        SendFailed,    // the socket or the stream layer failed the send
    };
    Kind kind = Kind::SendFailed;
    std::string text;

    std::string to_string() const { return text; }
    static LinkError no_session(std::string t) { return {Kind::NoSession, std::move(t)}; }
    static LinkError backpressure(std::string t) { return {Kind::Backpressure, std::move(t)}; }
    static LinkError encode(std::string t) { return {Kind::Encode, std::move(t)}; }
    static LinkError send_failed(std::string t) { return {Kind::SendFailed, std::move(t)}; }
    friend bool operator==(const LinkError&, const LinkError&) = default;
};
using LinkResult = Result<void, LinkError>;

// What the transfer needs of the node and its stream layer.
class BlobLink {
public:
    virtual ~BlobLink() = default;
    // Opens this node's end of a reliable transfer stream to `peer` with the given window (fairness
    // weight 1). NoSession when there is no session with the peer.
    virtual LinkResult open_stream(uint64_t peer, uint64_t stream_id, uint32_t window_bytes) = 0;
    // Opens the requester's end of the stream an answer from `holder` comes on: as open_stream, and a
    // link over a node's stream layer starts its receive credit from what the last answer stream from
    // that holder grew to (see close_stream).
    virtual LinkResult open_answer_stream(uint64_t holder, uint64_t stream_id, uint32_t window_bytes) {
        return open_stream(holder, stream_id, window_bytes);
    }
    // Sends the one-event 0x1100 request packet on the transfer stream (outside its credit); on
    // failure the error whose text follows "blob transfer: send request failed: ".
    virtual rt::Task<LinkResult> send_request(uint64_t holder, uint64_t stream_id, std::vector<uint8_t> event) = 0;
    // Sends one frame as one stream event, retrying back-pressure up to `retries` times.
    virtual rt::Task<LinkResult> send_with_retry(uint64_t peer, uint64_t stream_id, Bytes frame, uint32_t retries) = 0;
    // Sends frames of at most 8000 bytes, one event and one packet each, in order. A link that can keep
    // the stream's window full hands them to the stream together (a frame waits for credit while the
    // ones before it are in flight); this one sends them one after another. Stops at the first failure.
    virtual rt::Task<LinkResult> send_frames(uint64_t peer, uint64_t stream_id, std::vector<Bytes> frames,
                                             uint32_t retries);
    // The data frame size for answers to `peer`: kFrameSize, or less when one datagram of that size
    // would not reach the peer unfragmented.
    virtual size_t frame_bytes(uint64_t peer) {
        (void)peer;
        return kFrameSize;
    }
    // True while the peer has a session, the stream exists and it holds unacknowledged packets.
    virtual bool has_unacked(uint64_t peer, uint64_t stream_id) = 0;
    // Closes this node's end of the stream locally (nothing is sent); nothing without a session. A
    // link over a node's stream layer leaves the receive credit the stream grew to for the next
    // answer stream from the same peer.
    virtual void close_stream(uint64_t peer, uint64_t stream_id) = 0;
    // Closes this node's end and tells the peer (a stream reset), so that a fetch waiting on the
    // stream fails at once instead of at its deadline; nothing without a session.
    virtual void reset_stream(uint64_t peer, uint64_t stream_id) = 0;
    // The node ids of the peer table, in its iteration order.
    virtual std::vector<uint64_t> peer_ids() = 0;
};

// Holder tasks of one node: at most 256 run at once; requests beyond that are dropped and counted.
struct ServerTaskCounters {
    std::atomic<uint32_t> running{0};
    std::atomic<uint64_t> started{0};
    std::atomic<uint64_t> dropped{0};
};

// (requester, stream id) of the running holder tasks: at most kMaxServerTasks entries.
struct ServingSet {
    std::mutex mu;
    std::set<std::pair<uint64_t, uint64_t>> streams;
};

class BlobTransferEngine : public std::enable_shared_from_this<BlobTransferEngine> {
public:
    static std::shared_ptr<BlobTransferEngine> create(std::shared_ptr<BlobLink> link,
                                                      std::shared_ptr<ChunkSource> adapter,
                                                      std::shared_ptr<rt::NodeClock> clock, rt::RuntimeHandle runtime,
                                                      std::shared_ptr<ServerTaskCounters> server_tasks,
                                                      std::chrono::nanoseconds fetch_deadline = kFetchDeadline);
    // How long a fetch waits for the holder's answer.
    std::chrono::nanoseconds fetch_deadline() const noexcept { return fetch_deadline_; }

    BlobTransferWaiters& waiters() noexcept { return waiters_; }
    const std::shared_ptr<ChunkSource>& adapter() const noexcept { return adapter_; }
    const std::shared_ptr<ServerTaskCounters>& server_tasks() const noexcept { return server_tasks_; }
    // The requester's windows of fetches per holder.
    HolderWindows& holder_windows() noexcept { return *windows_; }

    // Holder side: one 0x1100 event from `from_node` on `stream_id`. A readable request starts one
    // holder task; unreadable ones, a sender without node id, a gone node, or a request repeated
    // while a task serves that requester's stream are ignored.
    void handle_request(uint64_t from_node, uint64_t stream_id, std::span<const uint8_t> event);
    // Requester side: events of a transfer stream (see BlobTransferWaiters).
    void handle_blob_transfer_message(uint64_t stream_id, uint64_t sequence, std::span<const Bytes> events) {
        waiters_.handle_packet(stream_id, sequence, events);
    }
    // The holder reset the stream: the waiting fetch fails with the reset text.
    void on_stream_reset(uint64_t stream_id);
    // The node failed `holder`: every fetch waiting on it fails with `failure` (TransferError::peer_failed).
    void on_peer_failed(uint64_t holder, const AdapterError& failure);
    // Where a new fetch learns that the node holds its holder for failed (it then fails at once with
    // that failure); set once, before use.
    using PeerFailureLookup = std::function<std::optional<AdapterError>(uint64_t holder)>;
    void set_peer_failure_lookup(PeerFailureLookup lookup) { peer_failure_ = std::move(lookup); }

    // Fetches one chunk from `holder`. A fetch abandoned from outside removes its waiter and closes its
    // stream end.
    rt::Task<FetchResult> fetch(Hash32 hash, uint64_t holder);

private:
    friend rt::Task<FetchResult> fetch_blob_sized(std::shared_ptr<BlobTransferEngine>, Hash32, uint64_t,
                                                  std::optional<uint64_t>, std::optional<AnswerPlace>);
    BlobTransferEngine() = default;

    std::shared_ptr<BlobLink> link_;
    std::shared_ptr<ChunkSource> adapter_;
    BlobTransferWaiters waiters_;
    std::shared_ptr<rt::NodeClock> clock_;
    rt::RuntimeHandle runtime_;
    std::shared_ptr<ServerTaskCounters> server_tasks_;
    std::shared_ptr<HolderWindows> windows_;
    // The streams that holder tasks serve now, by requester.
    std::shared_ptr<ServingSet> serving_;
    std::chrono::nanoseconds fetch_deadline_ = kFetchDeadline;
    PeerFailureLookup peer_failure_;
};

// The requester's fetch from one holder; a null engine fails at once ("engine not installed").
rt::Task<FetchResult> fetch_blob(std::shared_ptr<BlobTransferEngine> engine, Hash32 hash, uint64_t holder);
// The same for a blob of known length: a holder announcing another length is refused at once. With
// `place`, an answer of the place's length is written there and the result is a view of it; the
// place is not touched once the fetch has returned.
rt::Task<FetchResult> fetch_blob_sized(std::shared_ptr<BlobTransferEngine> engine, Hash32 hash, uint64_t holder,
                                       std::optional<uint64_t> expected_len,
                                       std::optional<AnswerPlace> place = std::nullopt);
// Asks every peer in turn, 10 s each, and returns the first chunk served.
rt::Task<FetchResult> fetch_blob_discovered(std::shared_ptr<BlobTransferEngine> engine, std::shared_ptr<BlobLink> link,
                                            std::shared_ptr<rt::NodeClock> clock, Hash32 hash);

// The holder task answering one request (started by handle_request). A send that fails resets the
// stream, so the requester learns at once that no answer is coming.
rt::Task<void> serve_request(std::shared_ptr<BlobLink> link, std::shared_ptr<ChunkSource> adapter,
                             std::shared_ptr<rt::NodeClock> clock, uint64_t requester, uint64_t stream_id, Hash32 hash);

}  // namespace qel::zere::blob
