// Replicated appends on three mesh nodes on 127.0.0.1 (Pinned, heartbeat 100 ms) beside the same
// batches appended and synced on a local file, in the same run.
//
// The leader appends batches of 64 payloads (64 B or 1 KiB), up to 16 outstanding; a batch is done
// when the leader's file is synced and `acks` followers report they have synced it. The reference:
// `append_batch` + `sync` of the same batches on a local persistent file. Persistent files live in a
// scratch directory beside this program (its file system is printed first).
//
// Ends with, per bench/ratio.hpp: RATIO redex_replication/ack1_1k and ack1_64b (target 0.3), and
// FIGURE lines (no ratio) for acks 0 and 2, for heap-only files and for the failover time.
//
// Failover: the leader of a settled channel is cut off from both others at once (every datagram
// between them dropped, as a killed process would leave them), and the time runs until the new
// leader's first write is acknowledged. The reference, in the same run: a fresh channel's first
// acknowledged write, from the moment all three open it (its first election, without the leader's
// silence to notice). RATIO redex_replication/failover is reference / failover (a cost: higher is
// better), target 0.5; the failover stays within the liveness window (3 intervals), an election and
// the first acknowledgement.

#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/random.hpp"
#include "ratio.hpp"
#include "redex/manager.hpp"
#include "redex/replication/engine.hpp"
#include "runtime/runtime.hpp"
#include "zere/connect/connect.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"

using namespace qel;
using namespace qel::redex;
using namespace qel::redex::replication;
namespace fs = std::filesystem;

namespace {

constexpr size_t kBatch = 64;
constexpr size_t kOutstanding = 16;
constexpr size_t kBatchesPerRun = 200;
constexpr uint64_t kHeartbeatMs = 100;

fs::path g_root;
uint64_t g_counter = 0;

struct Mesh {
    std::shared_ptr<rt::Runtime> rt;
    std::array<std::shared_ptr<zere::node::ZereNode>, 3> nodes;
    std::array<std::shared_ptr<Redex>, 3> redex;
    std::string error;

    Mesh() {
        install_replication_engine();
        rt = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 4, .thread_name = "bench-rep"});
        std::array<uint8_t, 32> psk{};
        random_bytes(psk);
        for (auto& n : nodes) {
            auto made = zere::node::ZereNode::create(
                zere::EntityKeypair::generate(),
                zere::node::ZereNodeConfig::defaults(zere::SocketAddr::loopback_v4(0), psk), rt->handle());
            if (!made) {
                error = "node: " + made.error().to_string();
                return;
            }
            n = *made;
        }
        // Each pair once: the acceptor answers before it starts.
        for (auto [acc, ini] : {std::pair{0, 1}, std::pair{0, 2}, std::pair{1, 2}}) {
            std::array<uint8_t, 32> key{};
            const auto pk = nodes[acc]->static_keypair().public_key();
            std::copy(pk.begin(), pk.end(), key.begin());
            auto accepted = rt::spawn(rt->handle(), zere::connect::accept(*nodes[acc], nodes[ini]->node_id()));
            auto connected = rt::block_on(rt->handle(), zere::connect::connect(*nodes[ini], nodes[acc]->local_addr(),
                                                                               key, nodes[acc]->node_id()));
            auto from = accepted.join_blocking();
            if (!connected || !*connected || !from || !*from) {
                error = "handshake failed";
                return;
            }
        }
        for (auto& n : nodes) zere::node::start_arc(n);
        for (size_t i = 0; i < 3; ++i) {
            const fs::path dir = g_root / fmt::format("node-{}", i);
            fs::create_directories(dir);
            redex[i] = Redex::with_persistent_dir(dir, {rt->handle(), nullptr});
            redex[i]->enable_replication(nodes[i]);
        }
    }
    ~Mesh() {
        for (auto& n : nodes)
            if (n) (void)rt::block_on(rt->handle(), zere::node::shutdown(*n));
    }
};

Mesh* g_mesh = nullptr;

std::vector<Bytes> make_batch(size_t len, uint64_t seed) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < kBatch; ++i) {
        std::vector<uint8_t> v(len);
        for (size_t j = 0; j < len; ++j) v[j] = static_cast<uint8_t>(seed * 31 + i * 7 + j);
        out.emplace_back(std::move(v));
    }
    return out;
}

// A batch's completion: the leader's file synced, then `acks` followers synced past its last seq.
rt::Task<bool> complete(std::shared_ptr<RedexFile> file, std::shared_ptr<ReplicationRuntime> runtime, uint64_t last,
                        size_t acks) {
    auto synced = co_await file->sync_async();
    if (!synced) {
        std::fprintf(stderr, "sync: %s\n", synced.error().to_string().c_str());
        co_return false;
    }
    if (acks == 0) co_return true;
    co_return co_await runtime->wait_acknowledged(last, acks, 30'000'000'000ull);
}

rt::Task<bool> drive(std::shared_ptr<RedexFile> file, std::shared_ptr<ReplicationRuntime> runtime,
                     const std::vector<std::vector<Bytes>>* batches, size_t acks) {
    std::deque<rt::JoinHandle<bool>> inflight;
    bool ok = true;
    for (const auto& b : *batches) {
        if (inflight.size() >= kOutstanding) {
            auto h = std::move(inflight.front());
            inflight.pop_front();
            auto done = co_await h.join();
            ok = ok && done && *done;
        }
        auto first = file->append_batch(std::span<const Bytes>(b));
        if (!first || !*first) {
            std::fprintf(stderr, "append: %s\n", first ? "empty" : first.error().to_string().c_str());
            co_return false;
        }
        inflight.push_back(rt::spawn(runtime->parts().runtime, complete(file, runtime, **first + b.size() - 1, acks)));
    }
    while (!inflight.empty()) {
        auto h = std::move(inflight.front());
        inflight.pop_front();
        auto done = co_await h.join();
        ok = ok && done && *done;
    }
    co_return ok;
}

void bm_replicated(benchmark::State& st, size_t len, size_t acks, bool persistent) {
    if (!g_mesh->error.empty()) return st.SkipWithError(g_mesh->error.c_str());
    std::vector<std::vector<Bytes>> batches;
    for (size_t i = 0; i < kBatchesPerRun; ++i) batches.push_back(make_batch(len, i));
    for (auto _ : st) {
        st.PauseTiming();
        // A fresh channel per run: open it on every node and wait for its leader.
        const std::string name = fmt::format("bench/rep-{}", g_counter++);
        ReplicationConfig rc;
        rc.placement.kind = PlacementStrategy::Kind::Pinned;
        for (auto& n : g_mesh->nodes) rc.placement.pinned.push_back(n->node_id());
        rc.heartbeat_ms = kHeartbeatMs;
        RedexFileConfig cfg;
        cfg.persistent = persistent;
        cfg.replication = rc;
        std::array<std::shared_ptr<RedexFile>, 3> files;
        std::array<std::shared_ptr<ReplicationRuntime>, 3> runtimes;
        for (size_t i = 0; i < 3; ++i) {
            auto f = g_mesh->redex[i]->open_file(*zere::channel::ChannelName::make(name), cfg);
            if (!f) return st.SkipWithError(f.error().to_string().c_str());
            files[i] = *f;
            runtimes[i] =
                runtime_of(**g_mesh->redex[i]->replication_wiring()->runtimes->get(replication_channel_id(name)));
        }
        // Settled: one leader that both others follow.
        int leader = -1;
        for (int tries = 0; tries < 2000; ++tries) {
            leader = -1;
            for (int i = 0; i < 3; ++i)
                if (runtimes[i]->role() == ReplicationRole::Leader) leader = leader < 0 ? i : 3;
            bool followed = leader >= 0 && leader < 3;
            for (int i = 0; followed && i < 3; ++i)
                if (i != leader && runtimes[i]->leader() != g_mesh->nodes[leader]->node_id()) followed = false;
            if (followed) break;
            leader = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (leader < 0) return st.SkipWithError("no leader elected");
        st.ResumeTiming();
        auto ok = rt::block_on(g_mesh->rt->handle(), drive(files[leader], runtimes[leader], &batches, acks));
        st.PauseTiming();
        if (!ok || !*ok) return st.SkipWithError("a batch was not acknowledged");
        for (size_t i = 0; i < 3; ++i) {
            (void)files[i]->close();
            if (auto h = g_mesh->redex[i]->replication_wiring()->runtimes->get(replication_channel_id(name)))
                (*h)->offer_stop();
        }
        st.ResumeTiming();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kBatchesPerRun * kBatch * len));
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kBatchesPerRun * kBatch));
}

// The reference: the same batches appended and synced one after the other on a local file.
void bm_local(benchmark::State& st, size_t len, bool persistent) {
    std::vector<std::vector<Bytes>> batches;
    for (size_t i = 0; i < kBatchesPerRun; ++i) batches.push_back(make_batch(len, i));
    auto runtime = g_mesh->rt;
    for (auto _ : st) {
        st.PauseTiming();
        const fs::path dir = g_root / fmt::format("local-{}", g_counter++);
        fs::create_directories(dir);
        RedexFileConfig cfg;
        cfg.persistent = persistent;
        std::shared_ptr<RedexFile> file;
        if (persistent) {
            auto f = RedexFile::open_persistent(dir, "bench", cfg, {runtime->handle(), nullptr});
            if (!f) return st.SkipWithError(f.error().to_string().c_str());
            file = *f;
        } else {
            file = RedexFile::create_in_memory("bench", cfg, {runtime->handle(), nullptr});
        }
        st.ResumeTiming();
        for (const auto& b : batches) {
            auto first = file->append_batch(std::span<const Bytes>(b));
            if (!first || !file->sync()) return st.SkipWithError("append failed");
        }
        st.PauseTiming();
        (void)file->close();
        st.ResumeTiming();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kBatchesPerRun * kBatch * len));
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kBatchesPerRun * kBatch));
}

// One channel opened on all three nodes, its runtimes beside it.
struct Opened {
    std::string name;
    std::array<std::shared_ptr<RedexFile>, 3> files;
    std::array<std::shared_ptr<ReplicationRuntime>, 3> runtimes;
    void close() {
        for (size_t i = 0; i < 3; ++i) {
            if (files[i]) (void)files[i]->close();
            if (auto h = g_mesh->redex[i]->replication_wiring()->runtimes->get(replication_channel_id(name)))
                (*h)->offer_stop();
        }
    }
};

std::optional<Opened> open_everywhere() {
    Opened o;
    o.name = fmt::format("bench/failover-{}", g_counter++);
    ReplicationConfig rc;
    rc.placement.kind = PlacementStrategy::Kind::Pinned;
    for (auto& n : g_mesh->nodes) rc.placement.pinned.push_back(n->node_id());
    rc.heartbeat_ms = kHeartbeatMs;
    RedexFileConfig cfg;
    cfg.persistent = true;
    cfg.replication = rc;
    for (size_t i = 0; i < 3; ++i) {
        auto f = g_mesh->redex[i]->open_file(*zere::channel::ChannelName::make(o.name), cfg);
        if (!f) return std::nullopt;
        o.files[i] = *f;
        o.runtimes[i] = runtime_of(**g_mesh->redex[i]->replication_wiring()->runtimes->get(replication_channel_id(o.name)));
    }
    return o;
}

// Appends one entry wherever a member leads (not `skip`) until one is acknowledged or `bound` passes.
bool first_acknowledged(Opened& o, int skip, std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    const std::vector<Bytes> one{Bytes(std::vector<uint8_t>(64, 0x5a))};
    while (std::chrono::steady_clock::now() < end) {
        for (int i = 0; i < 3; ++i) {
            if (i == skip || o.runtimes[i]->role() != ReplicationRole::Leader) continue;
            auto first = o.files[i]->append_batch(std::span<const Bytes>(one));
            if (!first || !*first) continue;
            auto acked =
                rt::block_on(g_mesh->rt->handle(), o.runtimes[i]->wait_acknowledged(**first, 1, 1'000'000'000ull));
            if (acked && *acked) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void cut_off(int leader, bool on) {
    for (int i = 0; i < 3; ++i) {
        if (i == leader) continue;
        auto& a = g_mesh->nodes[i];
        auto& b = g_mesh->nodes[leader];
        if (on) {
            a->receive()->suppressed_addrs.insert(b->local_addr());
            b->receive()->suppressed_addrs.insert(a->local_addr());
        } else {
            a->receive()->suppressed_addrs.erase(b->local_addr());
            b->receive()->suppressed_addrs.erase(a->local_addr());
        }
    }
}

// Time (ms) from the opening of a fresh channel to its first acknowledged write.
void bm_first_write(benchmark::State& st) {
    if (!g_mesh->error.empty()) return st.SkipWithError(g_mesh->error.c_str());
    double total_ms = 0;
    for (auto _ : st) {
        const auto t0 = std::chrono::steady_clock::now();
        auto o = open_everywhere();
        if (!o) return st.SkipWithError("open failed");
        const bool ok = first_acknowledged(*o, -1, std::chrono::seconds(10));
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        o->close();
        if (!ok) return st.SkipWithError("no acknowledged write");
        st.SetIterationTime(ms / 1000);
        total_ms += ms;
    }
    st.counters["ms"] = total_ms / static_cast<double>(st.iterations());
}

// Time (ms) from cutting off a settled leader to the new leader's first acknowledged write.
void bm_failover(benchmark::State& st) {
    if (!g_mesh->error.empty()) return st.SkipWithError(g_mesh->error.c_str());
    double total_ms = 0;
    for (auto _ : st) {
        auto o = open_everywhere();
        if (!o) return st.SkipWithError("open failed");
        if (!first_acknowledged(*o, -1, std::chrono::seconds(10))) return st.SkipWithError("never settled");
        int leader = -1;
        for (int i = 0; i < 3; ++i)
            if (o->runtimes[i]->role() == ReplicationRole::Leader) leader = i;
        if (leader < 0) return st.SkipWithError("no leader");
        // Settled: both others have heard it for a while.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto t0 = std::chrono::steady_clock::now();
        cut_off(leader, true);
        const bool ok = first_acknowledged(*o, leader, std::chrono::seconds(10));
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        cut_off(leader, false);
        o->close();
        if (!ok) return st.SkipWithError("no acknowledged write after the cut");
        st.SetIterationTime(ms / 1000);
        total_ms += ms;
    }
    st.counters["ms"] = total_ms / static_cast<double>(st.iterations());
}

std::string run_name(const std::string& name) { return name + "/iterations:3/real_time"; }

void reg(const std::string& name, std::function<void(benchmark::State&)> fn) {
    benchmark::RegisterBenchmark(name.c_str(), [fn](benchmark::State& st) { fn(st); })
        ->Iterations(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    g_root = (ec ? fs::current_path() : exe.parent_path()) / fmt::format("redex-replication-bench-{}", ::getpid());
    fs::remove_all(g_root);
    fs::create_directories(g_root);
    struct statfs sfs {};
    ::statfs(g_root.c_str(), &sfs);
    const auto magic = static_cast<unsigned long long>(sfs.f_type);
    const char* fs_name = magic == 0xEF53       ? "ext4"
                          : magic == 0x01021994 ? "tmpfs"
                          : magic == 0x794C7630 ? "overlayfs"
                          : magic == 0x58465342 ? "xfs"
                          : magic == 0x9123683E ? "btrfs"
                                                : "unknown";
    std::printf("FS %s %s (0x%llx)\n", g_root.c_str(), fs_name, magic);
    Mesh mesh;
    g_mesh = &mesh;

    qel::bench::RatioReporter reporter;
    struct Size {
        size_t len;
        const char* name;
    };
    for (Size s : {Size{1024, "1k"}, Size{64, "64b"}}) {
        const std::string local = fmt::format("local/{}", s.name);
        reg(local, [s](benchmark::State& st) { bm_local(st, s.len, true); });
        for (size_t acks : {1, 0, 2}) {
            const std::string ours = fmt::format("ack{}/{}", acks, s.name);
            reg(ours, [s, acks](benchmark::State& st) { bm_replicated(st, s.len, acks, true); });
            if (acks == 1)
                reporter.compare({fmt::format("redex_replication/ack1_{}", s.name), run_name(ours), run_name(local),
                                  "bytes/s", "bytes_per_second", 0.3});
        }
        reg(fmt::format("heap/ack1/{}", s.name), [s](benchmark::State& st) { bm_replicated(st, s.len, 1, false); });
        reg(fmt::format("heap/local/{}", s.name), [s](benchmark::State& st) { bm_local(st, s.len, false); });
    }
    for (auto [name, fn] : {std::pair{"failover", &bm_failover}, std::pair{"first_write", &bm_first_write}})
        benchmark::RegisterBenchmark(name, fn)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
    const int rc = qel::bench::run_with(argc, argv, reporter, [&] {
        // A cost: the reference's time divided by ours.
        const auto failover_ms = reporter.value("failover/iterations:5/manual_time", "ms");
        const auto first_ms = reporter.value("first_write/iterations:5/manual_time", "ms");
        qel::bench::print_ratio("redex_replication/failover", failover_ms, first_ms, "ms", 0.5, true);
        // The failover itself, against its bound: the liveness window (3 intervals) and an election
        // with its first acknowledged write, which the fresh channel's first write measures.
        std::printf("FIGURE redex_replication/failover_ms %.6g ms (bound %.6g ms: %d ms of liveness window + %.6g ms "
                    "of election and first write)\n",
                    failover_ms.value_or(NAN), 3.0 * kHeartbeatMs + first_ms.value_or(NAN),
                    static_cast<int>(3 * kHeartbeatMs), first_ms.value_or(NAN));
        // Figures without a target: acks 0 and 2 against the same local reference, heap-only files
        // against a heap-only local file.
        for (const char* s : {"1k", "64b"}) {
            auto figure = [&](const std::string& name, const std::string& ours, const std::string& ref) {
                auto o = reporter.value(run_name(ours), "bytes_per_second");
                auto r = reporter.value(run_name(ref), "bytes_per_second");
                std::printf("FIGURE redex_replication/%s %.6g %.6g bytes/s\n", name.c_str(), o.value_or(NAN),
                            r.value_or(NAN));
            };
            figure(fmt::format("ack0_{}", s), fmt::format("ack0/{}", s), fmt::format("local/{}", s));
            figure(fmt::format("ack2_{}", s), fmt::format("ack2/{}", s), fmt::format("local/{}", s));
            figure(fmt::format("heap_ack1_{}", s), fmt::format("heap/ack1/{}", s), fmt::format("heap/local/{}", s));
        }
        std::fflush(stdout);
    });
    g_mesh = nullptr;
    fs::remove_all(g_root, ec);
    return rc;
}
