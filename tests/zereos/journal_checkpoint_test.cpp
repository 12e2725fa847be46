// The journal's checkpoint: a runtime writes it every N entries and at shutdown, a start from it
// rebuilds the same state as a replay of the whole journal, and a start refuses a journal damaged
// before or after the checkpoint, an entry altered anywhere (a covered one by the checkpoint's covered
// digest), and an altered checkpoint.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "journal_fixture.hpp"
#include "support.hpp"
#include "support/temp_dir.hpp"
#include "zere/support/seeds.hpp"
#include "zereos/audit_chain.hpp"
#include "zereos/checkpoint.hpp"
#include "zereos/runtime.hpp"

namespace qel::zereos::checkpoint_tests {

using namespace journal_fixture;

constexpr uint64_t kNode = 0x7171;

using zere::node::test::seeded_keypair;

Result<std::unique_ptr<ZereOsRuntime>, ZereOsError> start_at(rt::Runtime& rt, const std::filesystem::path& dir,
                                                             uint64_t every = 10'000) {
    ZereOsConfig cfg;
    cfg.this_node = kNode;
    cfg.tick_interval_ms = 20;
    cfg.store = StoreConfig{dir, seeded_keypair(0x71), every};
    return ZereOsRuntime::start(rt.handle(), cfg, std::make_shared<LoggingDispatcher>());
}

struct Seen {
    std::map<uint64_t, std::optional<uint32_t>> desired;
    std::vector<std::pair<uint64_t, size_t>> audit;  // (seq, event kind)
    MaintenanceKind local = MaintenanceKind::Active;
    uint64_t entries = 0;
    friend bool operator==(const Seen&, const Seen&) = default;
};

Seen seen_after_start(rt::Runtime& rt, const std::filesystem::path& dir) {
    auto os = start_at(rt, dir);
    EXPECT_TRUE(os) << (os ? "" : os.error().message);
    if (!os) return {};
    auto& r = **os;
    EXPECT_TRUE(testing::eventually([&] { return r.snapshot_changes().borrow() > 0; }));
    const auto s = r.latest_snapshot();
    Seen out;
    for (const auto& [chain, v] : s->replicas) out.desired[chain] = v.desired_count;
    if (s->admin_audit)
        for (const auto& a : *s->admin_audit) out.audit.emplace_back(a.seq, a.event.index());
    out.local = s->local_maintenance.kind;
    out.entries = r.journal_entries();
    (void)rt::block_on(rt, ZereOsRuntime::shutdown(std::move(*os)));
    return out;
}

std::optional<JournalCheckpoint> stored_checkpoint(const std::filesystem::path& dir) {
    auto cp = read_checkpoint(dir, kNode, seeded_keypair(0x71).entity_id());
    if (!cp || !*cp) return std::nullopt;
    return **cp;
}

TEST(ZereOsJournalCheckpoint, ItIsWrittenEveryNEntriesAndAtShutdownAndRebuildsWhatTheWholeJournalDoes) {
    auto rt = testing::test_runtime(2);
    test::TempDir dir("zereos-ckpt");
    std::optional<JournalCheckpoint> mid;
    {
        auto os = start_at(*rt, dir.path, 4);
        ASSERT_TRUE(os) << os.error().message;
        auto& r = **os;
        for (uint32_t n = 0; n < 9; ++n) ASSERT_TRUE(rt::block_on(*rt, r.set_desired_count(n % 3, n)).has_value());
        // A periodic checkpoint is there before any shutdown (every 4 entries).
        ASSERT_TRUE(testing::eventually([&] { return r.journal()->checkpointed() >= 8; }));
        mid = stored_checkpoint(dir.path);
        ASSERT_TRUE(mid);
        EXPECT_EQ(mid->count, 8u);
        EXPECT_EQ(mid->desired.counts.at(1), 7u);
        ASSERT_TRUE(rt::block_on(*rt, r.set_daemon(DaemonKey{"d", 7}, 0, kNode)).has_value());
        ASSERT_TRUE(rt::block_on(*rt, r.submit_applied(ev::AdminCommand{admin::Uncordon{kNode + 1}})).has_value());
        ASSERT_TRUE(
            rt::block_on(*rt, r.submit_applied(ev::AdminCommand{admin::EnterMaintenance{kNode, {}}})).has_value());
        ASSERT_TRUE(rt::block_on(*rt, ZereOsRuntime::shutdown(std::move(*os))).has_value());
    }
    // The shutdown checkpoint covers every entry.
    auto last = stored_checkpoint(dir.path);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->count, 12u);
    EXPECT_EQ(last->audit_ring.size(), 2u);
    EXPECT_EQ(last->local_maintenance.kind, MaintenanceKind::EnteringMaintenance);

    const Seen from_checkpoint = seen_after_start(*rt, dir.path);
    EXPECT_EQ(from_checkpoint.entries, 12u);
    EXPECT_EQ(from_checkpoint.desired.at(2), std::optional<uint32_t>(8));
    EXPECT_EQ(from_checkpoint.audit.size(), 2u);
    EXPECT_EQ(from_checkpoint.local, MaintenanceKind::EnteringMaintenance);
    std::filesystem::remove(checkpoint_path(dir.path, kNode));
    const Seen whole = seen_after_start(*rt, dir.path);
    EXPECT_EQ(from_checkpoint, whole);

    // From an older checkpoint (the entries after it replayed) the state is the same again.
    ASSERT_TRUE(write_checkpoint(dir.path, kNode, *mid, seeded_keypair(0x71)).has_value());
    EXPECT_EQ(seen_after_start(*rt, dir.path), whole);
}

struct TamperCase {
    const char* name;
    JournalPlan plan;
    std::function<void(const std::filesystem::path&)> after;  // alters the written files
    const char* expect;                                       // in the refusal; nullptr: the start succeeds
};

void rewrite_checkpoint(const std::filesystem::path& dir, const std::function<void(JournalCheckpoint&)>& change,
                        const zere::EntityKeypair& signer) {
    auto cp = stored_checkpoint(dir);
    ASSERT_TRUE(cp);
    change(*cp);
    ASSERT_TRUE(write_checkpoint(dir, kNode, *cp, signer).has_value());
}

TEST(ZereOsJournalCheckpoint, AnEntryAlteredBeforeOrAfterTheCheckpointOrAnAlteredCheckpointRefusesTheStart) {
    constexpr uint64_t kEntries = 10'000, kAt = 6'000;
    auto plan = [](std::optional<uint64_t> body, std::optional<uint64_t> sig) {
        return JournalPlan{kEntries, kAt, body, sig};
    };
    const std::vector<TamperCase> cases =
        {
            {"intact", plan({}, {}), nullptr, nullptr},
            // A covered entry rewritten with a fresh checksum: the covered digest the checkpoint
            // signs no longer holds, whichever covered entry it was.
            {"first body", plan(0, {}), nullptr, "whose bytes differ from what the checkpoint signed"},
            {"body before", plan(100, {}), nullptr, "whose bytes differ from what the checkpoint signed"},
            {"body before the anchor", plan(kAt - 2, {}), nullptr,
             "whose bytes differ from what the checkpoint signed"},
            // The walk's chain check refuses it too, at once; the digest's refusal is the one told
            // (it used to depend on which thread came first).
            {"last covered body", plan(kAt - 1, {}), nullptr, "whose bytes differ from what the checkpoint signed"},
            {"body after", plan(kAt + 50, {}), nullptr, "journal entry 6050 breaks the chain"},
            {"signature after", plan({}, kAt), nullptr, "journal entry 6000 has a bad signature"},
            {"checkpoint byte", plan({}, {}),
             [](const std::filesystem::path& d) {
        const auto p = checkpoint_path(d, kNode);
        // Flipped, not overwritten: the checkpoint holds wall-clock times, so any fixed value can be the
        // byte already there.
        std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(12);
        const char was = static_cast<char>(f.get());
        f.seekp(12);
        f.put(static_cast<char>(was ^ 0x5a));
             },
             "checkpoint fails its signature"},
            {"checkpoint signed by another key", plan({}, {}),
             [](const std::filesystem::path& d) {
        rewrite_checkpoint(
            d, [](JournalCheckpoint&) {}, seeded_keypair(0x72));
             },
             "checkpoint fails its signature"},
                                  {"checkpoint head of another chain", plan({}, {}),
                                   [](const std::filesystem::path& d) {
        rewrite_checkpoint(
            d, [](JournalCheckpoint& c) { c.head[0] ^= 1; }, seeded_keypair(0x71));
                                   },
                                   "journal entry 5999 does not lead to the checkpoint's head"},
        // An older writer's checkpoint has no covered digest: it is not used, and the whole walk finds
        // the rewritten entry.
        {"checkpoint without a covered digest", plan(100, {}),
         [](const std::filesystem::path& d) {
        rewrite_checkpoint(
            d, [](JournalCheckpoint& c) { c.covered_digest.reset(); }, seeded_keypair(0x71));
         },
         "journal entry 100 breaks the chain"},
        {"checkpoint past the journal's end", plan({}, {}),
         [](const std::filesystem::path& d) {
        rewrite_checkpoint(
            d, [](JournalCheckpoint& c) { c.count = kEntries + 1; }, seeded_keypair(0x71));
         },
         "checkpoint covers 10001 entries"},
        };
    auto rt = testing::test_runtime(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir("zereos-ckpt-tamper");
        write_journal(dir.path, kNode, seeded_keypair(0x71), c.plan, rt->handle());
        if (c.after) c.after(dir.path);
        auto os = start_at(*rt, dir.path);
        if (!c.expect) {
            ASSERT_TRUE(os) << os.error().message;
            EXPECT_EQ((*os)->journal_entries(), kEntries);
            ASSERT_TRUE(testing::eventually([&] { return (*os)->snapshot_changes().borrow() > 0; }));
            const auto s = (*os)->latest_snapshot();
            for (const auto& [chain, n] : counts_after(kEntries))
                EXPECT_EQ(s->replicas.at(chain).desired_count, std::optional<uint32_t>(n));
            (void)rt::block_on(*rt, ZereOsRuntime::shutdown(std::move(*os)));
            continue;
        }
        ASSERT_FALSE(os);
        EXPECT_EQ(os.error().kind, "store_corrupt");
        EXPECT_NE(os.error().message.find(c.expect), std::string::npos) << os.error().message;
    }
}

// Flips one byte of entry `seq` where it lies in the journal's RedEX data file (found by its
// signature, which no other entry shares), so that its checksum fails.
void damage_entry_bytes(rt::Runtime& rt, const std::filesystem::path& dir, uint64_t seq) {
    std::vector<uint8_t> sig;
    {
        redex::RedexFileConfig fc;
        fc.persistent = true;
        auto f = redex::RedexFile::open_persistent(dir, Journal::file_name(kNode), fc,
                                                   redex::FileContext{rt.handle(), rt::system_node_clock()});
        ASSERT_TRUE(f);
        const auto e = (*f)->read_range(seq, seq + 1);
        ASSERT_EQ(e.size(), 1u);
        std::span<const uint8_t> p = e.front().payload;
        sig.assign(p.end() - 64, p.end());
        (void)(*f)->close();
    }
    std::filesystem::path dat;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.path().filename() == "dat") dat = e.path();
    ASSERT_FALSE(dat.empty());
    std::fstream f(dat, std::ios::in | std::ios::out | std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto at = std::search(bytes.begin(), bytes.end(), sig.begin(), sig.end(),
                                [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
    ASSERT_NE(at, bytes.end());
    // Ten bytes before the signature: inside the entry's body or link, never its neighbour's.
    const auto pos = static_cast<std::streamoff>(at - bytes.begin()) - 10;
    f.clear();
    f.seekp(pos);
    f.put(static_cast<char>(bytes[static_cast<size_t>(pos)] ^ 0x20));
}

TEST(ZereOsJournalCheckpoint, ADamagedEntryBeforeOrAfterTheCheckpointStillRefusesTheStart) {
    constexpr uint64_t kEntries = 10'000, kAt = 6'000;
    auto rt = testing::test_runtime(2);
    // Bytes damaged on disk, found by the RedEX open's checksums: anywhere among the covered entries
    // (the first, one deep inside, the one the chain is taken up from, the last covered), and after.
    for (const uint64_t seq : {uint64_t{0}, uint64_t{100}, kAt - 2, kAt - 1, kAt, kAt + 50, kEntries - 1}) {
        SCOPED_TRACE(seq);
        test::TempDir dir("zereos-ckpt-damage");
        write_journal(dir.path, kNode, seeded_keypair(0x71), JournalPlan{kEntries, kAt, {}, {}}, rt->handle());
        damage_entry_bytes(*rt, dir.path, seq);
        auto os = start_at(*rt, dir.path);
        ASSERT_FALSE(os);
        EXPECT_EQ(os.error().kind, "store_corrupt");
        EXPECT_NE(os.error().message.find(fmt::format("journal entry {} fails its checksum", seq)), std::string::npos)
            << os.error().message;
    }
    // A covered entry rewritten with a fresh checksum refuses the start too, and the whole-chain walk of
    // verify_journal names the entry.
    test::TempDir dir("zereos-ckpt-rewritten");
    write_journal(dir.path, kNode, seeded_keypair(0x71), JournalPlan{kEntries, kAt, 100, {}}, rt->handle());
    auto os = start_at(*rt, dir.path);
    ASSERT_FALSE(os);
    EXPECT_EQ(os.error().kind, "store_corrupt");
    EXPECT_NE(os.error().message.find("journal entry 5999 ends entries 0..5999 whose bytes differ"), std::string::npos)
        << os.error().message;
    auto walked = verify_journal(dir.path, kNode, seeded_keypair(0x71).entity_id(), std::nullopt, rt->handle());
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().cause, ChainFault::Cause::Link);
    EXPECT_EQ(walked.error().seq, 100u);
}

TEST(ZereOsJournalCheckpoint, AHundredThousandEntriesStartFromTheCheckpointAndVerifyIncrementally) {
    constexpr uint64_t kEntries = 100'000, kAt = 95'000;
    auto rt = testing::test_runtime(2);
    test::TempDir dir("zereos-ckpt-100k");
    const auto head =
        write_journal(dir.path, kNode, seeded_keypair(0x71), JournalPlan{kEntries, kAt, {}, {}}, rt->handle());
    const auto at = stored_checkpoint(dir.path);
    ASSERT_TRUE(at);
    auto os = start_at(*rt, dir.path);
    ASSERT_TRUE(os) << os.error().message;
    EXPECT_EQ((*os)->journal_entries(), kEntries);
    EXPECT_EQ((*os)->journal()->checkpointed(), kAt);
    ASSERT_TRUE(testing::eventually([&] { return (*os)->snapshot_changes().borrow() > 0; }));
    for (const auto& [chain, n] : counts_after(kEntries))
        EXPECT_EQ((*os)->latest_snapshot()->replicas.at(chain).desired_count, std::optional<uint32_t>(n));
    ASSERT_TRUE(rt::block_on(*rt, ZereOsRuntime::shutdown(std::move(*os))).has_value());
    EXPECT_EQ(stored_checkpoint(dir.path)->count, kEntries);

    // verify_journal from a head the caller verified before walks only the entries after it and ends
    // on the whole journal's head; a head that is not the journal's is refused at the next entry.
    const auto key = seeded_keypair(0x71).entity_id();
    auto full = verify_journal(dir.path, kNode, key, std::nullopt, rt->handle());
    ASSERT_TRUE(full) << full.error().to_string();
    EXPECT_EQ(full->link, head);
    auto rest =
        verify_journal_from(dir.path, kNode, key, ChainHead{kAt, kAt - 1, at->head}, std::nullopt, rt->handle());
    ASSERT_TRUE(rest) << rest.error().to_string();
    EXPECT_EQ(*rest, *full);
    auto wrong = at->head;
    wrong[3] ^= 1;
    auto refused =
        verify_journal_from(dir.path, kNode, key, ChainHead{kAt, kAt - 1, wrong}, std::nullopt, rt->handle());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().cause, ChainFault::Cause::Link);
    EXPECT_EQ(refused.error().seq, kAt);
}

}  // namespace qel::zereos::checkpoint_tests
