#pragma once
// A greedy runtime on a real in-memory RedEX manager and a manual clock, with a chain-tag sink that
// records what it is asked (and can hold announcements until released).

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dataforts/greedy/runtime.hpp"
#include "redex/manager.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "support/wait.hpp"

namespace qel::dataforts::greedy::test {

struct ChainCall {
    char op = 'a';  // 'a' announce, 'r' retract
    uint64_t origin = 0;
    friend bool operator==(const ChainCall&, const ChainCall&) = default;
};

class RecordingChains final : public zere::islands::ChainTagSink {
public:
    rt::Task<Result<void, AdapterError>> announce_chain(uint64_t origin, uint64_t n) override {
        EXPECT_EQ(n, 0u);
        record({'a', origin});
        if (hold) co_await gate.wait();
        co_return Result<void, AdapterError>{};
    }
    rt::Task<Result<void, AdapterError>> retract_chain(uint64_t origin) override {
        record({'r', origin});
        co_return Result<void, AdapterError>{};
    }
    std::vector<ChainCall> calls() const {
        std::lock_guard g(mu_);
        return calls_;
    }
    std::atomic<bool> hold{false};
    rt::Notify gate;

private:
    void record(ChainCall c) {
        std::lock_guard g(mu_);
        calls_.push_back(c);
    }
    mutable std::mutex mu_;
    std::vector<ChainCall> calls_;
};

inline std::shared_ptr<const CapabilityRecord> record_of(std::initializer_list<const char*> tags,
                                                         std::map<std::string, std::string> metadata = {}) {
    auto r = std::make_shared<CapabilityRecord>();
    for (const char* t : tags) r->tags.push_back(zere::capability::Tag::parse(t).value());
    for (auto& [k, v] : metadata) r->metadata.emplace(k, v);
    return r;
}

using qel::test::eventually;

class GreedyFixture : public ::testing::Test {
protected:
    std::shared_ptr<GreedyRuntime> make(
        GreedyConfig config = {}, std::shared_ptr<const CapabilityRecord> local = record_of({"hardware.cpu_cores=8"})) {
        GreedyRuntimeDeps deps;
        deps.runtime = runtime->handle();
        deps.clock = clock;
        deps.redex = redex;
        deps.chains = chains;
        auto g = GreedyRuntime::create(std::move(config), default_gravity_classes(), std::move(deps));
        g->set_local_record(std::move(local));
        return g;
    }
    // Runs one event's steps to their end.
    void process(const std::shared_ptr<GreedyRuntime>& g, uint16_t key, uint64_t origin,
                 std::shared_ptr<const CapabilityRecord> rec, Bytes payload) {
        auto done = rt::block_on(runtime->handle(),
                                 g->process(cache_channel_name(key), origin, std::move(rec), std::move(payload)));
        ASSERT_TRUE(done);
    }
    void process(const std::shared_ptr<GreedyRuntime>& g, uint16_t key, uint64_t origin, size_t len,
                 std::shared_ptr<const CapabilityRecord> rec = nullptr) {
        process(g, key, origin, rec ? rec : record_of({}), Bytes(std::vector<uint8_t>(len, 0x5a)));
    }
    static uint64_t rejected(const GreedyRuntime& g, AdmitReason r) {
        return g.metrics().snapshot().totals.admit_rejected[static_cast<size_t>(r)];
    }

    std::shared_ptr<rt::Runtime> runtime = *rt::Runtime::create({.worker_threads = 2});
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<redex::Redex> redex = redex::Redex::create({runtime->handle(), clock});
    std::shared_ptr<RecordingChains> chains = std::make_shared<RecordingChains>();
};

}  // namespace qel::dataforts::greedy::test
