#pragma once
// Small daemons for the compute tests.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "compute/daemon_host.hpp"
#include "zere/support/seeds.hpp"

namespace qel::compute::test_support {

inline zere::EntityKeypair keypair_n(uint8_t n) { return zere::node::test::seeded_keypair(n); }

inline CausalEvent event_from(uint64_t origin, uint64_t seq, std::string_view payload = "in") {
    return CausalEvent{CausalLink{origin, 0, seq, 0}, Bytes::copy_from(payload), 0};
}

// Keeps every payload it is given as its state; answers each event with `outputs` copies of it.
class RecordingDaemon : public ZereDaemon {
public:
    explicit RecordingDaemon(std::string name = "recorder", size_t outputs = 1, bool stateful = true)
        : name_(std::move(name)), outputs_(outputs), stateful_(stateful) {}

    std::string name() const override { return name_; }
    Result<std::vector<Bytes>, DaemonError> process(const CausalEvent& event) override {
        if (event.payload.as_string_view() == "fail")
            return std::unexpected(DaemonError::process_failed("told to fail"));
        if (gate) gate();
        state_.append(event.payload.as_string_view());
        return std::vector<Bytes>(outputs_, event.payload);
    }
    std::optional<Bytes> snapshot() override {
        if (!stateful_) return std::nullopt;
        return Bytes::copy_from(state_);
    }
    Result<void, DaemonError> restore(const Bytes& state) override {
        ++restores;
        if (state.as_string_view() == "bad") return std::unexpected(DaemonError::restore_failed("bad state"));
        state_ = std::string(state.as_string_view());
        return {};
    }
    const std::string& state() const { return state_; }

    std::function<void()> gate;  // runs inside process (with the host's mutex held)
    int restores = 0;

private:
    std::string name_;
    size_t outputs_;
    bool stateful_;
    std::string state_;
};

// A latch a test thread waits on.
class Latch {
public:
    void open() {
        std::lock_guard l(mu_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace qel::compute::test_support
