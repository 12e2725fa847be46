// The stored audit chain checked from outside: 1,000 signed commands verify end to end; copies of the
// journal rewritten through RedEX (valid checksums) with one entry changed, re-linked, removed or the
// tail cut are each reported at the right entry; a restart remembers what was accepted.

#include <unistd.h>

#include <gtest/gtest.h>

#include "deck/ice.hpp"
#include "redex/file.hpp"
#include "support.hpp"
#include "support/temp_dir.hpp"
#include "zereos/audit_chain.hpp"

namespace qel::deck::chain_tests {

using namespace zereos;
using testing::DeckFixture;
using testing::kMe;

zere::EntityKeypair node_key() { return testing::key(0x44); }

std::vector<std::vector<uint8_t>> read_entries(rt::Runtime& rt, const std::filesystem::path& dir) {
    redex::RedexFileConfig fc;
    fc.persistent = true;
    auto file = redex::RedexFile::open_persistent(dir, Journal::file_name(kMe), fc,
                                                  redex::FileContext{rt.handle(), rt::system_node_clock()});
    EXPECT_TRUE(file);
    std::vector<std::vector<uint8_t>> out;
    for (const auto& e : (*file)->read_range(0, (*file)->next_seq()))
        out.emplace_back(e.payload.data(), e.payload.data() + e.payload.size());
    (void)(*file)->close();
    return out;
}

void write_entries(rt::Runtime& rt, const std::filesystem::path& dir,
                   const std::vector<std::vector<uint8_t>>& entries) {
    redex::RedexFileConfig fc;
    fc.persistent = true;
    auto file = redex::RedexFile::open_persistent(dir, Journal::file_name(kMe), fc,
                                                  redex::FileContext{rt.handle(), rt::system_node_clock()});
    ASSERT_TRUE(file);
    for (const auto& e : entries) ASSERT_TRUE((*file)->append(e));
    ASSERT_TRUE((*file)->sync());
    ASSERT_TRUE((*file)->close());
}

// Rebuilds the links from `from` on (the signatures cannot be remade without the node's key).
void relink(std::vector<std::vector<uint8_t>>& entries, size_t from) {
    std::array<uint8_t, 32> prev{};
    for (size_t i = 0; i < entries.size(); ++i) {
        auto& p = entries[i];
        const auto body = std::span<const uint8_t>(p).subspan(1, p.size() - 1 - 96);
        const auto link = journal_link(prev, p[0], body);
        if (i >= from) std::copy(link.begin(), link.end(), p.end() - 96);
        prev = link;
    }
}

// A directory on tmpfs where there is one: every journal append is synced, and a thousand syncs on a
// busy disk take far longer than the chain logic under test.
struct ShmDir : qel::test::TempDir {
    ShmDir() : TempDir("qel-deck-chain", Where::Memory) {}
};

struct StoredFixture : DeckFixture {
    ShmDir dir;
    void start_stored(size_t threshold = 2) {
        zereos::ZereOsConfig cfg;
        cfg.store = StoreConfig{dir.path, node_key()};
        start(true, threshold, cfg);
    }
};

TEST(DeckChain, AThousandCommandsVerifyAndEveryTamperingIsFound) {
    StoredFixture f;
    f.start_stored();
    auto deck = f.deck(0);
    for (uint64_t i = 0; i < 1000; ++i) {
        ASSERT_TRUE(f.run(deck.cordon(10'000 + i)));
        if (i % 200 == 199) f.tick();
    }
    f.tick();
    // Above the kit's bound: a thousand audit records chained and folded by the loop.
    ASSERT_TRUE(testing::eventually([&] { return deck.audit_head()->count == 1000; }, std::chrono::seconds(60)));
    const ChainHead kept = *deck.audit_head();
    ASSERT_EQ(kept.seq, 999u);
    ASSERT_TRUE(f.shutdown());

    auto whole = verify_journal(f.dir.path, kMe, node_key().entity_id(), kept, f.rt->handle());
    ASSERT_TRUE(whole) << whole.error().to_string();
    EXPECT_EQ(*whole, kept);

    const auto entries = read_entries(*f.rt, f.dir.path);
    ASSERT_EQ(entries.size(), 1000u);
    struct Case {
        const char* name;
        std::function<void(std::vector<std::vector<uint8_t>>&)> tamper;
        ChainFault::Cause cause;
        uint64_t seq;
        bool start_refused;
    };
    const std::vector<Case> cases =
        {
            {"body changed", [](auto& e) { e[500][5] ^= 0x01; }, ChainFault::Cause::Link, 500, true},
            {"re-linked without the node key",
             [](auto& e) {
        e[500][5] ^= 0x01;
        relink(e, 500);
             },
             ChainFault::Cause::Signature, 500, true},
            {"entry removed", [](auto& e) { e.erase(e.begin() + 500); }, ChainFault::Cause::Link, 500, true},
            {"cut short", [](auto& e) { e.resize(900); }, ChainFault::Cause::HeadMismatch, 999, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShmDir copy;
        auto tampered = entries;
        c.tamper(tampered);
        write_entries(*f.rt, copy.path, tampered);
        auto r = verify_journal(copy.path, kMe, node_key().entity_id(), kept, f.rt->handle());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().cause, c.cause) << r.error().to_string();
        EXPECT_EQ(r.error().seq, c.seq);
        // The file alone cannot show a cut tail.
        if (!c.start_refused) {
            EXPECT_TRUE(verify_journal(copy.path, kMe, node_key().entity_id(), std::nullopt, f.rt->handle()));
        }

        zereos::ZereOsConfig cfg;
        cfg.clock = f.clock;
        cfg.this_node = kMe;
        cfg.store = StoreConfig{copy.path, node_key()};
        auto started = ZereOsRuntime::start(f.rt->handle(), cfg, nullptr);
        EXPECT_EQ(!started, c.start_refused);
        if (!started) {
            EXPECT_EQ(started.error().kind, "store_corrupt");
        }
        if (started) (void)f.run(ZereOsRuntime::shutdown(std::move(*started)));
    }
    // Another node's key does not verify the chain.
    auto foreign = verify_journal(f.dir.path, kMe, testing::key(0x45).entity_id(), std::nullopt, f.rt->handle());
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().cause, ChainFault::Cause::Signature);
    EXPECT_EQ(foreign.error().seq, 0u);
}

TEST(DeckChain, ARestartRemembersAcceptedCommandsAndCooldowns) {
    StoredFixture f;
    f.start_stored(1);
    auto deck = f.deck(0);
    const uint64_t stamp = wall_ms(*f.clock);  // the stamp the Deck gives its first command
    ASSERT_TRUE(f.run(deck.cordon(5)));
    auto sim = IceProposal::force_cutover(1, 4, *f.clock).simulate(deck);
    const std::vector<OperatorSignature> sigs{*sim->sign_proposal(f.ops[1])};
    ASSERT_TRUE(f.run(sim->commit(sigs)));
    f.tick_until([&] { return f.audit_size() == 2; });
    ASSERT_EQ(f.snap()->admin_audit->size(), 2u);
    const AdminAuditRecord accepted = f.snap()->admin_audit->front();
    ASSERT_EQ(accepted.outcome.kind, AuditOutcome::Kind::Accepted);
    // The signed command as it was queued, to send again after the restart.
    const auto payload = admin_signing_payload(admin::Cordon{5}, stamp);
    const auto sig = f.ops[0].sign(payload);
    const ev::SignedAdminCommand again{admin::Cordon{5},
                                       OperatorSignature{f.ops[0].origin_hash(), {sig.begin(), sig.end()}}, stamp};
    const ChainHead kept = *deck.audit_head();
    ASSERT_TRUE(f.shutdown());

    ASSERT_TRUE(verify_journal(f.dir.path, kMe, node_key().entity_id(), kept, f.rt->handle()));
    f.clock->advance(std::chrono::seconds(10));
    f.start_stored(1);
    auto deck2 = f.deck(2);
    ASSERT_TRUE(f.run(f.os->submit(again)));
    auto sim2 = IceProposal::force_cutover(2, 4, *f.clock).simulate(deck2);
    const std::vector<OperatorSignature> sigs2{*sim2->sign_proposal(f.ops[2])};
    auto cooled = f.run(sim2->commit(sigs2));
    ASSERT_FALSE(cooled);
    EXPECT_EQ(cooled.error().kind, "ice_cooldown_active");
    f.tick_until([&] { return f.audit_size() == 4; });
    const auto& audit = *f.snap()->admin_audit;
    ASSERT_EQ(audit.size(), 4u);
    EXPECT_EQ(audit[2].seq, 3u);  // the sequence continues
    EXPECT_EQ(audit[2].outcome.reject_kind, "replayed");
    EXPECT_EQ(audit[3].outcome.reject_kind, "ice_cooldown_active");
    EXPECT_NE(audit[3].outcome.reject_message.find("target Some(4)"), std::string::npos);
}

}  // namespace qel::deck::chain_tests
