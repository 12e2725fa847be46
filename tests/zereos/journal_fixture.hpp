#pragma once
// Writes a ZereOS journal of desired-count changes straight into its RedEX file (entry n sets chain
// n mod 16 to n), fast enough for a million entries, and the checkpoint a runtime would have written
// after its first `checkpoint_at` entries. Faults a test asks for are written in as it names them.

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "redex/file.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zereos/checkpoint.hpp"
#include "zereos/store.hpp"

namespace qel::zereos::journal_fixture {

inline constexpr uint64_t kChains = 16;

struct JournalPlan {
    uint64_t entries = 0;
    uint64_t checkpoint_at = 0;             // 0: no checkpoint
    std::optional<uint64_t> altered_body;   // this entry's body changed after it was linked and signed
    std::optional<uint64_t> bad_signature;  // this entry's signature is not the node's
};

inline std::vector<uint8_t> table_body(uint64_t n, uint64_t stamp_ms) {
    JournalEntry e;
    e.kind = JournalEntry::Kind::Table;
    e.stamp_ms = stamp_ms;
    e.table = ev::DesiredReplicaCount{n % kChains, static_cast<uint32_t>(n)};
    return *encode_journal_body(e);
}

// The desired counts after the first `n` entries.
inline std::unordered_map<uint64_t, uint32_t> counts_after(uint64_t n) {
    std::unordered_map<uint64_t, uint32_t> out;
    for (uint64_t i = n > kChains ? n - kChains : 0; i < n; ++i) out[i % kChains] = static_cast<uint32_t>(i);
    return out;
}

// Returns the head link after the plan's entries.
inline std::array<uint8_t, 32> write_journal(const std::filesystem::path& dir, uint64_t node,
                                             const zere::EntityKeypair& key, const JournalPlan& plan,
                                             rt::RuntimeHandle runtime) {
    redex::RedexFileConfig fc;
    fc.persistent = true;
    fc.fsync = redex::FsyncPolicy::never();
    auto file = *redex::RedexFile::open_persistent(dir, Journal::file_name(node), fc,
                                                   redex::FileContext{runtime, rt::system_node_clock()});
    const uint64_t stamp = rt::system_node_clock()->wall_ns() / kNsPerMs;
    std::array<uint8_t, 32> prev{};
    constexpr uint64_t kSlice = 8192;
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<std::array<uint8_t, 32>> links;
    CoveredDigest digest;
    for (uint64_t from = 0; from < plan.entries; from += kSlice) {
        const uint64_t to = std::min(plan.entries, from + kSlice);
        payloads.assign(to - from, {});
        links.assign(to - from, {});
        for (uint64_t n = from; n < to; ++n) {
            auto body = table_body(n, stamp);
            prev = journal_link(prev, 1, body);
            links[n - from] = prev;
            auto& p = payloads[n - from];
            p.push_back(1);
            p.insert(p.end(), body.begin(), body.end());
            p.insert(p.end(), prev.begin(), prev.end());
        }
        // Signing is the slow part: three threads over the slice.
        std::vector<std::thread> signers;
        for (unsigned t = 0; t < 3; ++t)
            signers.emplace_back([&, t] {
                for (uint64_t i = t; i < to - from; i += 3) {
                    auto sig = key.sign(links[i]);
                    if (plan.bad_signature == from + i) sig[0] ^= 1;
                    payloads[i].insert(payloads[i].end(), sig.begin(), sig.end());
                }
            });
        for (auto& s : signers) s.join();
        for (uint64_t n = from; n < to; ++n) {
            auto& p = payloads[n - from];
            if (n < plan.checkpoint_at) digest.add(n, p);
            if (plan.altered_body == n) {
                // The body's last byte, changed after the entry was linked, signed and covered.
                p[p.size() - 1 - 32 - 64] ^= 1;
            }
        }
        if (plan.checkpoint_at > from && plan.checkpoint_at <= to) {
            JournalCheckpoint cp;
            cp.count = plan.checkpoint_at;
            cp.head = links[plan.checkpoint_at - 1 - from];
            cp.written_at_ms = stamp;
            cp.desired.counts = counts_after(plan.checkpoint_at);
            cp.covered_digest = digest.value();
            (void)write_checkpoint(dir, node, cp, key);
        }
        for (const auto& p : payloads) (void)file->append(p);
    }
    (void)file->sync();
    (void)file->close();
    return prev;
}

}  // namespace qel::zereos::journal_fixture
