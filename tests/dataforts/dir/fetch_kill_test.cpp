// A directory fetch over an existing destination, in a process of its own (tests/helpers/dir_fetcher),
// killed with SIGKILL at random points: afterwards the destination is always either the old tree or
// the new one, byte for byte.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "base/hex.hpp"
#include "dataforts/dir/staging.hpp"
#include "dataforts/dir/store.hpp"
#include "dataforts/zere_adapter.hpp"
#include "dir_support.hpp"
#include "support/node_process.hpp"
#include "support/temp_dir.hpp"
#include "zere/blob/node_link.hpp"
#include "zere/connect/connect.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/streams/control.hpp"
#include "zere/streams/senders.hpp"
#include "zere/support/blob_resets.hpp"
#include "zere/support/nodes.hpp"

extern char** environ;

namespace qel::dataforts::dir {
namespace fetch_kill_test {

namespace fs = std::filesystem;
using zere::node::ZereNode;
namespace ntest = zere::node::test;
using Clock = std::chrono::steady_clock;

struct FetcherProcess : ::qel::test::NodeProcess {
    explicit FetcherProcess(uint8_t seed) : NodeProcess(QEL_DIR_FETCHER, {std::to_string(seed)}) {}
    ::testing::AssertionResult pair_with(rt::Runtime& runtime, ZereNode& initiator) {
        return NodeProcess::pair_with(runtime, initiator, "fetcher");
    }
};

void make_tree(const fs::path& root, uint8_t seed, int files) {
    fs::create_directories(root / "sub" / "deeper");
    for (int i = 0; i < files; ++i) {
        const fs::path where = i % 3 == 0 ? root : (i % 3 == 1 ? root / "sub" : root / "sub" / "deeper");
        test::write_bytes(
            where / ("f" + std::to_string(i)),
            test::pattern(1000 + (static_cast<size_t>(i) * 97'003) % 600'000, static_cast<uint8_t>(seed + i)));
    }
    fs::create_symlink("sub/f1", root / "link");
}

TEST(DirFetchKill, DestinationIsAlwaysTheOldOrTheNewTree) {
    auto runtime = ntest::make_runtime(4);
    auto a = ntest::make_seeded_node(0x91, runtime->handle());
    ASSERT_TRUE(a);
    ASSERT_TRUE(zere::test::route_resets_to_blob(a));
    auto holder = ZereBlobAdapter::create(redex::Redex::create(), "a");
    holder->attach(*a);
    zere::node::start(*a);

    qel::test::TempDir tmp{"qel-dir-kill"};
    make_tree(tmp.path / "old", 1, 12);
    make_tree(tmp.path / "new", 101, 30);
    const auto old_tree = test::describe_tree(tmp.path / "old");
    const auto new_tree = test::describe_tree(tmp.path / "new");
    ASSERT_NE(old_tree, new_tree);
    auto ref = rt::block_on(*runtime, store_dir(holder, tmp.path / "new"));
    ASSERT_TRUE(ref && *ref);
    const auto ref_bytes = (*ref)->to_bytes();
    const std::string fetch_line = "FETCH " + std::to_string(a->node_id()) + " " +
                                   hex_encode(std::span<const uint8_t>(ref_bytes.data(), ref_bytes.size())) + " ";
    const fs::path area = tmp.path / "area";
    fs::create_directory(area);
    const fs::path dest = area / "dest";

    const auto reset_dest = [&] {
        for (auto it = fs::directory_iterator(area); it != fs::directory_iterator(); ++it)
            (void)remove_staging_dir(it->path());
        fs::copy(tmp.path / "old", dest, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        ASSERT_EQ(test::describe_tree(dest), old_tree);
    };

    // One whole run gives the time a fetch takes.
    std::chrono::microseconds full{0};
    {
        reset_dest();
        FetcherProcess p(0x92);
        ASSERT_TRUE(p.ok());
        ASSERT_TRUE(p.pair_with(*runtime, *a));
        ASSERT_TRUE(p.start());
        ASSERT_TRUE(p.send(fetch_line + dest.string()));
        ASSERT_EQ(p.read_line(), "FETCHING");
        const auto t0 = Clock::now();
        auto done = p.read_line();
        full = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
        ASSERT_TRUE(done && done->starts_with("DONE 30 ")) << done.value_or("(nothing)");
        EXPECT_EQ(test::describe_tree(dest), new_tree);
    }

    std::mt19937_64 rng(20261219);
    int saw_old = 0, saw_new = 0;
    for (int round = 0; round < 20; ++round) {
        reset_dest();
        FetcherProcess p(static_cast<uint8_t>(0xA0 + round));
        ASSERT_TRUE(p.ok());
        ASSERT_TRUE(p.pair_with(*runtime, *a));
        ASSERT_TRUE(p.start());
        ASSERT_TRUE(p.send(fetch_line + dest.string()));
        ASSERT_EQ(p.read_line(), "FETCHING");
        // Somewhere from the start to a little past the usual end.
        const auto delay =
            std::chrono::microseconds(static_cast<int64_t>(rng() % static_cast<uint64_t>(full.count() * 12 / 10 + 1)));
        std::this_thread::sleep_for(delay);  // the kill point
        p.kill();
        const auto now = test::describe_tree(dest);
        if (now == old_tree) {
            ++saw_old;
        } else {
            EXPECT_EQ(now, new_tree) << "round " << round << ": neither the old tree nor the new one";
            ++saw_new;
        }
    }
    EXPECT_EQ(saw_old + saw_new, 20);
    RecordProperty("rounds_old", saw_old);
    RecordProperty("rounds_new", saw_new);
    (void)rt::block_on(runtime->handle(), zere::node::shutdown(*a));
}

}  // namespace fetch_kill_test
}  // namespace qel::dataforts::dir
