#include "redex/replication/outbox.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace qel::redex::replication {

Outbox::Outbox(std::shared_ptr<ReplicationTransport> transport, rt::RuntimeHandle runtime)
    : state_(std::make_shared<State>()), runtime_(std::move(runtime)) {
    state_->transport = std::move(transport);
}

void Outbox::start_lanes() {
    std::lock_guard g(state_->lock);
    state_->lanes_on = true;
}

void Outbox::stop_lanes() {
    std::vector<Done> dropped;
    {
        std::lock_guard g(state_->lock);
        state_->lanes_on = false;
        for (auto& [peer, lane] : state_->lanes) {
            for (auto& item : lane.queue) {
                if (item.long_message && lane.longs > 0) --lane.longs;
                if (item.done) dropped.push_back(std::move(item.done));
            }
            lane.queue.clear();
            lane.shorts = 0;
        }
    }
    const SendResult stopped = std::unexpected(ReplicationError::stopped());
    for (auto& done : dropped) done(stopped);
}

rt::Task<SendResult> Outbox::send(uint64_t peer, MessageBody message) {
    bool queued = false, full = false;
    {
        std::lock_guard g(state_->lock);
        if (auto it = state_->lanes.find(peer); it != state_->lanes.end()) {
            Lane& lane = it->second;
            // A heartbeat waiting already takes the newer one's content in its place, so it does not
            // fall behind a long message queued after it.
            auto waiting = std::holds_alternative<Heartbeat>(message) ? std::find_if(
                                                                            lane.queue.begin(), lane.queue.end(),
                                                                            [](const Item& item) {
                return !item.long_message && std::holds_alternative<Heartbeat>(item.body);
                                                                            })
                : lane.queue.end();
            if (waiting != lane.queue.end()) {
                waiting->body = std::move(message);
                queued = true;
            } else if (lane.shorts >= kLaneShortMessages) {
                full = true;
            } else {
                lane.queue.push_back(Item{std::move(message), false, 0, nullptr});
                ++lane.shorts;
                queued = true;
            }
        }
    }
    if (full) co_return std::unexpected(ReplicationError::lane_full(peer));
    if (queued) co_return SendResult{};
    co_return co_await state_->transport->send(peer, std::move(message));
}

bool Outbox::has_room(uint64_t peer) const {
    std::lock_guard g(state_->lock);
    auto it = state_->lanes.find(peer);
    return it == state_->lanes.end() || it->second.longs < kLaneLongMessages;
}

rt::Task<void> Outbox::send_long(uint64_t peer, MessageBody message, uint64_t burst_pause_ns, Done done) {
    bool queued = false, start = false;
    {
        std::lock_guard g(state_->lock);
        if (state_->lanes_on) {
            auto [it, fresh] = state_->lanes.try_emplace(peer);
            it->second.queue.push_back(Item{std::move(message), true, burst_pause_ns, std::move(done)});
            ++it->second.longs;
            queued = true;
            start = fresh;
        }
    }
    if (start) rt::spawn(runtime_, drain(state_, peer)).detach();
    if (queued) co_return;
    auto sent = co_await state_->transport->send_paced(peer, std::move(message), burst_pause_ns);
    if (done) done(sent);
}

rt::Task<void> Outbox::drain(std::shared_ptr<State> state, uint64_t peer) {
    for (;;) {
        Item item;
        {
            std::lock_guard g(state->lock);
            auto it = state->lanes.find(peer);
            if (it == state->lanes.end()) co_return;
            if (it->second.queue.empty()) {
                // Idle: what the loop sends to this peer goes at once again.
                state->lanes.erase(it);
                co_return;
            }
            item = std::move(it->second.queue.front());
            it->second.queue.pop_front();
            if (!item.long_message) --it->second.shorts;
        }
        SendResult sent;
        if (item.long_message) {
            sent = co_await state->transport->send_paced(peer, std::move(item.body), item.pause_ns);
            // Counted until it is out, so that a lane never holds more than its bound of them.
            std::lock_guard g(state->lock);
            if (auto it = state->lanes.find(peer); it != state->lanes.end() && it->second.longs > 0) --it->second.longs;
        } else {
            sent = co_await state->transport->send(peer, std::move(item.body));
        }
        if (item.done) item.done(sent);
    }
}

}  // namespace qel::redex::replication
