#pragma once
// A simulated datagram network in one process: many transports attach to a SimNetwork, each at an
// address of its own (127.0.0.x:port style), and datagrams between them go through the network's rules
// instead of the kernel. Tests put mesh nodes on it to control delivery: loss, delay, jitter,
// duplication, reordering, partitions.
//
// Time: every delay is measured on the network's clock (the node clock: a ManualClock in tests, so a
// delayed datagram arrives when the test advances past its instant). A datagram without delay arrives
// within its send.
//
// Determinism: each directed link (source, destination) draws the fate of its datagrams from its own
// generator, seeded from the network's seed and the two addresses, so the k-th datagram sent on a link
// has the same fate in every run with the same seed, whatever the other links carry meanwhile.
// Datagrams due at the same instant arrive in the order they were sent.
//
// Bounds: the delayed datagrams of the whole network and the datagrams waiting at each endpoint have
// caps; a datagram beyond one is dropped and counted, as a full socket buffer would drop it.
//
// Partitions: cut(a, b) drops every datagram between an address of `a` and one of `b`, both ways, at
// the send and at the arrival (a cut also stops what is already in flight); heal undoes it.
//
// Toward its user an endpoint behaves as the UDP transport does: datagrams to an address nobody holds
// vanish (counted), a datagram longer than Transport::kRecvRoom is dropped at the receive and counted as
// oversized, every received datagram has storage of its own (`writable`), and sends never wait.
//
// Settling: a test on a manual clock moves time only once the nodes have handled what was delivered.
// Each endpoint follows its reader: waiting (parked in wait_readable), away (it has read, or been woken,
// and not waited again: it is handling what it took), or none (nobody has read it yet, or the reader's
// wait was cancelled: its receive loop ended). wait_settled returns once no delayed datagram is due
// without having arrived and every endpoint with a reader has an empty inbox and its reader waiting.
// A reader that leaves without a cancelled wait (a handshake before its node starts reads its answer
// and returns; a receive loop that sees its node's shutdown between two batches) cannot be told from a
// busy one; one that has not come back to its endpoint for kReaderGoneAfter of real time is taken as
// gone, and counts again at its next read.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/wire/transport.hpp"

namespace qel::zere {

// How one directed link (or every link, as the network's default) delivers.
struct SimLinkProfile {
    double loss = 0.0;                   // chance that a datagram is lost
    double duplicate = 0.0;              // chance that a datagram arrives twice (the copy draws its own delay)
    std::chrono::nanoseconds delay{0};   // every datagram's one-way delay
    std::chrono::nanoseconds jitter{0};  // plus a uniform extra in [0, jitter]
    double reorder = 0.0;                // chance that a datagram is held back by reorder_delay more, so
    std::chrono::nanoseconds reorder_delay{std::chrono::milliseconds(10)};  // that later ones pass it
};

struct SimNetworkSettings {
    uint64_t seed = 1;
    SimLinkProfile link;                // every link's profile unless set_link gives it its own
    size_t inbox_capacity = 4096;       // datagrams waiting at one endpoint
    size_t in_flight_capacity = 65536;  // delayed datagrams on the whole network
    uint16_t first_port = 40000;        // port 0 at attach takes the next free one from here
};

struct SimNetworkStats {
    uint64_t sent = 0;       // datagrams handed to the network by senders
    uint64_t delivered = 0;  // datagrams put in an endpoint's inbox (a duplicate counts twice)
    uint64_t lost = 0;
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
    uint64_t partitioned = 0;        // dropped by a cut
    uint64_t unroutable = 0;         // sent to an address nobody holds (or whose holder left)
    uint64_t inbox_dropped = 0;      // the destination's inbox was full
    uint64_t in_flight_dropped = 0;  // the network's in-flight cap was reached
};

class SimNetwork {
public:
    // Delayed datagrams are timed on `clock` by tasks on `runtime`.
    static std::shared_ptr<SimNetwork> create(rt::RuntimeHandle runtime, std::shared_ptr<rt::NodeClock> clock,
                                              SimNetworkSettings settings = {});
    SimNetwork(const SimNetwork&) = delete;
    SimNetwork& operator=(const SimNetwork&) = delete;

    // An endpoint at `addr`; port 0 takes the next free port of that address. The endpoint leaves the
    // network when its last owner lets go. Error: EADDRINUSE ("bind") when the address is held.
    platform::OsResult<std::shared_ptr<Transport>> attach(const SocketAddr& addr);
    // attach(settings.bind_addr), for a node's construction (buffer sizes mean nothing here).
    TransportFactory factory();

    // The profile of the link from `from` to `to` (one direction), or of every link without one.
    void set_link(const SocketAddr& from, const SocketAddr& to, const SimLinkProfile& profile);
    void set_default_link(const SimLinkProfile& profile);
    // Cuts, or heals, every link between an address of `a` and one of `b`, in both directions.
    void cut(const std::vector<SocketAddr>& a, const std::vector<SocketAddr>& b);
    void heal(const std::vector<SocketAddr>& a, const std::vector<SocketAddr>& b);
    void heal_all();

    SimNetworkStats stats() const;
    // Delayed datagrams not yet arrived.
    size_t in_flight() const;

    // How long a reader may stay away from its endpoint before it is taken as gone.
    static constexpr std::chrono::milliseconds kReaderGoneAfter{1000};
    // Blocks the calling (non-runtime) thread until the network is settled (above), at most `bound` of
    // real time. Empty when it settled; otherwise what held it up at the bound, as text.
    std::string wait_settled(std::chrono::milliseconds bound) const;
    // A count that moves with every change on the network that can bear on settling (a datagram
    // delivered, a reader waiting again or leaving, an endpoint leaving): the same count before and
    // after a while means nothing moved on it meanwhile.
    uint64_t changes() const;

    struct State;
    explicit SimNetwork(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state_;
};

}  // namespace qel::zere
