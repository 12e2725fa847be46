#include "zere/receive/stream_arms.hpp"

#include <algorithm>

namespace qel::zere::receive {

bool StreamArms::admit(const StreamDataPacket& packet) {
    if (!packet.session || !packet.header) return true;
    const QelHeader& h = *packet.header;
    const uint64_t stream_id = h.stream_id();
    StreamTable& table = packet.session->streams();
    if (table.recently_closed(stream_id)) return false;

    auto state = table.get(stream_id);
    if (!state) {
        const bool reliable = (h.flags() & kFlagReliable) != 0 || table.default_reliable();
        state = table.get_or_create(stream_id, reliable);
    }
    // Traffic keeps a stream alive: without this a stream that only receives would be swept as idle
    // one time-out after its creation, whatever it carries.
    state->touch(table.clock()->wall_ns());
    const uint64_t seq = h.sequence();
    bool admitted = true;
    {
        std::lock_guard lock(state->mutex);
        admitted = state->reliability->on_packet(seq);
        if (state->reliable) {
            state->rx_seq.store(state->reliability->expected(), std::memory_order_release);
        } else if (admitted) {
            uint64_t cur = state->rx_seq.load(std::memory_order_relaxed);
            const uint64_t next = seq == UINT64_MAX ? seq : seq + 1;
            while (next > cur && !state->rx_seq.compare_exchange_weak(cur, next, std::memory_order_acq_rel)) {
            }
        }
    }
    // Fire-and-forget streams take every packet (late ones included); only the reliable mode refuses.
    if (!state->reliable) admitted = true;
    // What arrived, for the grant re-sends: data beyond a limit shows the sender had the grant for it.
    if (admitted) state->rx_received.fetch_add(packet_cost(h.payload_len()), std::memory_order_acq_rel);
    // The incarnation's first packet heard: resets sealed before it belong to an earlier one.
    if (uint64_t none = 0; state->first_rx_counter.load(std::memory_order_relaxed) == 0)
        state->first_rx_counter.compare_exchange_strong(none, h.counter() == 0 ? 1 : h.counter(),
                                                        std::memory_order_acq_rel);
    state->rx_last_data_ns.store(table.clock()->monotonic_ns(), std::memory_order_release);
    if (after_) after_(packet.from_node, stream_id, *state, admitted);
    return admitted;
}

std::shared_ptr<StreamBookkeeping> install_stream_arms(ReceiveComponent& receive, AfterAdmit after) {
    return receive.stream_bookkeeping.install(std::make_shared<StreamArms>(std::move(after)));
}

}  // namespace qel::zere::receive
