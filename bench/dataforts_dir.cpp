// Directory transfer: a seeded tree of 1,000 files of 1-16 KiB stored with store_dir into an
// in-memory mesh blob adapter beside `tar -cf` of the same tree, and fetched by node B from node A
// into a fresh destination beside `cp -r` of it, all on one file system. Medians of 5 repetitions;
// the store and tar also report their processor time per run (cpu_ms: every thread of the store, the
// tar process's own). Ends with one FIGURE and one RATIO line per comparison (bench/ratio.hpp).

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "dataforts/dir/fetch.hpp"
#include "dataforts/dir/staging.hpp"
#include "dataforts/dir/store.hpp"
#include "dataforts/zere_adapter.hpp"
#include "loopback.hpp"
#include "ratio.hpp"
#include "runtime/runtime.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"

extern char** environ;

namespace {

using namespace qel;
using namespace qel::dataforts;
namespace fs = std::filesystem;

constexpr int kFiles = 1000;

uint64_t splitmix(uint64_t& x) {
    uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// 1,000 files of 1-16 KiB in 20 folders, the same every run.
void make_tree(const fs::path& root) {
    uint64_t seed = 0x5EED;
    for (int d = 0; d < 20; ++d) fs::create_directories(root / ("d" + std::to_string(d)));
    for (int i = 0; i < kFiles; ++i) {
        const size_t n = 1024 + splitmix(seed) % (15 * 1024 + 1);
        std::vector<uint8_t> bytes(n);
        for (size_t j = 0; j < n; j += 8) {
            const uint64_t v = splitmix(seed);
            std::memcpy(bytes.data() + j, &v, std::min<size_t>(8, n - j));
        }
        std::ofstream f(root / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i)), std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(n));
    }
}

bool run_tool(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    int st = 0;
    return ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Two nodes on 127.0.0.1, each on its own runtime: A holds, B fetches.
struct Setup {
    fs::path dir;
    fs::path tree;
    std::array<std::shared_ptr<rt::Runtime>, 2> rts;
    std::array<std::shared_ptr<zere::node::ZereNode>, 2> nodes;
    std::shared_ptr<ZereBlobAdapter> holder;
    BlobRef ref;
    std::string error;
    int round = 0;

    Setup() {
        std::string tmpl = (fs::temp_directory_path() / "qel-bench-dir-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            error = "mkdtemp";
            return;
        }
        dir = tmpl;
        tree = dir / "tree";
        make_tree(tree);
        std::array<bench::BlobNode, 2> made{bench::BlobNode(0x30, 7), bench::BlobNode(0x31, 7)};
        for (size_t i = 0; i < 2; ++i) {
            rts[i] = made[i].rt;
            nodes[i] = made[i].node;
            if (!made[i].error.empty()) {
                error = made[i].error;
                return;
            }
        }
        auto& a = nodes[0];
        if (!bench::handshake(made[1], made[0])) {
            error = "handshake failed";
            return;
        }
        for (auto& n : nodes) zere::node::start(*n);
        holder = ZereBlobAdapter::create(redex::Redex::create(), "a");
        holder->attach(*a);
        auto reader = ZereBlobAdapter::create(redex::Redex::create(), "b");
        reader->attach(*nodes[1]);
        auto stored = rt::block_on(rts[0]->handle(), dir::store_dir(holder, tree));
        if (!stored || !*stored) {
            error = "store_dir failed";
            return;
        }
        ref = **stored;
    }
    ~Setup() {
        for (size_t i = 0; i < 2; ++i)
            if (nodes[i]) (void)rt::block_on(rts[i]->handle(), zere::node::shutdown(*nodes[i]));
        holder.reset();
        for (auto& n : nodes) n.reset();
        for (auto& r : rts)
            if (r) r->shutdown();
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
    fs::path fresh(const char* what) { return dir / (std::string(what) + std::to_string(++round)); }
};

// The processor time of the tools this process has waited for (tar, cp), user and system.
double children_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

// Counter cpu_ms: processor time per iteration (ms), a figure a busy machine disturbs less than the wall.
void set_cpu_ms(benchmark::State& state, double seconds) {
    if (state.iterations() > 0) state.counters["cpu_ms"] = seconds * 1e3 / static_cast<double>(state.iterations());
}

Setup& setup() {
    static Setup* s = new Setup();
    return *s;
}

void BM_StoreDir1000(benchmark::State& state) {
    Setup& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    double cpu = 0;  // the stores' own processor time, every thread (not the paused set-up around them)
    for (auto _ : state) {
        state.PauseTiming();
        auto adapter = ZereBlobAdapter::create(redex::Redex::create(), "store");
        adapter->attach(*s.nodes[0]);
        state.ResumeTiming();
        const double cpu0 = bench::process_cpu_seconds();
        auto r = rt::block_on(s.rts[0]->handle(), dir::store_dir(adapter, s.tree));
        cpu += bench::process_cpu_seconds() - cpu0;
        if (!r || !*r) return state.SkipWithError("store_dir failed");
        state.PauseTiming();
        adapter.reset();
        s.holder->attach(*s.nodes[0]);  // A serves the fetches from its own adapter again
        state.ResumeTiming();
    }
    set_cpu_ms(state, cpu);
    state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_StoreDir1000)->Iterations(3)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TarCreate1000(benchmark::State& state) {
    Setup& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    const double cpu0 = children_cpu_seconds();
    for (auto _ : state) {
        const fs::path out = s.fresh("tar");
        if (!run_tool({"tar", "-cf", out.string() + ".tar", "-C", s.tree.string(), "."}))
            return state.SkipWithError("tar failed");
        state.PauseTiming();
        fs::remove(out.string() + ".tar");
        state.ResumeTiming();
    }
    set_cpu_ms(state, children_cpu_seconds() - cpu0);
    state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_TarCreate1000)->Iterations(3)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FetchDir1000(benchmark::State& state) {
    Setup& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    for (auto _ : state) {
        const fs::path dest = s.fresh("fetch");
        auto r = rt::block_on(s.rts[1]->handle(), dir::fetch_dir_tree(s.nodes[1], s.ref, s.nodes[0]->node_id(), dest));
        if (!r || !*r || (*r)->files_written != kFiles) return state.SkipWithError("fetch_dir_tree failed");
        state.PauseTiming();
        (void)dir::remove_staging_dir(dest);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_FetchDir1000)->Iterations(3)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_CopyTree1000(benchmark::State& state) {
    Setup& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    for (auto _ : state) {
        const fs::path dest = s.fresh("cp");
        if (!run_tool({"cp", "-r", s.tree.string(), dest.string()})) return state.SkipWithError("cp failed");
        state.PauseTiming();
        (void)dir::remove_staging_dir(dest);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_CopyTree1000)->Iterations(3)->Repetitions(5)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qel::bench::RatioReporter reporter;
    reporter.compare({"dataforts_dir/store_1000", "BM_StoreDir1000/iterations:3/repeats:5/real_time",
                      "BM_TarCreate1000/iterations:3/repeats:5/real_time", "files/s", "items_per_second", 0.6});
    reporter.compare({"dataforts_dir/fetch_1000", "BM_FetchDir1000/iterations:3/repeats:5/real_time",
                      "BM_CopyTree1000/iterations:3/repeats:5/real_time", "files/s", "items_per_second", 0.25});
    return qel::bench::run_with(argc, argv, reporter, [&] {
        qel::bench::print_ratio("dataforts_dir/store_1000/cpu",
                                reporter.value("BM_StoreDir1000/iterations:3/repeats:5/real_time", "cpu_ms"),
                                reporter.value("BM_TarCreate1000/iterations:3/repeats:5/real_time", "cpu_ms"), "cpu-ms",
                                0, /*cost=*/true);
    });
}
