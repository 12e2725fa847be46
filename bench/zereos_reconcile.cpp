// The ZereOS reconciler over 1,000 desired daemons, beside a plain unordered_map diff of the same
// tables that gives the same start and stop lists, in the same run. Three cases: steady (every daemon
// runs as desired), 100 to start, 100 to stop. Also the whole tick pass of a loop holding the steady
// state (observations, reconcile, dispatch, the two snapshot builds and their comparison) against the
// same plain diff.
// Prints `RATIO zereos_reconcile/<case>` for steady, start_100, stop_100 and tick_pass.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "ratio.hpp"
#include "zereos/event_loop.hpp"
#include "zereos/reconcile.hpp"

namespace {

using namespace qel::zereos;

constexpr size_t kDaemons = 1000;
constexpr uint64_t kMe = 7;
constexpr Instant kNow = 1000 * kNsPerSec;

enum class Case { Steady, Start100, Stop100 };

struct Tables {
    ClusterState state;
    DesiredState desired;
    // The reference's inputs: the same daemons as plain maps (name+id key, intent / running flag).
    std::unordered_map<std::string, uint8_t> want;
    std::unordered_map<std::string, bool> running;
};

std::string daemon_name(size_t i) { return "daemon-" + std::to_string(i); }

Tables make_tables(Case c) {
    Tables t;
    t.state.now = kNow;
    for (size_t i = 0; i < kDaemons; ++i) {
        DaemonKey key{daemon_name(i), 0x1000 + i};
        const bool stop = c == Case::Stop100 && i % 10 == 0;
        const bool absent = c == Case::Start100 && i % 10 == 0;
        t.desired.intents[key] = stop ? 1 : 0;
        t.want[key.name + "#" + std::to_string(key.id)] = stop ? 1 : 0;
        if (absent) continue;
        DaemonEntry& d = t.state.daemons[key];
        d.key = key;
        d.lifecycle = Lifecycle::Running;
        d.started_at = d.last_started = kNow - kNsPerSec;
        t.running[key.name + "#" + std::to_string(key.id)] = true;
    }
    return t;
}

// The plain diff: start what is wanted and not running, stop what runs and is not wanted.
void plain_diff(const Tables& t, std::vector<std::string>& starts, std::vector<std::string>& stops) {
    starts.clear();
    stops.clear();
    for (const auto& [key, intent] : t.want) {
        auto it = t.running.find(key);
        const bool up = it != t.running.end() && it->second;
        if (intent == 0 && !up) starts.push_back(key);
        if (intent != 0 && up) stops.push_back(key);
    }
}

void check_same_lists(const Tables& t) {
    ReconcileInputs in{t.state, t.desired, kMe};
    auto plan = reconcile(in);
    std::vector<std::string> ours_start, ours_stop, ref_start, ref_stop;
    for (const auto& a : plan) {
        if (const auto* s = std::get_if<act::StartDaemon>(&a))
            ours_start.push_back(s->name + "#" + std::to_string(s->id));
        if (const auto* s = std::get_if<act::StopDaemon>(&a))
            ours_stop.push_back(s->name + "#" + std::to_string(s->id));
    }
    plain_diff(t, ref_start, ref_stop);
    for (auto* v : {&ours_start, &ours_stop, &ref_start, &ref_stop}) std::sort(v->begin(), v->end());
    if (ours_start != ref_start || ours_stop != ref_stop || plan.size() != ours_start.size() + ours_stop.size()) {
        std::fprintf(stderr, "the reconciler and the plain diff disagree\n");
        std::exit(1);
    }
}

void BM_Reconcile(benchmark::State& state, Case c) {
    const Tables t = make_tables(c);
    check_same_lists(t);
    ReconcileInputs in{t.state, t.desired, kMe};
    for (auto _ : state) {
        auto plan = reconcile(in);
        benchmark::DoNotOptimize(plan.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_PlainDiff(benchmark::State& state, Case c) {
    const Tables t = make_tables(c);
    std::vector<std::string> starts, stops;
    for (auto _ : state) {
        plain_diff(t, starts, stops);
        benchmark::DoNotOptimize(starts.data());
        benchmark::DoNotOptimize(stops.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A loop without its task, holding the steady state of 1,000 daemons.
struct SteadyLoop {
    std::shared_ptr<qel::rt::ManualClock> clock = std::make_shared<qel::rt::ManualClock>(kNow);
    std::optional<SourceSender> tx;
    std::optional<ActionQueueEnd> actions;
    std::unique_ptr<EventLoop> loop;

    SteadyLoop() {
        auto [stx, srx] = qel::rt::mpsc::channel<SourceItem>(4096);
        auto [aq, aend] = action_queue(4096);
        auto [wtx, wrx] = qel::rt::watch::channel<uint64_t>(0);
        (void)wrx;
        tx = std::move(stx);
        actions = std::move(aend);
        LoopShared shared{std::make_shared<SnapshotCell>(std::make_shared<ZereOsSnapshot>()),
                          std::make_shared<qel::rt::watch::Sender<uint64_t>>(std::move(wtx)),
                          std::make_shared<SourceRegistry>(),
                          std::make_shared<PollList>(),
                          std::make_shared<ScorerSlot>(),
                          std::make_shared<FailureRecorder>(clock),
                          std::make_shared<std::atomic<uint64_t>>(0),
                          nullptr};
        LoopPolicy p;
        p.this_node = kMe;
        loop = std::make_unique<EventLoop>(p, clock, std::move(srx), std::move(aq), std::move(shared), 1);
        for (size_t i = 0; i < kDaemons; ++i) {
            DaemonKey key{daemon_name(i), 0x1000 + i};
            loop->handle_item(SourceItem{ev::DaemonTableEntry{key, 0, std::nullopt}, nullptr});
            DaemonReport r;
            r.name = key.name;
            r.id = key.id;
            r.kind = ReportKind::Started;
            r.at = kNow;
            loop->handle_item(SourceItem{std::move(r), nullptr});
        }
        loop->tick_pass();
    }
};

void BM_TickPass(benchmark::State& state) {
    SteadyLoop l;
    for (auto _ : state) benchmark::DoNotOptimize(l.loop->tick_pass());
    if (l.actions->pending->load() != 0) state.SkipWithError("the steady state planned actions");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
    qel::bench::RatioReporter reporter;
    const std::pair<const char*, Case> cases[] = {
        {"steady", Case::Steady}, {"start_100", Case::Start100}, {"stop_100", Case::Stop100}};
    for (const auto& [name, c] : cases) {
        benchmark::RegisterBenchmark((std::string("BM_Reconcile/") + name).c_str(), BM_Reconcile, c)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("BM_PlainDiff/") + name).c_str(), BM_PlainDiff, c)
            ->Unit(benchmark::kMicrosecond);
        reporter.compare({std::string("zereos_reconcile/") + name, std::string("BM_Reconcile/") + name,
                          std::string("BM_PlainDiff/") + name, "passes/s", "items_per_second", 0.5});
    }
    benchmark::RegisterBenchmark("BM_TickPass", BM_TickPass)->Unit(benchmark::kMicrosecond);
    reporter.compare(
        {"zereos_reconcile/tick_pass", "BM_TickPass", "BM_PlainDiff/steady", "passes/s", "items_per_second", 0.05});
    return qel::bench::run_with(argc, argv, reporter, [] {});
}
