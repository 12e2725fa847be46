#pragma once
// The common shape of the node's three folds (capability index, island reservations, island topology).
//
// A fold is five shared parts plus the handle of its expiry task:
//   1. state:    entries (key -> entry, each with a monotonic expiry and a 64-bit group key) and the
//                group index (group key -> set of entry keys), under one reader/writer lock;
//   2. aux:      the fold's second lock and what it guards (the capability index's tag postings;
//                nothing for the island tables). Writers always take state before aux;
//   3. counters: nine atomic u64 counters;
//   4. sink:     the optional event sink under its own reader/writer lock;
//   5. watch:    the change counter that watchers wait on.
// Tasks that only observe a fold (the expiry sweeper) hold these parts weakly, so a fold never
// outlives the node because of them. The FoldHandle owns the parts and the sweeper's JoinHandle and
// aborts the sweeper when its last holder lets go.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "base/keyed_hash.hpp"
#include "runtime/channel.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"

namespace qel::zere::folds {

// Outcome of applying a record to a fold.
enum class FoldApplyOutcome : uint8_t { Inserted = 0, Updated = 1, Ignored = 2 };

struct FoldError {
    enum class Kind : uint8_t {
        InvalidGeneration,  // a record with generation (seq) 0; carries the publisher
        RestoreRefused,     // restoring into a non-empty fold; carries its length
        NoApply,            // no apply operation is installed for the record kind; carries the kind
    };
    Kind kind = Kind::InvalidGeneration;
    uint64_t value = 0;

    std::string to_string() const;
    friend bool operator==(const FoldError&, const FoldError&) = default;
};

// Nine counters, zero at construction. The sweeper moves one entry from `live` to `expired`; the
// peer failure hook moves one from `live` to `purged`; `queries` counts reads that ask for it.
struct FoldCounters {
    std::atomic<uint64_t> live{0};
    std::atomic<uint64_t> inserted{0};
    std::atomic<uint64_t> updated{0};
    std::atomic<uint64_t> ignored{0};
    std::atomic<uint64_t> expired{0};
    std::atomic<uint64_t> purged{0};
    std::atomic<uint64_t> queries{0};
    // The eighth and ninth stored values (were spare_a, spare_b): nothing changes them; they keep the
    // stored block at nine values and stay 0.
    std::atomic<uint64_t> reserved_eighth{0};
    std::atomic<uint64_t> reserved_ninth{0};
    // Records a fold refused because it was at its cap (in all or for the publisher); kept outside
    // the nine stored values.
    std::atomic<uint64_t> refused{0};

    // The nine values in their stored order, read one by one (a snapshot, not a consistent cut).
    std::array<uint64_t, 9> snapshot() const noexcept {
        return {live.load(),   inserted.load(), updated.load(),         ignored.load(),       expired.load(),
                purged.load(), queries.load(),  reserved_eighth.load(), reserved_ninth.load()};
    }
};

// A change event handed to an installed sink.
struct FoldEvent {
    uint64_t kind = 0;
    std::string_view label;
    std::string subject;
    std::optional<std::string> detail;
};
using FoldEventSink = std::function<void(const FoldEvent&)>;

struct FoldSinkSlot {
    mutable std::shared_mutex mu;
    std::optional<FoldEventSink> sink;

    bool installed() const {
        std::shared_lock lock(mu);
        return sink.has_value();
    }
    // Hands the event to the sink, or drops it when none is installed.
    void emit(std::optional<FoldEvent> event) const {
        if (!event) return;
        std::shared_lock lock(mu);
        if (sink) (*sink)(*event);
    }
};

// The change watch: a u64 counter bumped once per change (per apply that changed the fold, once per
// sweep that removed something); watchers subscribe and wait for a new value.
class FoldWatch {
public:
    FoldWatch() : tx_(rt::watch::channel<uint64_t>(0).first) {}
    void bump() const {
        tx_.send_modify([](uint64_t& v) { ++v; });
    }
    uint64_t value() const { return tx_.borrow(); }
    rt::watch::Receiver<uint64_t> subscribe() const { return tx_.subscribe(); }

private:
    rt::watch::Sender<uint64_t> tx_;
};

// The first part of a fold: the entries and the group index under one lock. `Entry` provides
// `uint64_t expires_at_ns` (monotonic, node clock) and `uint64_t group() const`.
template <class Key, class Entry, class KeyHash>
struct FoldState {
    using key_type = Key;
    using entry_type = Entry;
    using KeySet = boost::unordered_flat_set<Key, KeyHash>;

    mutable std::shared_mutex mu;
    boost::unordered_flat_map<Key, Entry, KeyHash> entries;
    boost::unordered_flat_map<uint64_t, KeySet, KeyedHash<uint64_t>> groups;

    // With `mu` held for writing: lists `key` under `group`.
    void add_to_group(uint64_t group, const Key& key) { groups[group].insert(key); }
    // With `mu` held for writing: takes `key` out of `group`, dropping the group when it empties.
    void remove_from_group(uint64_t group, const Key& key) {
        auto it = groups.find(group);
        if (it == groups.end()) return;
        it->second.erase(key);
        if (it->second.empty()) groups.erase(it);
    }
};

// The second part: the fold's second lock and what it guards.
template <class Aux>
struct FoldAux {
    mutable std::shared_mutex mu;
    Aux data;
};

// The five shared parts of a fold (parts 1-5). `Aux` must have a member
// `void on_remove(const Key&, const Entry&)` run under both write locks whenever an entry leaves.
template <class State, class Aux>
struct FoldParts {
    using StateType = State;
    using AuxType = Aux;
    std::shared_ptr<State> state = std::make_shared<State>();
    std::shared_ptr<FoldAux<Aux>> aux = std::make_shared<FoldAux<Aux>>();
    std::shared_ptr<FoldCounters> counters = std::make_shared<FoldCounters>();
    std::shared_ptr<FoldSinkSlot> sink = std::make_shared<FoldSinkSlot>();
    std::shared_ptr<FoldWatch> watch = std::make_shared<FoldWatch>();

    // Entries currently held (under the state's read lock).
    size_t size() const {
        std::shared_lock lock(state->mu);
        return state->entries.size();
    }
};

template <class State, class Aux>
struct WeakFoldParts {
    std::weak_ptr<State> state;
    std::weak_ptr<FoldAux<Aux>> aux;
    std::weak_ptr<FoldCounters> counters;
    std::weak_ptr<FoldSinkSlot> sink;
    std::weak_ptr<FoldWatch> watch;

    explicit WeakFoldParts(const FoldParts<State, Aux>& p)
        : state(p.state), aux(p.aux), counters(p.counters), sink(p.sink), watch(p.watch) {}
};

// A fold with its expiry task: the record the node and the fold's record handler share. Releasing
// the last handle aborts the expiry task before the task handle and the parts go.
template <class State, class Aux>
class FoldHandle {
public:
    using Parts = FoldParts<State, Aux>;

    FoldHandle(Parts parts, std::shared_ptr<rt::NodeClock> clock, rt::JoinHandle<void> expiry_task)
        : parts_(std::move(parts)), clock_(std::move(clock)), expiry_task_(std::move(expiry_task)) {}
    FoldHandle(const FoldHandle&) = delete;
    FoldHandle& operator=(const FoldHandle&) = delete;
    ~FoldHandle() { expiry_task_.abort(); }

    const Parts& parts() const noexcept { return parts_; }
    State& state() const noexcept { return *parts_.state; }
    FoldAux<Aux>& aux() const noexcept { return *parts_.aux; }
    FoldCounters& counters() const noexcept { return *parts_.counters; }
    FoldSinkSlot& sink() const noexcept { return *parts_.sink; }
    FoldWatch& watch() const noexcept { return *parts_.watch; }
    // The clock that stamps the fold's entries (the node clock).
    rt::NodeClock& clock() const noexcept { return *clock_; }
    // The expiry task; absent when the fold was built without a runtime (tests of the fold alone).
    const rt::JoinHandle<void>& expiry_task() const noexcept { return expiry_task_; }
    size_t size() const { return parts_.size(); }

private:
    Parts parts_;
    std::shared_ptr<rt::NodeClock> clock_;
    rt::JoinHandle<void> expiry_task_;
};

// expires_at of an entry applied at `applied_at_ns` with a lifetime of `ttl_secs` seconds: the sum,
// or `applied_at_ns` itself when the sum leaves the clock's range (never an unbounded lifetime).
inline uint64_t expiry_after(uint64_t applied_at_ns, uint64_t ttl_secs) noexcept {
    uint64_t span_ns = 0;
    uint64_t out = 0;
    if (__builtin_mul_overflow(ttl_secs, uint64_t{1'000'000'000}, &span_ns) ||
        __builtin_add_overflow(applied_at_ns, span_ns, &out))
        return applied_at_ns;
    return out;
}

}  // namespace qel::zere::folds
