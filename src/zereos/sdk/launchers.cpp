#include "zereos/sdk/launchers.hpp"

#include <exception>

namespace qel::zereos {

namespace {

// Runs a launched body and takes the daemon out of the table when it ends: Stopped when it returns,
// Failed when it throws (its own cancellation aside).
rt::Task<void> run_body(std::function<rt::Task<void>(std::shared_ptr<ZereOsDaemonHandle>)> body,
                        std::shared_ptr<ZereOsDaemonHandle> handle) {
    // The handle stays held here: were the body's copy the last, its release would unregister the
    // daemon as Stopped before a failure could be reported.
    std::shared_ptr<Registration> reg = handle->registration();
    std::optional<std::string> failure;
    try {
        co_await body(handle);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "daemon body failed";
    }
    reg->unregister(std::move(failure));
}

// A body that did not leave by the stop deadline is taken out of the table and stopped.
rt::Task<void> force_stop_at(std::shared_ptr<Registration> reg, rt::JoinHandle<void> body,
                             std::shared_ptr<rt::NodeClock> clock, Instant deadline) {
    co_await clock->sleep_until(deadline);
    reg->unregister();
    body.abort();
}

}  // namespace

LaunchingDispatcher::~LaunchingDispatcher() { stop_all(); }

void LaunchingDispatcher::add_launcher(std::string name, Launcher launcher) {
    std::lock_guard lock(mutex_);
    launchers_[std::move(name)] = std::move(launcher);
}

size_t LaunchingDispatcher::running() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& [id, r] : running_) n += r.registration->registered() ? 1 : 0;
    return n;
}

void LaunchingDispatcher::reap_locked() {
    std::erase_if(running_, [](const auto& kv) {
        if (kv.second.registration->registered()) return false;
        kv.second.force_stop.abort();
        return true;
    });
}

void LaunchingDispatcher::stop_all() {
    std::unordered_map<uint64_t, Running> all;
    {
        std::lock_guard lock(mutex_);
        all.swap(running_);
    }
    for (auto& [id, r] : all) {
        r.body.abort();
        r.force_stop.abort();
        r.registration->unregister();
    }
}

Result<void, DispatchError> LaunchingDispatcher::start(const act::StartDaemon& s) {
    Launcher launcher;
    {
        std::lock_guard lock(mutex_);
        reap_locked();
        auto it = launchers_.find(s.name);
        if (it == launchers_.end()) return {};  // not ours to launch
        // A start planned again before the loop heard of the last one finds it running.
        if (auto r = running_.find(s.id); r != running_.end() && r->second.registration->registered()) return {};
        launcher = it->second;
    }
    if (sdk_->registry->contains(s.id)) return {};
    // A start that fails here is recorded as the daemon's failure: without it the next tick would plan
    // the same start again, with no back-off.
    auto refuse = [&](std::string message) -> Result<void, DispatchError> {
        sdk_->sink->report_failed_start(s.name, s.id, message);
        return std::unexpected(DispatchError{std::move(message), std::nullopt});
    };
    auto launch = launcher(DaemonKey{s.name, s.id});
    if (!launch) return refuse("launcher for " + s.name + " failed: " + launch.error());
    if (!launch->behaviour || !launch->keypair || !launch->body)
        return refuse("launcher for " + s.name + " returned an incomplete daemon");
    if (launch->keypair->origin_hash() != s.id)
        return refuse("launcher for " + s.name + " returned an identity whose origin hash is not the daemon id");
    auto handle = register_daemon(sdk_, std::move(launch->behaviour), std::move(*launch->keypair));
    if (!handle) return refuse(handle.error().message);
    std::shared_ptr<Registration> reg = (*handle)->registration();
    auto body = rt::spawn(rt_, run_body(std::move(launch->body), std::move(*handle)));
    std::lock_guard lock(mutex_);
    running_[s.id] = Running{std::move(reg), std::move(body), {}};
    return {};
}

void LaunchingDispatcher::arm_stop(const act::StopDaemon& s) {
    std::lock_guard lock(mutex_);
    auto it = running_.find(s.id);
    if (it == running_.end() || !it->second.registration->registered() || it->second.force_stop) return;
    it->second.force_stop =
        rt::spawn(rt_, force_stop_at(it->second.registration, it->second.body, sdk_->clock, s.deadline));
}

rt::Task<Result<void, DispatchError>> LaunchingDispatcher::dispatch(ZereOsAction action) {
    if (const auto* s = std::get_if<act::StartDaemon>(&action)) {
        if (auto r = start(*s); !r) co_return std::unexpected(std::move(r.error()));
    } else if (const auto* s = std::get_if<act::StopDaemon>(&action)) {
        sdk_->sink->mark_stopping(s->id);
        arm_stop(*s);
    }
    co_return co_await inner_->dispatch(std::move(action));
}

}  // namespace qel::zereos
