#include "zere/wire/router.hpp"

#include <vector>

namespace qel::zere {
namespace {

struct Group {
    SocketAddr destination;
    std::vector<Bytes> payloads;
};

// True when the packet survives the loss test.
bool survives(uint64_t divisor, std::atomic<uint64_t>& counter) noexcept {
    if (divisor == 0) return true;
    const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    return n % divisor != 0;
}

rt::Task<void> router_task(std::shared_ptr<Transport> transport, std::shared_ptr<FairScheduler> scheduler,
                           std::shared_ptr<std::atomic<bool>> running, RouterSettings settings,
                           std::shared_ptr<std::atomic<uint64_t>> counter, std::shared_ptr<rt::Notify> wake) {
    std::vector<Group> groups;
    while (running->load(std::memory_order_acquire)) {
        auto first = scheduler->next();
        if (!first) {
            // Idle: sleep until an enqueue (or stop) fires the wake-up, with no polling tick, so an idle
            // node's router costs nothing. A wake-up fired after the empty `next` above and before this
            // wait is kept by the notification as a permit, so no packet is left waiting.
            co_await wake->wait();
            continue;
        }
        if (scheduler->pending() == 0) {
            if (survives(settings.loss_divisor, *counter))
                (void)co_await transport->send_to(std::move(first->payload), first->destination);
            continue;
        }
        if (groups.size() > Router::kBurst)
            groups.clear();
        else
            for (auto& g : groups) g.payloads.clear();
        auto add = [&](QueuedPacket&& p) {
            if (!survives(settings.loss_divisor, *counter)) return;
            for (auto& g : groups) {
                if (g.destination == p.destination) {
                    g.payloads.push_back(std::move(p.payload));
                    return;
                }
            }
            groups.push_back(Group{p.destination, {std::move(p.payload)}});
        };
        add(std::move(*first));
        for (size_t i = 1; i < Router::kBurst; ++i) {
            auto p = scheduler->next();
            if (!p) break;
            add(std::move(*p));
        }
        for (auto& g : groups)
            for (auto& payload : g.payloads) (void)co_await transport->send_to(payload, g.destination);
    }
    groups.clear();
}

}  // namespace

Router::Router(std::shared_ptr<Transport> transport, std::shared_ptr<FairScheduler> scheduler, RouterSettings settings)
    : transport_(std::move(transport)),
      scheduler_(std::move(scheduler)),
      running_(std::make_shared<std::atomic<bool>>(false)),
      settings_(settings),
      packet_counter_(std::make_shared<std::atomic<uint64_t>>(0)),
      wake_(std::make_shared<rt::Notify>()) {
    scheduler_->set_wake([w = wake_] { w->notify_one(); });
}

std::optional<rt::JoinHandle<void>> Router::start(const rt::RuntimeHandle& rt) {
    bool expected = false;
    if (!running_->compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return std::nullopt;
    return rt::spawn(rt, router_task(transport_, scheduler_, running_, settings_, packet_counter_, wake_));
}

}  // namespace qel::zere
