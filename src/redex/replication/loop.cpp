// The runtime's loop: one task takes the channel's messages, the ticks, the file's growth, the
// paused candidacies and the stop in the order they come, and handles each to its end before the next.
#include "redex/replication/runtime.hpp"

#include <variant>

namespace qel::redex::replication {

namespace {

struct Tick {};
struct Stop {};
struct Grown {};
struct Candidacy {};
using Item = std::variant<ReplicationEvent, Tick, Stop, Grown, Candidacy>;

rt::Task<void> forward(ReplicationQueueReceiver from, rt::mpsc::Sender<Item> to) {
    for (;;) {
        auto v = co_await from.recv();
        if (!v || std::holds_alternative<ReplicationShutdown>(*v)) {
            // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
            Item stop = Stop{};
            (void)co_await to.send(std::move(stop));
            co_return;
        }
        Item event = std::get<ReplicationEvent>(std::move(*v));
        if (!co_await to.send(std::move(event))) co_return;
    }
}

rt::Task<void> ticker(std::shared_ptr<rt::NodeClock> clock, uint64_t period_ns, rt::mpsc::Sender<Item> to) {
    uint64_t next = clock->monotonic_ns();
    for (;;) {
        co_await clock->sleep_until(next);
        // Waits for room rather than dropping the tick: a tick lost behind a burst of messages is a
        // round of heartbeats the members do not hear.
        Item tick{Tick{}};
        if (!co_await to.send(std::move(tick))) co_return;
        next = std::max(next + period_ns, clock->monotonic_ns());
    }
}

// One Grown per wake-up of the file's growth signal: appends made while one waits are coalesced.
rt::Task<void> watch_growth(std::shared_ptr<rt::Notify> grown, rt::mpsc::Sender<Item> to) {
    for (;;) {
        // Named, not temporaries of the co_await expressions (see the g++ 12 note in runtime/runtime.hpp).
        auto notified = grown->notified();
        co_await notified.wait();
        Item item{Grown{}};
        auto sent = co_await to.send(std::move(item));
        if (!sent) co_return;
    }
}

rt::Task<void> wake_at(std::shared_ptr<rt::NodeClock> clock, uint64_t at_ns, rt::mpsc::Sender<Item> to) {
    co_await clock->sleep_until(at_ns);
    Item item{Candidacy{}};
    auto sent = co_await to.send(std::move(item));
    (void)sent;
}

rt::Task<void> watch_stop(std::shared_ptr<rt::Notify> stop, rt::mpsc::Sender<Item> to) {
    auto notified = stop->notified();
    co_await notified.wait();
    Item item{Stop{}};
    auto sent = co_await to.send(std::move(item));
    (void)sent;
}

}  // namespace

rt::Task<void> ReplicationRuntime::run(ReplicationQueueReceiver primary, ReplicationQueueReceiver responses) {
    auto [tx, rx] = rt::mpsc::channel<Item>(64);
    std::vector<rt::JoinHandle<void>> helpers;
    helpers.push_back(rt::spawn(parts_.runtime, forward(std::move(primary), tx)));
    helpers.push_back(rt::spawn(parts_.runtime, forward(std::move(responses), tx)));
    helpers.push_back(rt::spawn(parts_.runtime, ticker(parts_.clock, interval_ns(), tx)));
    helpers.push_back(rt::spawn(parts_.runtime, watch_growth(grown_, tx)));
    helpers.push_back(rt::spawn(parts_.runtime, watch_stop(stop_, tx)));
    wake_loop_at_ = [this, tx](uint64_t at_ns) {
        candidacy_wake_ = rt::spawn(parts_.runtime, wake_at(parts_.clock, at_ns, tx));
    };
    out_->start_lanes();
    co_await join();
    for (;;) {
        auto item = co_await rx.recv();
        if (!item || std::holds_alternative<Stop>(*item)) break;
        if (std::holds_alternative<Tick>(*item)) {
            co_await tick();
            continue;
        }
        if (std::holds_alternative<Grown>(*item)) {
            co_await heartbeat_behind();
            continue;
        }
        if (std::holds_alternative<Candidacy>(*item)) {
            co_await stand_after_pause();
            continue;
        }
        auto& ev = std::get<ReplicationEvent>(*item);
        if (auto msg = std::static_pointer_cast<const ReplicationMessage>(ev.decoded))
            co_await handle(ev.from, msg->body);
        else if (auto decoded = decode_message(ev.bytes.span()))
            co_await handle(ev.from, *decoded);
    }
    for (auto& h : helpers) h.abort();
    candidacy_wake_.abort();
    wake_loop_at_ = nullptr;
    out_->stop_lanes();
    (void)co_await coordinator_->transition(ReplicationRole::Idle, TransitionCause::Shutdown);
    ended_->notify_all();
}

}  // namespace qel::redex::replication
