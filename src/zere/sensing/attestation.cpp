#include "zere/sensing/attestation.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/invariant.hpp"
#include "zere/sensing/records.hpp"

namespace qel::zere::sensing {

namespace {

void apply_reading(SensingRecord& r, const std::optional<SensingReading>& reading) {
    r.extent.reset();
    if (!reading) {
        r.kind = RecordKind{3, 0};
        r.status = 2;
        return;
    }
    switch (reading->kind) {
        case SensingReading::Kind::Extent:
            r.kind = RecordKind{0, 0};
            r.status = 0;
            r.extent = reading->extent;
            return;
        case SensingReading::Kind::Code:
            r.kind = RecordKind{1, reading->code};
            r.status = 1;
            return;
        case SensingReading::Kind::Condition: {
            const uint8_t c = reading->condition;
            r.kind = RecordKind{static_cast<uint8_t>(c >= 2 && c <= 4 ? c : 3), 0};
            r.status = 2;
            return;
        }
    }
}

}  // namespace

bool attestation_pass(SensingPlane& plane, Instant now) {
    const uint64_t sample_mark = plane.sample_mark.load();
    std::vector<AttestationSnapshot> due;
    {
        std::lock_guard lock(plane.producer_lock);
        if (!plane.producer) return false;
        due = plane.producer->take_due(now, sample_mark);
    }
    const uint64_t own = plane.config.own_node;
    for (const AttestationSnapshot& s : due) {
        const SensingStreamKey key{s.stream_name, s.stream_id, own};
        std::vector<SensingSubscriber> subs;
        {
            std::lock_guard lock(plane.table_lock);
            subs = plane.table.live_subscribers(key, now);
        }
        if (subs.empty()) {
            std::lock_guard lock(plane.producer_lock);
            if (plane.producer) (void)plane.producer->remove_if_not_newer(s.stream_id, s.stamp);
            continue;
        }
        bool local = false;
        bool relay = false;
        std::vector<uint64_t> remote;
        for (const auto& u : subs) {
            if (u.kind <= 1)
                local = true;
            else if (u.kind == SensingSubscriber::kLocalHolder)
                relay = true;
            else if (u.kind == SensingSubscriber::kRemote)
                remote.push_back(u.node);
        }
        std::shared_ptr<SensingSource> source;
        {
            std::lock_guard lock(plane.sources_lock);
            auto it = plane.sources.find(s.stream_name);
            if (it != plane.sources.end()) source = it->second;
        }
        std::optional<SensingReading> reading;
        if (source && s.interest)
            reading = source->sample(s.interest->name, s.interest->constraints, s.interest->first_duration,
                                     s.interest->second_duration);

        SensingRecord r;
        r.stream_id = s.stream_id;
        r.origin = s.origin;
        r.epoch = s.epoch;
        r.stream_name = s.stream_name;
        r.sample_mark = s.sample_mark;
        apply_reading(r, reading);
        r.sequence = s.sequence;
        r.declared_period = s.interval;
        r.signer = s.signer;
        const auto& keys = plane.config.keypair;
        if (!keys || r.origin != keys->node_id() || keys->is_read_only()) continue;
        const Id32 digest = attestation_digest(r);
        auto sig = keys->try_sign(digest);
        if (!sig) QEL_BUG("signature operation failed");
        r.signature = *sig;
        plane.counters.signed_attestations.fetch_add(1, std::memory_order_relaxed);

        if (local || relay) plane.store_record(key, r);
        if (local) {
            std::lock_guard update(plane.update_lock);
            std::optional<Duration> lp;
            {
                std::lock_guard lock(plane.table_lock);
                lp = plane.table.local_period(key, now);
            }
            if (lp) {
                bool changed;
                {
                    std::lock_guard lock(plane.store_lock);
                    const ContinuityObservation obs{r.declared_period, r.extent, r.epoch, r.sample_mark,
                                                    r.sequence,        r.status, true};
                    changed = plane.store.local_watch.advance(key, obs, *lp, plane.config.lapse_multiplier, now);
                }
                if (changed) plane.changed();
            }
        }
        if (relay) {
            std::vector<DeliveryItem> items;
            if (auto d = sensing_record_matches(key, r)) {
                std::lock_guard lock(plane.controller_lock);
                if (plane.controller) items = plane.controller->delivery().deliver(now, *d, true);
            }
            send_sample(plane, items, now);
        }
        if (!remote.empty()) {
            auto bytes = encode_record(r);
            if (!bytes) continue;
            for (uint64_t n : remote) plane.emit(n, kSensingRecordSubprotocol, kSensingRecordSubprotocol, *bytes);
        }
    }
    return true;
}

namespace {

// The first of the deadline (none: never) and the wake-up.
rt::Task<void> wait_due_or_woken(std::shared_ptr<rt::NodeClock> clock, uint64_t deadline_ns, rt::Notified woken) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [order, e1, slept, e2, notified] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(ex, clock->sleep_until_unless_cancelled(deadline_ns), boost::asio::deferred),
            boost::asio::co_spawn(ex, woken.wait_unless_cancelled(), boost::asio::deferred))
            .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
    (void)order;
    (void)e1;
    (void)e2;
    (void)slept;
    (void)notified;
}

}  // namespace

rt::Task<void> sensing_attestation_loop(std::shared_ptr<SensingPlane> plane, node::NodeShutdown shutdown,
                                        std::shared_ptr<rt::NodeClock> clock, std::shared_ptr<rt::Notify> wakeup) {
    for (;;) {
        if (shutdown.is_set()) co_return;
        // Registered before the deadline is read, so a registration in between is not missed.
        rt::Notified woken = wakeup->notified();
        std::optional<Instant> deadline;
        {
            std::lock_guard lock(plane->producer_lock);
            if (plane->producer) deadline = plane->producer->next_deadline();
        }
        const Instant now = instant_from_nanos(clock->monotonic_ns());
        if (deadline && *deadline <= now) {
            if (!attestation_pass(*plane, now)) co_return;
            continue;
        }
        const uint64_t deadline_ns = deadline ? deadline->as_nanos_saturating() : UINT64_MAX;
        if (!co_await shutdown.race_void(wait_due_or_woken(clock, deadline_ns, std::move(woken)))) co_return;
    }
}

}  // namespace qel::zere::sensing
