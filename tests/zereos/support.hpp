#pragma once
// Helpers of the ZereOS tests: a runtime with a manual clock, waiting for a condition (bounded), a
// daemon that does nothing, and dispatchers and sinks that record what they see.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "compute/daemon_host.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "support/wait.hpp"
#include "zereos/sinks.hpp"

namespace qel::zereos::testing {

using qel::test::eventually;

inline std::shared_ptr<rt::Runtime> test_runtime(size_t workers = 2) {
    rt::RuntimeOptions o;
    o.worker_threads = workers;
    o.thread_name = "zereos-test";
    return *rt::Runtime::create(o);
}

// A daemon that answers every event with nothing, under the name it is given.
struct IdleDaemon final : compute::ZereDaemon {
    explicit IdleDaemon(std::string name) : n(std::move(name)) {}
    std::string name() const override { return n; }
    Result<std::vector<Bytes>, compute::DaemonError> process(const compute::CausalEvent&) override {
        return std::vector<Bytes>{};
    }
    std::string n;
};

// A dispatcher whose answer a test decides per action; it records every call.
class ScriptedDispatcher final : public ActionDispatcher {
public:
    using Answer = std::function<Result<void, DispatchError>(const ZereOsAction&)>;
    explicit ScriptedDispatcher(std::shared_ptr<rt::NodeClock> clock, Answer answer = nullptr)
        : clock_(std::move(clock)), answer_(std::move(answer)) {}

    rt::Task<Result<void, DispatchError>> dispatch(ZereOsAction action) override {
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            calls_.emplace_back(action, clock_->monotonic_ns());
            answer = answer_;
        }
        if (!answer) co_return Result<void, DispatchError>{};
        co_return answer(action);
    }
    void set_answer(Answer a) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(a);
    }
    std::vector<std::pair<ZereOsAction, Instant>> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    size_t count() const {
        std::lock_guard lock(mutex_);
        return calls_.size();
    }

private:
    std::shared_ptr<rt::NodeClock> clock_;
    mutable std::mutex mutex_;
    Answer answer_;
    std::vector<std::pair<ZereOsAction, Instant>> calls_;
};

class RecordingReports final : public ReportSink {
public:
    bool report(ActionReport r) override {
        std::lock_guard lock(mutex_);
        reports_.push_back(std::move(r));
        return accept_;
    }
    void refuse() { accept_ = false; }
    std::vector<ActionReport> all() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<ActionReport> reports_;
    bool accept_ = true;
};

}  // namespace qel::zereos::testing
