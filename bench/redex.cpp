// Ends by printing one FIGURE and one RATIO line per comparison (bench/ratio.hpp), which `make bench`
// gathers into its summary table.
// RedEX files beside the plain file-system work they stand on, in the same run and directory (a
// scratch directory in the build tree; its file-system type is printed first).
//
// - append/<policy>/<size>: persistent appends of 64 B, 1 KiB and 64 KiB records under Never,
//   EveryN(1), EveryN(64), Interval(100 ms) and IntervalOrBytes(1 MiB, 100 ms) (the flushing policies
//   end with one `sync`), beside one write() per record of the same bytes (ratio .../write), and for
//   the flushing policies beside write() + fdatasync() at the policy's points (ratio .../fdatasync).
// - sync/append and sync/batch64: `append` + `sync` per 1 KiB record and `append_batch` of 64 + `sync`,
//   beside write() (64 of them for a batch) + fdatasync().
// - append/live_read: in-memory appends of 1 KiB while a reader keeps the last read result alive,
//   beside the same appends without one.
// - read_range: reading back 16 MiB of 1 KiB records, beside one pread() per record of `dat`.
// - recovery: opening a 1 GiB channel (64 KiB records) with a new manager, beside read() of its files.
// - open_small: opening a 16-entry channel with a new manager, beside open() and read() of its files.
// On tmpfs nothing reaches a disk, so the rows whose point is flushing (every policy but Never and
// the sync rows) are left out there.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ratio.hpp"
#include "redex/manager.hpp"
#include "runtime/runtime.hpp"

using namespace qel;
using namespace qel::redex;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kTmpfsMagic = 0x01021994;

fs::path g_root;
bool g_tmpfs = false;
uint64_t g_counter = 0;
std::shared_ptr<rt::Runtime> g_runtime;

std::string fs_type_name(uint64_t magic) {
    switch (magic) {
        case 0xEF53: return "ext4";
        case 0x58465342: return "xfs";
        case 0x9123683E: return "btrfs";
        case 0x794C7630: return "overlayfs";
        case kTmpfsMagic: return "tmpfs";
        case 0x2FC12FC1: return "zfs";
        case 0x6969: return "nfs";
        default: return "unknown";
    }
}

// A fresh directory under the scratch root for one run.
fs::path fresh_dir() {
    fs::path d = g_root / fmt::format("run-{}", g_counter++);
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

std::vector<uint8_t> payload(size_t len, uint64_t seed) {
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(seed * 131 + i * 7);
    return v;
}

// Records per run: enough bytes to take a measurable time, few enough flushes to stay within seconds.
size_t record_count(size_t len, bool flush_each) {
    size_t n = len >= 65536 ? 256 : len >= 1024 ? 8192 : 32768;
    if (flush_each) n = std::min<size_t>(n, len >= 65536 ? 128 : 1000);
    return n;
}

struct Policy {
    std::string name;
    FsyncPolicy policy;
};

const std::vector<Policy>& policies() {
    static const std::vector<Policy> p = {
        {"never", FsyncPolicy::never()},
        {"every_n_1", FsyncPolicy::every_n(1)},
        {"every_n_64", FsyncPolicy::every_n(64)},
        {"interval_100ms", FsyncPolicy::interval(std::chrono::milliseconds(100))},
        {"interval_or_bytes_1MiB_100ms", FsyncPolicy::interval_or_bytes(1 << 20, std::chrono::milliseconds(100))},
    };
    return p;
}

std::shared_ptr<RedexFile> open_persistent(const fs::path& dir, FsyncPolicy policy) {
    auto redex = Redex::with_persistent_dir(dir, {g_runtime->handle(), nullptr});
    RedexFileConfig c;
    c.persistent = true;
    c.fsync = policy;
    auto f = redex->open_file(*zere::channel::ChannelName::make("bench/log"), c);
    if (!f) {
        std::fprintf(stderr, "open failed: %s\n", f.error().to_string().c_str());
        std::abort();
    }
    return *f;
}

void fail(benchmark::State& st, const std::string& what) { st.SkipWithError(what.c_str()); }

// ---- appends under a policy ------------------------------------------------------------------------

void bm_append(benchmark::State& st, FsyncPolicy policy, size_t len) {
    const bool flushes = policy.kind != FsyncPolicy::Kind::Never;
    const size_t n = record_count(len, policy.kind == FsyncPolicy::Kind::EveryN && policy.n == 1);
    const auto data = payload(len, 1);
    for (auto _ : st) {
        st.PauseTiming();
        const auto dir = fresh_dir();
        auto file = open_persistent(dir, policy);
        st.ResumeTiming();
        for (size_t i = 0; i < n; ++i)
            if (!file->append(data)) return fail(st, "append failed");
        if (flushes && !file->sync()) return fail(st, "sync failed");
        st.PauseTiming();
        (void)file->close();
        file.reset();
        fs::remove_all(dir);
        st.ResumeTiming();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n * len));
}

// One write() per record; with `sync_every` > 0 an fdatasync() every that many records, with
// `period` / `bytes` one whenever that time has passed or that many bytes were written.
void bm_write_ref(benchmark::State& st, size_t len, size_t n, size_t sync_every, std::chrono::nanoseconds period,
                  uint64_t bytes) {
    const auto data = payload(len, 1);
    const bool flushes = sync_every > 0 || period.count() > 0 || bytes > 0;
    for (auto _ : st) {
        st.PauseTiming();
        const auto dir = fresh_dir();
        const int fd = ::open((dir / "dat").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return fail(st, "open failed");
        st.ResumeTiming();
        auto last = std::chrono::steady_clock::now();
        uint64_t since = 0;
        for (size_t i = 0; i < n; ++i) {
            if (::write(fd, data.data(), len) != static_cast<ssize_t>(len)) return fail(st, "write failed");
            since += len;
            bool flush = sync_every > 0 && (i + 1) % sync_every == 0;
            if (bytes > 0 && since >= bytes) flush = true;
            if (period.count() > 0 && std::chrono::steady_clock::now() - last >= period) flush = true;
            if (flush) {
                ::fdatasync(fd);
                last = std::chrono::steady_clock::now();
                since = 0;
            }
        }
        if (flushes) ::fdatasync(fd);
        st.PauseTiming();
        ::close(fd);
        fs::remove_all(dir);
        st.ResumeTiming();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n * len));
}

// ---- append + sync ---------------------------------------------------------------------------------

constexpr size_t kSyncRecords = 512;
constexpr size_t kSyncLen = 1024;

void bm_append_sync(benchmark::State& st, size_t batch) {
    const auto data = payload(kSyncLen, 2);
    std::vector<Bytes> group(batch, Bytes::copy_from(std::span<const uint8_t>(data)));
    for (auto _ : st) {
        st.PauseTiming();
        const auto dir = fresh_dir();
        auto file = open_persistent(dir, FsyncPolicy::never());
        st.ResumeTiming();
        for (size_t i = 0; i < kSyncRecords; i += batch) {
            const bool ok =
                batch == 1 ? bool(file->append(data)) : bool(file->append_batch(std::span<const Bytes>(group)));
            if (!ok || !file->sync()) return fail(st, "append or sync failed");
        }
        st.PauseTiming();
        (void)file->close();
        file.reset();
        fs::remove_all(dir);
        st.ResumeTiming();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kSyncRecords * kSyncLen));
}

void bm_write_sync_ref(benchmark::State& st, size_t batch) { bm_write_ref(st, kSyncLen, kSyncRecords, batch, {}, 0); }

// ---- append with a live read result ----------------------------------------------------------------

constexpr size_t kLiveRecords = 65536;

void bm_append_live(benchmark::State& st, bool live) {
    const auto data = payload(1024, 3);
    for (auto _ : st) {
        st.PauseTiming();
        auto redex = Redex::create({g_runtime->handle(), nullptr});
        auto file = *redex->open_file(*zere::channel::ChannelName::make("bench/live"), {});
        std::vector<RedexEvent> held;
        st.ResumeTiming();
        for (size_t i = 0; i < kLiveRecords; ++i) {
            if (!file->append(data)) return fail(st, "append failed");
            // Every 64 appends the reader takes the newest entry and keeps it until the next read.
            if (live && i % 64 == 0) held = file->read_range(i, i + 1);
        }
        benchmark::DoNotOptimize(held.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kLiveRecords * 1024));
}

// ---- read_range beside pread ----------------------------------------------------------------------

constexpr size_t kReadRecords = 16384;
constexpr size_t kReadLen = 1024;
fs::path g_read_dir;
std::shared_ptr<RedexFile> g_read_file;

// The fixtures of the read and recovery rows, written the first time one of their rows runs, so a
// filtered run (or a profile) of the other rows does not pay for them.
void ensure_read_fixture() {
    if (g_read_file) return;
    g_read_dir = fresh_dir();
    g_read_file = open_persistent(g_read_dir, FsyncPolicy::never());
    const auto data = payload(kReadLen, 4);
    for (size_t i = 0; i < kReadRecords; ++i) (void)g_read_file->append(data);
    (void)g_read_file->sync();
}

void bm_read_range(benchmark::State& st) {
    ensure_read_fixture();
    for (auto _ : st) {
        auto events = g_read_file->read_range(0, kReadRecords);
        if (events.size() != kReadRecords) return fail(st, "short read");
        benchmark::DoNotOptimize(events.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kReadRecords * kReadLen));
}

void bm_pread_ref(benchmark::State& st) {
    ensure_read_fixture();
    const int fd = ::open((g_read_dir / "bench" / "log" / "v0000000001" / "dat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(st, "open failed");
    std::vector<std::vector<uint8_t>> out(kReadRecords, std::vector<uint8_t>(kReadLen));
    for (auto _ : st) {
        for (size_t i = 0; i < kReadRecords; ++i)
            if (::pread(fd, out[i].data(), kReadLen, static_cast<off_t>(i * kReadLen)) !=
                static_cast<ssize_t>(kReadLen))
                return fail(st, "pread failed");
        benchmark::DoNotOptimize(out.data());
    }
    ::close(fd);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kReadRecords * kReadLen));
}

// ---- recovery of 1 GiB ------------------------------------------------------------------------------

constexpr uint64_t kRecoveryBytes = 1ull << 30;
constexpr size_t kRecoveryLen = 65536;
fs::path g_recovery_dir;

void ensure_recovery_fixture() {
    if (!g_recovery_dir.empty()) return;
    g_recovery_dir = fresh_dir();
    auto file = open_persistent(g_recovery_dir, FsyncPolicy::never());
    const auto data = payload(kRecoveryLen, 5);
    for (uint64_t i = 0; i < kRecoveryBytes / kRecoveryLen; ++i) (void)file->append(data);
    (void)file->close();
}

void bm_recovery(benchmark::State& st) {
    ensure_recovery_fixture();
    for (auto _ : st) {
        auto redex = Redex::with_persistent_dir(g_recovery_dir, {g_runtime->handle(), nullptr});
        RedexFileConfig c;
        c.persistent = true;
        auto f = redex->open_file(*zere::channel::ChannelName::make("bench/log"), c);
        if (!f || (*f)->next_seq() != kRecoveryBytes / kRecoveryLen) return fail(st, "recovery failed");
        st.PauseTiming();
        (void)(*f)->close();
        st.ResumeTiming();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kRecoveryBytes));
}

void bm_read_files_ref(benchmark::State& st) {
    ensure_recovery_fixture();
    std::vector<uint8_t> buf(1 << 20);
    const auto gen = g_recovery_dir / "bench" / "log" / "v0000000001";
    for (auto _ : st) {
        std::vector<uint8_t> whole;
        whole.reserve(kRecoveryBytes);
        for (const char* name : {"dat", "idx", "ts"}) {
            const int fd = ::open((gen / name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return fail(st, "open failed");
            for (;;) {
                const ssize_t r = ::read(fd, buf.data(), buf.size());
                if (r <= 0) break;
                // Recovery keeps dat in memory: so does the reference.
                if (std::string_view(name) == "dat") whole.insert(whole.end(), buf.data(), buf.data() + r);
            }
            ::close(fd);
        }
        benchmark::DoNotOptimize(whole.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kRecoveryBytes));
}

// ---- opening a small channel ------------------------------------------------------------------------

constexpr size_t kSmallRecords = 16;
fs::path g_small_dir;

void ensure_small_fixture() {
    if (!g_small_dir.empty()) return;
    g_small_dir = fresh_dir();
    auto file = open_persistent(g_small_dir, FsyncPolicy::never());
    const auto data = payload(256, 6);
    for (size_t i = 0; i < kSmallRecords; ++i) (void)file->append(data);
    (void)file->close();
}

// Opening a 16-entry channel with a new manager (the close is not timed).
void bm_open_small(benchmark::State& st) {
    ensure_small_fixture();
    for (auto _ : st) {
        auto redex = Redex::with_persistent_dir(g_small_dir, {g_runtime->handle(), nullptr});
        RedexFileConfig c;
        c.persistent = true;
        auto f = redex->open_file(*zere::channel::ChannelName::make("bench/log"), c);
        if (!f || (*f)->next_seq() != kSmallRecords) return fail(st, "open failed");
        st.PauseTiming();
        (void)(*f)->close();
        st.ResumeTiming();
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

// Opening and reading the channel's three files.
void bm_open_small_ref(benchmark::State& st) {
    ensure_small_fixture();
    std::vector<uint8_t> buf(1 << 16);
    const auto gen = g_small_dir / "bench" / "log" / "v0000000001";
    for (auto _ : st) {
        for (const char* name : {"dat", "idx", "ts"}) {
            const int fd = ::open((gen / name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return fail(st, "open failed");
            while (::read(fd, buf.data(), buf.size()) > 0) {
            }
            ::close(fd);
        }
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

std::string run_name(const std::string& name) { return name + "/iterations:3/real_time"; }

benchmark::internal::Benchmark* reg(const std::string& name, std::function<void(benchmark::State&)> fn) {
    return benchmark::RegisterBenchmark(name.c_str(), [fn](benchmark::State& st) { fn(st); })
        ->Iterations(3)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    // The scratch directory lives in the build tree, beside this program.
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    g_root = (ec ? fs::current_path() : exe.parent_path()) / fmt::format("redex-bench-{}", ::getpid());
    fs::remove_all(g_root);
    fs::create_directories(g_root);
    struct statfs sfs {};
    ::statfs(g_root.c_str(), &sfs);
    const uint64_t magic = static_cast<uint64_t>(sfs.f_type);
    g_tmpfs = magic == kTmpfsMagic;
    std::printf("FS %s %s (0x%llx)%s\n", g_root.c_str(), fs_type_name(magic).c_str(),
                static_cast<unsigned long long>(magic), g_tmpfs ? ": flushing rows left out" : "");
    g_runtime = *rt::Runtime::create({.worker_threads = 2, .thread_name = "bench-redex"});

    qel::bench::RatioReporter reporter;
    const size_t sizes[] = {64, 1024, 65536};
    const char* size_names[] = {"64B", "1KiB", "64KiB"};
    for (const auto& p : policies()) {
        const bool flushes = p.policy.kind != FsyncPolicy::Kind::Never;
        if (flushes && g_tmpfs) continue;
        for (size_t s = 0; s < 3; ++s) {
            const size_t len = sizes[s];
            const size_t n = record_count(len, p.policy.kind == FsyncPolicy::Kind::EveryN && p.policy.n == 1);
            const std::string base = fmt::format("append/{}/{}", p.name, size_names[s]);
            reg(base, [pol = p.policy, len](benchmark::State& st) { bm_append(st, pol, len); });
            reg(base + "/ref_write", [len, n](benchmark::State& st) { bm_write_ref(st, len, n, 0, {}, 0); });
            reporter.compare({"redex/" + base + "/write", run_name(base), run_name(base + "/ref_write"), "bytes/s",
                              "bytes_per_second"});
            if (!flushes) continue;
            size_t every = 0;
            std::chrono::nanoseconds period{0};
            uint64_t bytes = 0;
            if (p.policy.kind == FsyncPolicy::Kind::EveryN) every = p.policy.disk_every_n();
            if (p.policy.kind == FsyncPolicy::Kind::Interval) period = p.policy.period;
            if (p.policy.kind == FsyncPolicy::Kind::IntervalOrBytes) {
                period = p.policy.period;
                bytes = p.policy.bytes;
            }
            reg(base + "/ref_fdatasync", [=](benchmark::State& st) { bm_write_ref(st, len, n, every, period, bytes); });
            reporter.compare({"redex/" + base + "/fdatasync", run_name(base), run_name(base + "/ref_fdatasync"),
                              "bytes/s", "bytes_per_second"});
        }
    }
    if (!g_tmpfs) {
        for (size_t batch : {size_t{1}, size_t{64}}) {
            const std::string base = batch == 1 ? "sync/append" : "sync/batch64";
            reg(base, [batch](benchmark::State& st) { bm_append_sync(st, batch); });
            reg(base + "/ref_fdatasync", [batch](benchmark::State& st) { bm_write_sync_ref(st, batch); });
            reporter.compare(
                {"redex/" + base, run_name(base), run_name(base + "/ref_fdatasync"), "bytes/s", "bytes_per_second"});
        }
    }
    reg("append/live_read", [](benchmark::State& st) { bm_append_live(st, true); });
    reg("append/no_reader", [](benchmark::State& st) { bm_append_live(st, false); });
    reporter.compare({"redex/append/live_read", run_name("append/live_read"), run_name("append/no_reader"), "bytes/s",
                      "bytes_per_second"});

    reg("read_range", bm_read_range);
    reg("read_range/ref_pread", bm_pread_ref);
    reporter.compare(
        {"redex/read_range", run_name("read_range"), run_name("read_range/ref_pread"), "bytes/s", "bytes_per_second"});

    reg("recovery_1GiB", bm_recovery);
    reg("recovery_1GiB/ref_read", bm_read_files_ref);
    reporter.compare({"redex/recovery_1GiB", run_name("recovery_1GiB"), run_name("recovery_1GiB/ref_read"), "bytes/s",
                      "bytes_per_second"});

    benchmark::RegisterBenchmark("open_small", bm_open_small)
        ->Iterations(200)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("open_small/ref_read", bm_open_small_ref)
        ->Iterations(200)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    reporter.compare({"redex/open_small", "open_small/iterations:200/real_time",
                      "open_small/ref_read/iterations:200/real_time", "opens/s", "items_per_second"});

    const int rc = qel::bench::run_with(argc, argv, reporter, [] {});
    g_read_file.reset();
    fs::remove_all(g_root);
    return rc;
}
