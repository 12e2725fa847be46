#pragma once
// Kind-tagged handle blocks. Callers in other languages (ctypes, cffi) can hand any pointer to any
// export, so every handle block begins with an 8-byte tag naming its kind: an export refuses a block
// of another kind, live or already freed, exactly as it refuses NULL. Blocks are never released
// (they stay as closed tombstones), so reading the tag of a freed block of ours is always defined.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "ffi/frame.hpp"

namespace qel::ffi {

// Eight ASCII bytes each, so a tag is recognisable in a memory dump.
enum class HandleKind : uint64_t {
    ZereNode = 0x31656472657a6c71ull,           // "qlzerde1"
    ZereNodeRef = 0x31666572657a6c71ull,        // "qlzeref1"
    RedexManager = 0x317864726d6c7171ull,       // "qqlmrdx1"
    RedexFile = 0x3178646566656c71ull,          // "qlefedx1"
    Identity = 0x31746e6564696c71ull,           // "qlident1"
    RedisDedup = 0x3170756465646c71ull,         // "qldedup1"
    ShardGroup = 0x3170726764736c71ull,         // "qlsdgrp1"
    CortexTasks = 0x316b736174636c71ull,        // "qlctask1"
    CortexMemories = 0x316d656d63636c71ull,     // "qlccmem1"
    CortexStream = 0x316d727473636c71ull,       // "qlcstrm1"
    QelDb = 0x3162646c65716c71ull,              // "qlqeldb1"
    Workflow = 0x31776f6c66776c71ull,           // "qlwflow1"
    TriggerEngine = 0x3167697274746c71ull,      // "qlttrig1"
    ZereBlobAdapter = 0x31626f6c627a6c71ull,    // "qlzblob1"
    Bus = 0x31737562736c6c71ull,                // "qllsbus1"
    ZereStream = 0x316d7274737a6c71ull,         // "qlzstrm1"
    ChannelConfigsRef = 0x31666572637a6c71ull,  // "qlzcref1"
    RegistryClient = 0x3167657263726c71ull,     // "qlrcreg1"
    FoldQueryClient = 0x31646c6f66716c71ull,    // "qlqfold1"
};

// The one check of every export that takes a handle: true when the block at `p` (at least 8 bytes of
// one of our blocks, or NULL) carries the tag of `kind`. Families wrap it (is_mesh_handle, ...) but
// never check a handle any other way.
inline bool has_kind(const void* p, HandleKind kind) noexcept {
    if (p == nullptr) return false;
    uint64_t tag = 0;
    std::memcpy(&tag, p, sizeof tag);
    return tag == static_cast<uint64_t>(kind);
}

// A family handle block with its kind tag first: the tag, the in-flight counter, the closed flag and
// the state (dropped by release_tagged once calls in flight have ended).
template <HandleKind K, class State>
struct TaggedHandle {
    static constexpr HandleKind kKind = K;
    const uint64_t kind = static_cast<uint64_t>(K);
    std::atomic<uint32_t> in_flight{0};
    std::atomic<bool> closed{false};
    std::optional<State> state;

    template <class... A>
    explicit TaggedHandle(std::in_place_t, A&&... a) : state(std::in_place, std::forward<A>(a)...) {}
};

// Admits a call into a tagged block: nullopt for NULL, another kind, or a closed block. `wrong_kind`
// tells the caller which of the two it was when the family reports them apart.
template <class H>
std::optional<InFlight> admit_tagged(H* h) noexcept {
    if (!has_kind(h, H::kKind)) return std::nullopt;
    return admit(h->in_flight, h->closed);
}

// The free call of a tagged block: NULL, another kind and a second release do nothing; otherwise the
// block is closed, calls in flight are awaited up to 5 s and the state is dropped (kept alive when
// they outlast that). The block itself stays as a tombstone.
template <class H>
void release_tagged(H* h) noexcept {
    if (!has_kind(h, H::kKind)) return;
    bool expected = false;
    if (!h->closed.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) return;
    const auto start = std::chrono::steady_clock::now();
    if (!wait_up_to_5s(start, [h] { return h->in_flight.load(std::memory_order_seq_cst) == 0; })) return;
    try {
        h->state.reset();
    } catch (...) {
        // A destructor that throws leaves the rest of the state to the tombstone.
    }
}

// Makes a tagged block and records it as a future tombstone.
template <class H, class... A>
H* new_tagged(A&&... a) {
    auto* h = new H(std::in_place, std::forward<A>(a)...);
    keep_tombstone(h);
    return h;
}

}  // namespace qel::ffi
