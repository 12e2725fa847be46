#include "bus/shard/timestamp.hpp"

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <string>

#include "base/invariant.hpp"

namespace qel::bus {

namespace detail {

std::atomic<const TickRate*> g_tick_rate{nullptr};
std::atomic<bool> g_coarse{false};

// More than the refinements from a 10 ms span to a day's can ever take.
constexpr size_t kMaxTickRates = 16;

namespace {

// The coarse clock serves where its tick is at most this long (a kernel's tick is 1 to 10 ms).
constexpr uint64_t kCoarseEnoughNs = 10'000'000;

// Chooses the coarse clock, when it is fine enough, for a process without a usable counter.
void choose_coarse() noexcept {
    timespec res{};
    if (clock_getres(CLOCK_MONOTONIC_COARSE, &res) == 0 && res.tv_sec == 0 &&
        static_cast<uint64_t>(res.tv_nsec) <= kCoarseEnoughNs)
        g_coarse.store(true, std::memory_order_relaxed);
}

#if defined(__x86_64__)
// The counter is used only where the kernel keeps the monotonic clock with it: the kernel has then
// checked that it runs at a constant rate, through sleep states, in step on every processor.
bool counter_is_sound() {
    std::ifstream f("/sys/devices/system/clocksource/clocksource0/current_clocksource");
    std::string source;
    return f && (f >> source) && source == "tsc";
}

struct Calibration {
    std::mutex mu;
    bool decided = false;
    bool sound = false;
    uint64_t anchor_ticks = 0;  // the first reading pair, which every later rate is measured from
    uint64_t anchor_ns = 0;
};
Calibration& calibration() {
    static auto* c = new Calibration();  // process lifetime: producers may read the rates at exit
    return *c;
}

// One (ticks, ns) pair read close together: the counter on both sides of the clock, retried when
// the thread was interrupted in between.
void read_pair(uint64_t& ticks, uint64_t& ns) noexcept {
    uint64_t best_gap = UINT64_MAX;
    for (int i = 0; i < 8; ++i) {
        const uint64_t a = __rdtsc();
        const uint64_t n = monotonic_ns();
        const uint64_t b = __rdtsc();
        if (b >= a && b - a < best_gap) {
            best_gap = b - a;
            ticks = a + (b - a) / 2;
            ns = n;
        }
    }
}
#endif

}  // namespace

uint64_t fast_clock_slow(uint64_t ticks) noexcept {
    const uint64_t now = monotonic_ns();
#if defined(__x86_64__)
    (void)ticks;
    // Until a rate is due, the slow path is the monotonic clock and one relaxed load.
    static std::atomic<uint64_t> next_measure_ns{0};
    if (now < next_measure_ns.load(std::memory_order_relaxed)) return now;
    Calibration& c = calibration();
    std::unique_lock lock(c.mu, std::try_to_lock);
    if (!lock.owns_lock()) return now;  // another thread is measuring; the clock serves meanwhile
    if (!c.decided) {
        c.decided = true;
        c.sound = counter_is_sound();
        if (c.sound)
            read_pair(c.anchor_ticks, c.anchor_ns);
        else
            choose_coarse();
        // The first rate after 10 ms of span; without a sound counter, never.
        next_measure_ns.store(c.sound ? now + 10'000'000 : UINT64_MAX, std::memory_order_relaxed);
        return now;
    }
    uint64_t t = 0, n = 0;
    read_pair(t, n);
    if (t <= c.anchor_ticks || n <= c.anchor_ns) return now;
    // Each rate is measured from the first pair, over a span eight times the last one (up to about a
    // day), so that its error keeps shrinking; it takes over from the pair just read, so the converted
    // time goes on from where the clock is.
    const uint64_t span_ticks = t - c.anchor_ticks;
    const uint64_t span_ns = n - c.anchor_ns;
    // Published rates live in a fixed table and are never reused: a reader may still hold any of them,
    // and there are at most a handful (spans grow eightfold from 10 ms up to about a day).
    static TickRate published[kMaxTickRates];
    static size_t used = 0;
    TickRate* r = &published[used++];
    const bool last = used == kMaxTickRates || span_ns >= 86'400'000'000'000ull;
    r->base_ticks = t;
    r->base_ns = n;
    r->mult = static_cast<uint64_t>((static_cast<unsigned __int128>(span_ns) << 32) / span_ticks);
    r->refine_at_ticks = last ? UINT64_MAX : t + 7 * span_ticks;
    g_tick_rate.store(r, std::memory_order_release);
    next_measure_ns.store(last ? UINT64_MAX : n + 7 * span_ns, std::memory_order_relaxed);
    return n;
#else
    (void)ticks;
    static std::once_flag once;
    std::call_once(once, choose_coarse);
    return now;
#endif
}

}  // namespace detail

TimestampGenerator::TimestampGenerator() noexcept : start_ns_(fast_monotonic_ns()) {}

void TimestampGenerator::exhausted() noexcept { QEL_BUG("TimestampGenerator: timestamp space exhausted (u64::MAX)"); }

void TimestampGenerator::would_exhaust(uint64_t last, uint64_t elapsed) noexcept {
    const std::string text = fmt::format(
        "TimestampGenerator: timestamp space exhausted (would return u64::MAX); last={}, now={}", last, elapsed);
    QEL_BUG(text.c_str());
}

}  // namespace qel::bus
