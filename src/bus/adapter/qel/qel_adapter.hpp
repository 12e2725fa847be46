#pragma once
// QelAdapter: the bus adapter that carries a bus's batches to exactly one peer process over UDP, in a
// session set up with a Noise NKpsk0 handshake and sealed in the mesh packet format. One side is the
// initiator (it knows the responder's static public key), the other the responder. Each side sends
// what its own bus hands it and keeps what the peer sends in per-shard memory queues for its bus to
// poll; a poll consumes what it returns.
//
// Lifecycle: create() checks the settings and does no I/O; init() binds the socket, runs the
// handshake (with retries) and starts the receive and heartbeat tasks; shutdown() stops the tasks.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "bus/adapter/adapter.hpp"
#include "bus/adapter/qel/handshake_limiter.hpp"
#include "bus/config.hpp"
#include "platform/net.hpp"

namespace qel::bus {

// Socket buffer sizes requested at bind time; both must be given, or both default to 64 MiB.
struct QelSocketBuffers {
    std::optional<uint64_t> recv_buffer_size;
    std::optional<uint64_t> send_buffer_size;
};

// What the link has counted since creation.
struct QelAdapterCounters {
    uint64_t packets_sent = 0;
    uint64_t packets_delivered = 0;  // data packets whose events reached an inbound queue
    uint64_t events_delivered = 0;
    uint64_t datagrams_dropped = 0;  // unparsable, foreign, unauthentic, replayed or refused by order;
                                     // also handshake messages a responder could not read
    uint64_t sequences_refused = 0;  // reliable modes: duplicates and sequences already given up
    uint64_t sequences_skipped = 0;  // reliable modes: sequences given up as lost
    uint64_t heartbeats_accepted = 0;
    uint64_t handshakes_limited = 0;  // handshake messages refused by the per-source limiter
    uint64_t streams_refused = 0;     // data packets that would have opened a stream beyond the cap
                                      // (also counted in datagrams_dropped)
};

// Orders two event ids of this adapter ("<sequence>:<index>", compared numerically; any other text
// compares bytewise). Negative, zero or positive.
int compare_event_ids(std::string_view a, std::string_view b) noexcept;

class QelAdapter final : public Adapter {
public:
    static constexpr std::string_view kName = "qel";

    // Checks the settings ("invalid config: ..." as a Fatal error) and builds an idle adapter.
    static Result<std::shared_ptr<QelAdapter>, AdapterError> create(QelAdapterConfig config,
                                                                    QelSocketBuffers buffers = {});
    ~QelAdapter() override;
    QelAdapter(const QelAdapter&) = delete;
    QelAdapter& operator=(const QelAdapter&) = delete;

    rt::Task<AdapterResult> init() override;
    rt::Task<BatchResult> on_batch(std::shared_ptr<const EventBatch> batch) override;
    rt::Task<AdapterResult> flush() override;
    rt::Task<AdapterResult> shutdown() override;
    rt::Task<Result<ShardPollResult, AdapterError>> poll_shard(uint16_t shard_id, std::optional<std::string> from_id,
                                                               uint64_t limit) override;
    std::string_view name() const override { return kName; }
    rt::Task<bool> is_healthy() override;
    // Polls consume what they return.
    bool hands_out_once() const noexcept override;

    // The address the socket is bound to, once init() has bound it.
    std::optional<platform::SocketAddr> local_addr() const;
    QelAdapterCounters counters() const;
    // The responder's per-source handshake limiter.
    HandshakeLimiter& handshake_limiter() noexcept;

    struct State;

private:
    explicit QelAdapter(std::shared_ptr<State> st);
    std::shared_ptr<State> st_;
};

}  // namespace qel::bus
