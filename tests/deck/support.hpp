#pragma once
// Helpers of the Deck tests: a ZereOS runtime on a manual clock with an operator policy of three
// operators, ticks driven by the test, and bounded waits.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "deck/client.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "support/wait.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/support/seeds.hpp"
#include "zereos/runtime.hpp"
#include "zereos/verifier.hpp"

namespace qel::deck::testing {

using namespace std::chrono_literals;

using qel::test::eventually;

inline zere::EntityKeypair key(uint8_t n) { return zere::node::test::seeded_keypair(n); }

inline constexpr uint64_t kMe = 7;
inline constexpr uint64_t kTickMs = 100;

struct DeckFixture {
    std::shared_ptr<rt::Runtime> rt = [] {
        rt::RuntimeOptions o;
        o.worker_threads = 2;
        o.thread_name = "deck-test";
        return *rt::Runtime::create(o);
    }();
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::array<zere::EntityKeypair, 3> ops{key(1), key(2), key(3)};
    std::unique_ptr<zereos::ZereOsRuntime> os;

    zereos::OperatorRegistry registry() const {
        zereos::OperatorRegistry r;
        for (const auto& k : ops) r.insert(k.origin_hash(), k.entity_id());
        return r;
    }
    // Starts with the three operators' policy (threshold `threshold`) unless `policy` is false.
    void start(bool policy = true, size_t threshold = 2, zereos::ZereOsConfig cfg = {}, zereos::LoopHooks hooks = {}) {
        cfg.clock = clock;
        cfg.this_node = kMe;
        cfg.tick_interval_ms = kTickMs;
        if (policy) cfg.operator_policy = zereos::OperatorPolicy::with_threshold(registry(), threshold);
        auto r = zereos::ZereOsRuntime::start(rt->handle(), std::move(cfg), nullptr, std::move(hooks));
        ASSERT_TRUE(r) << r.error().message;
        os = std::move(*r);
    }
    DeckClient deck(size_t op, DeckClientConfig cfg = {}) const {
        return DeckClient::attach(*os, ops[op], std::move(cfg));
    }

    template <class T>
    T run(rt::Task<T> t) {
        return *rt::block_on(*rt, std::move(t));
    }
    // One tick: the loop publishes a new live snapshot.
    void tick() {
        auto before = os->latest_snapshot();
        clock->advance(std::chrono::milliseconds(kTickMs));
        ASSERT_TRUE(eventually([&] { return os->latest_snapshot() != before; }));
    }
    // Ticks until `pred` holds on the published view (commands queued just before a tick are taken in
    // after its snapshot, so one tick is not always enough).
    void tick_until(const std::function<bool()>& pred, int max_ticks = 50) {
        for (int i = 0; i < max_ticks && !pred(); ++i) tick();
        ASSERT_TRUE(pred());
    }
    size_t audit_size() const { return snap()->admin_audit->size(); }
    std::shared_ptr<const zereos::ZereOsSnapshot> snap() const { return os->latest_snapshot(); }
    const zereos::AdminAuditRecord& last_audit() const { return snap()->admin_audit->back(); }

    Result<zereos::ShutdownReport, zereos::ShutdownError> shutdown() {
        return run(zereos::ZereOsRuntime::shutdown(std::move(os)));
    }
    ~DeckFixture() {
        if (os) (void)shutdown();
    }
};

}  // namespace qel::deck::testing
