#pragma once
// What a runtime sends, in order per peer, without a long send to one member holding up the rest.
//
// A response of many fragments can take long to leave (paced bursts, a slow path, a loaded machine
// under a sanitizer: over 100 ms for a 1 MiB entry). Sent by the runtime's loop itself, it would
// hold every tick meanwhile, and with them the heartbeats to every member: past the election timeout
// the members elect another leader although this one is alive and serving. So once the loop runs, a
// long message goes to its peer's lane, a task of its own that sends it, and the loop goes on with
// its ticks and messages.
//
// Nothing else of the channel may reach a peer between the fragments of one message (a whole
// message closes the messages in pieces, reassembly.hpp). So a message the loop sends to a peer whose
// lane is busy waits in that lane behind what it holds, in the order sent; a heartbeat waiting there
// takes a newer one's content in its place (the newer says all the older said, and more recently,
// and does not fall behind a long message queued since). The lanes of
// the other peers are free, and what goes to them leaves at once: only the member being served waits
// for its heartbeat, and only until the response it asked for is out.
//
// Bounds: a lane holds at most kLaneLongMessages long messages (the one on the wire included; the
// server refuses more as throttled) and kLaneShortMessages short ones behind them (more are dropped,
// as a lost datagram would be). Before the loop starts the lanes (a runtime driven step by step), and
// after it stops them, every send is made inline, one at a time.
//
// Sends come from the runtime's loop only (the lanes' own tasks aside).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "redex/replication/transport.hpp"
#include "runtime/runtime.hpp"

namespace qel::redex::replication {

inline constexpr size_t kLaneLongMessages = 2;
inline constexpr size_t kLaneShortMessages = 64;

class Outbox {
public:
    using Done = std::function<void(const SendResult&)>;

    Outbox(std::shared_ptr<ReplicationTransport> transport, rt::RuntimeHandle runtime);

    // From now on long messages go by their lanes (the loop calls it as it starts).
    void start_lanes();
    // Back to inline sends: what waits in the lanes is dropped (a long message's `done` is given an
    // error); a message on the wire is sent to its end.
    void stop_lanes();

    // A short message: sent at once when nothing waits for the peer, else queued behind (success then
    // means queued).
    rt::Task<SendResult> send(uint64_t peer, MessageBody message);
    // Whether a long message to `peer` finds room now.
    bool has_room(uint64_t peer) const;
    // A long message, paced as ReplicationTransport::send_paced: queued on its lane (or sent inline
    // while the lanes are off); `done`, when set, is given the send's result.
    rt::Task<void> send_long(uint64_t peer, MessageBody message, uint64_t burst_pause_ns, Done done);

    rt::Task<SendResult> send_heartbeat(uint64_t peer, Heartbeat m) { return send(peer, std::move(m)); }
    rt::Task<SendResult> send_sync_request(uint64_t peer, SyncRequest m) { return send(peer, std::move(m)); }
    rt::Task<SendResult> send_sync_reject(uint64_t peer, SyncReject m) { return send(peer, std::move(m)); }
    rt::Task<SendResult> send_vote(uint64_t peer, Vote m) { return send(peer, std::move(m)); }
    rt::Task<void> send_sync_response(uint64_t peer, SyncResponse m, uint64_t burst_pause_ns, Done done) {
        return send_long(peer, std::move(m), burst_pause_ns, std::move(done));
    }

private:
    struct Item {
        MessageBody body;
        bool long_message = false;
        uint64_t pause_ns = 0;
        Done done;
    };
    struct Lane {
        size_t longs = 0;  // long messages held, the one on the wire included
        size_t shorts = 0;
        std::deque<Item> queue;
    };
    struct State {
        std::shared_ptr<ReplicationTransport> transport;
        mutable std::mutex lock;
        bool lanes_on = false;
        std::map<uint64_t, Lane> lanes;  // busy lanes only, by peer (members, and outside readers served)
    };
    // A lane's task: sends what its lane holds, in order, and ends when it is empty.
    static rt::Task<void> drain(std::shared_ptr<State> state, uint64_t peer);

    std::shared_ptr<State> state_;
    rt::RuntimeHandle runtime_;
};

}  // namespace qel::redex::replication
