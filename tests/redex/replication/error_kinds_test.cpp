// The kinds of the failures that callers branch on, with their texts as users read them: an append
// refused at a member that does not lead (a client retries it at the leader) against the refusals that
// no retry elsewhere mends, and the kinds of replication's own failures.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "redex/file.hpp"
#include "redex/replication/coordinator.hpp"
#include "redex/replication/entry_epochs.hpp"
#include "runtime/runtime.hpp"
#include "support/temp_dir.hpp"

namespace qel::redex::replication {
namespace {

// An append at a fenced file, with the leader wait `wait` (none: fails at once).
Result<uint64_t, RedexError> fenced_append(std::shared_ptr<const RedexFile::LeaderWait> wait,
                                           RedexFile::Interrupted interrupted = {}) {
    auto file = RedexFile::create_in_memory("app/log", RedexFileConfig{}, {});
    file->set_writer_fence(true);
    if (wait) file->set_leader_wait(std::move(wait));
    const uint8_t payload[] = {1, 2, 3};
    return file->append(payload, interrupted);
}

TEST(ReplicationErrorKinds, OnlyANotLeaderRefusalReadsAsNotLeader) {
    auto elsewhere = std::make_shared<RedexFile::LeaderWait>();
    elsewhere->wait_ms = 5000;
    elsewhere->leads_elsewhere = [] { return true; };
    auto outsider = std::make_shared<RedexFile::LeaderWait>();
    outsider->refused = [] { return std::string("this node is not among the members"); };
    auto nobody = std::make_shared<RedexFile::LeaderWait>();
    nobody->wait_ms = 20;
    nobody->missing = [] { return std::string("no heartbeat from member 0x2"); };
    auto waiting = std::make_shared<RedexFile::LeaderWait>();
    waiting->wait_ms = 5000;

    struct Row {
        const char* name;
        std::function<Result<uint64_t, RedexError>()> append;
        RedexError::Kind kind;
        std::string text;
    } rows[] = {
        {"fenced, no wait", [] { return fenced_append(nullptr); }, RedexError::Kind::NotLeader,
         "channel error: replication: not leader of 'app/log'"},
        {"another member leads", [&] { return fenced_append(elsewhere); }, RedexError::Kind::NotLeader,
         "channel error: replication: not leader of 'app/log'"},
        {"outside reader", [&] { return fenced_append(outsider); }, RedexError::Kind::Channel,
         "channel error: replication: this node is not among the members"},
        {"no leader in time", [&] { return fenced_append(nobody); }, RedexError::Kind::Channel,
         "channel error: replication: no leader of 'app/log' elected within 20 ms: no heartbeat from member 0x2"},
        {"wait interrupted", [&] { return fenced_append(waiting, [] { return true; }); }, RedexError::Kind::Channel,
         "channel error: replication: the wait for a leader of 'app/log' was interrupted"},
    };
    for (const auto& row : rows) {
        auto got = row.append();
        ASSERT_FALSE(got) << row.name;
        EXPECT_EQ(got.error().kind, row.kind) << row.name;
        EXPECT_EQ(got.error().to_string(), row.text) << row.name;
    }
}

// A chain announcer the mesh refuses.
class RefusingAnnouncer final : public ChainAnnouncer {
public:
    rt::Task<Result<void, ReplicationError>> announce_chain(uint64_t, uint64_t) override {
        co_return std::unexpected(ReplicationError::announce("announce refused"));
    }
    rt::Task<Result<void, ReplicationError>> withdraw_chain(uint64_t) override {
        co_return std::unexpected(ReplicationError::announce("withdraw refused"));
    }
};

TEST(ReplicationErrorKinds, ReplicationsOwnFailures) {
    qel::test::TempDir dir("qel-error-kinds");
    auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1});
    auto metrics = std::make_shared<ReplicationMetrics>();
    ReplicationCoordinator coord{1, UnderCapacityPolicy::Withdraw, std::make_shared<RefusingAnnouncer>(), metrics,
                                 [] { return uint64_t{0}; }};

    using Failure = std::optional<ReplicationError>;
    auto older_label = []() -> Failure {
        EntryEpochs e;
        (void)e.mark(0, 3);
        auto r = e.mark(5, 2);
        return r ? Failure() : Failure(r.error());
    };
    auto unreadable_labels = [&]() -> Failure {
        // A directory where the file should be: it exists, and reading it fails.
        std::filesystem::create_directory(dir.path / "labels");
        auto r = EntryEpochs::open(dir.path / "labels", 0);
        return r ? Failure() : Failure(r.error());
    };
    auto refused_chain = [&]() -> Failure {
        auto r = *rt::block_on(*runtime, coord.transition(ReplicationRole::Replica, TransitionCause::Join));
        auto* e = std::get_if<ReplicationError>(&r);
        return e ? Failure(*e) : Failure();
    };
    struct Row {
        const char* name;
        std::function<Failure()> fail;
        ReplicationError::Kind kind;
        std::string text;  // empty: any (the system's own words)
    } rows[] = {
        {"an older epoch label", older_label, ReplicationError::Kind::EpochOrder,
         "entry epochs: seq 5 of epoch 2 after entries of epoch 3"},
        {"an unreadable label file", unreadable_labels, ReplicationError::Kind::StateFile, ""},
        {"the mesh refuses the chain", refused_chain, ReplicationError::Kind::Announce, "announce refused"},
    };
    for (const auto& row : rows) {
        auto got = row.fail();
        ASSERT_TRUE(got) << row.name;
        EXPECT_EQ(got->kind, row.kind) << row.name << ": " << got->to_string();
        if (!row.text.empty()) {
            EXPECT_EQ(got->to_string(), row.text) << row.name;
        }
    }
    // The role change stays although the mesh refused it.
    EXPECT_EQ(coord.role(), ReplicationRole::Replica);
}

}  // namespace
}  // namespace qel::redex::replication
