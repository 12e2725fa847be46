#include "zereos/sdk/handle.hpp"

#include "zereos/wait.hpp"

namespace qel::zereos {

void DaemonEventSink::on_event(compute::DaemonLifecycleEvent event) {
    DaemonReport r;
    r.id = event.origin_hash;
    r.at = clock_->monotonic_ns();
    {
        std::lock_guard lock(mutex_);
        if (event.kind == compute::DaemonLifecycleEvent::Kind::Registered) {
            names_[event.origin_hash] = event.name;
            r.kind = ReportKind::Started;
            r.name = std::move(event.name);
        } else {
            // The registry reads the name only if the host is free; the one it registered under stands in.
            auto n = names_.find(event.origin_hash);
            r.name = !event.name.empty() || n == names_.end() ? std::move(event.name) : n->second;
            if (n != names_.end()) names_.erase(n);
            r.kind = ReportKind::Stopped;
            r.requested = stopping_.erase(event.origin_hash) > 0;
            if (auto f = failing_.find(event.origin_hash); f != failing_.end()) {
                r.kind = ReportKind::Failed;
                r.reason = std::move(f->second);
                failing_.erase(f);
            }
        }
    }
    reporter_.report(std::move(r));
}

void DaemonEventSink::mark_failing(uint64_t origin, std::string reason) {
    std::lock_guard lock(mutex_);
    failing_[origin] = std::move(reason);
}

void DaemonEventSink::unmark_failing(uint64_t origin) {
    std::lock_guard lock(mutex_);
    failing_.erase(origin);
}

void DaemonEventSink::mark_stopping(uint64_t origin) {
    std::lock_guard lock(mutex_);
    // Bounded by the registered daemons: a mark for one that is not registered is not kept.
    if (names_.contains(origin)) stopping_.insert(origin);
}

void DaemonEventSink::report_failed_start(std::string name, uint64_t origin, std::string reason) {
    DaemonReport r;
    r.name = std::move(name);
    r.id = origin;
    r.kind = ReportKind::Failed;
    r.at = clock_->monotonic_ns();
    r.reason = std::move(reason);
    reporter_.report(std::move(r));
}

bool Registration::unregister(std::optional<std::string> failure) {
    if (done_.exchange(true, std::memory_order_acq_rel)) return false;
    if (failure) sdk_->sink->mark_failing(id_, *failure);
    if (!sdk_->registry->unregister(id_) && failure) sdk_->sink->unmark_failing(id_);
    entry_->close();
    return true;
}

ZereOsDaemonHandle::~ZereOsDaemonHandle() { reg_->unregister(); }

rt::Task<std::optional<ControlEvent>> ZereOsDaemonHandle::next_control() const { co_return co_await rx_.recv(); }

std::optional<ControlEvent> ZereOsDaemonHandle::try_next_control() const {
    auto r = rx_.try_recv();
    if (!r) return std::nullopt;
    return *r;
}

Result<void, SdkError> ZereOsDaemonHandle::publish_log(LogLevel level, std::string_view message) const {
    auto r = reg_->sdk()->tx.try_send(SourceItem{ev::DaemonLog{reg_->id(), level, std::string(message)}, nullptr});
    if (r) return {};
    if (r.error().is_full())
        return std::unexpected(SdkError{"queue_full", "ZereOS event queue at capacity; daemon log line dropped"});
    return std::unexpected(SdkError{"loop_closed", "ZereOS loop has exited; daemon log line dropped"});
}

void ZereOsDaemonHandle::report_health(DaemonHealth health) const {
    DaemonReport r;
    r.name = reg_->name();
    r.id = reg_->id();
    r.kind = ReportKind::Health;
    r.health = std::move(health);
    reg_->sdk()->sink->reporter().report(std::move(r));
}

void ZereOsDaemonHandle::report_saturation(float value) const {
    DaemonReport r;
    r.name = reg_->name();
    r.id = reg_->id();
    r.kind = ReportKind::Saturation;
    r.saturation = value;
    reg_->sdk()->sink->reporter().report(std::move(r));
}

rt::Task<void> ZereOsDaemonHandle::graceful_shutdown(uint64_t grace_ns) const {
    const auto& sdk = reg_->sdk();
    sdk->sink->mark_stopping(reg_->id());
    sdk->router->route(reg_->id(), ControlEvent{static_cast<uint32_t>(ControlKind::Shutdown), 0.0f, ms_of(grace_ns)});
    rt::NodeClock& clock = *sdk->clock;
    const Instant deadline = add_saturating(clock.monotonic_ns(), grace_ns);
    Instant next_poll = add_saturating(clock.monotonic_ns(), kGracefulPollNs);
    while (reg_->in_table() && sdk->registry->contains(reg_->id())) {
        const Instant now = clock.monotonic_ns();
        if (now >= deadline) break;
        (void)co_await clock.sleep_until_unless_cancelled(std::min(deadline, next_poll));
        // Missed polls are skipped, not made up.
        while (next_poll <= clock.monotonic_ns()) next_poll = add_saturating(next_poll, kGracefulPollNs);
    }
    reg_->unregister();
}

void ZereOsDaemonHandle::fail(std::string reason) const { reg_->unregister(std::move(reason)); }

Result<std::shared_ptr<ZereOsDaemonHandle>, SdkError> register_daemon(const std::shared_ptr<SdkShared>& sdk,
                                                                      std::unique_ptr<compute::ZereDaemon> daemon,
                                                                      zere::EntityKeypair keypair,
                                                                      compute::DaemonHostConfig config) {
    std::string name = daemon->name();
    const uint64_t id = keypair.origin_hash();
    auto registered = sdk->registry->register_host(compute::DaemonHost(std::move(daemon), std::move(keypair), config));
    if (!registered) {
        const auto& e = registered.error();
        return std::unexpected(SdkError{"register_failed", e.text.empty() ? e.to_string() : e.text});
    }
    auto [entry, rx] = sdk->router->add(id, sdk->control_capacity);
    auto reg = std::make_shared<Registration>(sdk, id, std::move(name), std::move(entry));
    return std::make_shared<ZereOsDaemonHandle>(std::move(reg), std::move(rx));
}

}  // namespace qel::zereos
