// A ZereOS start from a long journal: the time ZereOsRuntime::start takes, and the memory it keeps,
// for 1,000,000 entries beside 100,000 (each with its newest checkpoint 5,000 entries before the end,
// as after a crash between two checkpoints), in the same run.
//
// Prints `RATIO zereos_journal/start_1M_vs_100k` (the 100,000-entry start time over the 1,000,000-entry
// one: 1 when the start does not grow with the journal), `RATIO zereos_journal/start_1M_budget` (2 s
// over the 1,000,000-entry start) and `RATIO zereos_journal/rss_1M_vs_100k` (anonymous resident growth
// of the start, 100,000 over 1,000,000).

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/zereos/journal_fixture.hpp"
#include "ratio.hpp"
#include "zereos/runtime.hpp"

namespace {

using namespace qel;
using namespace qel::zereos;

constexpr uint64_t kNode = 0x4242;
constexpr uint64_t kTail = 5'000;

zere::EntityKeypair node_key() {
    std::array<uint8_t, 32> seed{};
    seed.fill(0x42);
    return zere::EntityKeypair::from_seed(seed);
}

// Anonymous resident memory (what the process itself holds; the journal's pages that the page cache
// maps in are counted apart, as RssFile).
uint64_t status_kib(const char* field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const std::string want = std::string(field) + ":";
    while (std::getline(f, line))
        if (line.rfind(want, 0) == 0) return std::stoull(line.substr(want.size()));
    return 0;
}
uint64_t rss_bytes() { return status_kib("RssAnon") * 1024; }

struct Start {
    double ms = 0;
    double rss_growth = 0;
};

Start start_once(rt::Runtime& rt, const std::filesystem::path& dir, uint64_t entries) {
    ZereOsConfig cfg;
    cfg.this_node = kNode;
    cfg.store = StoreConfig{dir, node_key()};
    const uint64_t before = rss_bytes();
    const auto t0 = std::chrono::steady_clock::now();
    auto os = ZereOsRuntime::start(rt.handle(), cfg, std::make_shared<LoggingDispatcher>());
    const auto t1 = std::chrono::steady_clock::now();
    const uint64_t after = rss_bytes();
    if (!os || (*os)->journal_entries() != entries) {
        std::fprintf(stderr, "start failed: %s\n", os ? "wrong entry count" : os.error().message.c_str());
        std::exit(1);
    }
    (void)rt::block_on(rt, ZereOsRuntime::shutdown(std::move(*os)));
    return Start{std::chrono::duration<double, std::milli>(t1 - t0).count(),
                 static_cast<double>(after > before ? after - before : 0)};
}

// A fresh directory under the temporary directory, removed with its contents.
struct ScratchDir {
    std::filesystem::path path;
    ScratchDir() {
        std::string t = (std::filesystem::temp_directory_path() / "bench-zereos-journal-XXXXXX").string();
        if (::mkdtemp(t.data()) == nullptr) std::exit(1);
        path = t;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

Start measure(rt::Runtime& rt, uint64_t entries) {
    ScratchDir dir;
    journal_fixture::write_journal(dir.path, kNode, node_key(), {entries, entries - kTail, {}, {}}, rt.handle());
    std::vector<Start> runs;
    // The shutdown of each round checkpoints every entry: the plan's checkpoint is put back before the next.
    const auto cp = checkpoint_path(dir.path, kNode), kept = dir.path / "checkpoint.kept";
    std::filesystem::copy_file(cp, kept);
    for (int i = 0; i < 5; ++i) {
        std::filesystem::copy_file(kept, cp, std::filesystem::copy_options::overwrite_existing);
        runs.push_back(start_once(rt, dir.path, entries));
    }
    // What opening the RedEX file alone takes (it checks every entry's checksum, and keeps no copy of
    // its index), so that the start's own part shows.
    std::vector<double> opens;
    for (int i = 0; i < 5; ++i) {
        redex::RedexFileConfig fc;
        fc.persistent = true;
        const auto t0 = std::chrono::steady_clock::now();
        auto f = redex::RedexFile::open_persistent(dir.path, Journal::file_name(kNode), fc,
                                                   redex::FileContext{rt.handle(), rt::system_node_clock()});
        opens.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (f) (void)(*f)->close();
    }
    std::sort(opens.begin(), opens.end());
    std::printf("%8llu entries: RedEX open alone %.1f ms (median)\n", static_cast<unsigned long long>(entries),
                opens[opens.size() / 2]);
    std::sort(runs.begin(), runs.end(), [](const Start& a, const Start& b) { return a.ms < b.ms; });
    Start median = runs[runs.size() / 2];
    median.rss_growth = std::max_element(runs.begin(), runs.end(), [](const Start& a, const Start& b) {
                            return a.rss_growth < b.rss_growth;
                        })->rss_growth;
    std::printf(
        "%8llu entries: start %.1f ms (median of %zu), anonymous resident growth at most %.1f MiB (RssFile now %.1f "
        "MiB)\n",
        static_cast<unsigned long long>(entries), median.ms, runs.size(), median.rss_growth / (1 << 20),
        static_cast<double>(status_kib("RssFile")) / 1024);
    std::fflush(stdout);
    return median;
}

}  // namespace

int main() {
    rt::RuntimeOptions o;
    o.worker_threads = 2;
    auto rt = *rt::Runtime::create(o);
    const Start small = measure(*rt, 100'000);
    const Start large = measure(*rt, 1'000'000);
    bench::print_ratio("zereos_journal/start_1M_vs_100k", large.ms, small.ms, "ms", 0.8, true);
    bench::print_ratio("zereos_journal/start_1M_budget", large.ms, 2000.0, "ms", 1.0, true);
    // At least a page either way, so that a start that keeps nothing does not divide by zero.
    bench::print_ratio("zereos_journal/rss_1M_vs_100k", std::max(large.rss_growth, 4096.0),
                       std::max(small.rss_growth, 4096.0), "bytes", 0.8, true);
    return 0;
}
