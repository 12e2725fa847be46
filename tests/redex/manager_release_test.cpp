// Redex::open_existing (opens only what exists, in memory or on disk) and Redex::release (drops a
// file nobody else holds; a later open recovers it from disk).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "redex/manager.hpp"
#include "support/temp_dir.hpp"

namespace qel::redex {
namespace {

zere::channel::ChannelName channel(std::string_view text) { return *zere::channel::ChannelName::make(text); }

RedexFileConfig on_disk() {
    RedexFileConfig c;
    c.persistent = true;
    return c;
}

std::span<const uint8_t> text_bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(ManagerRelease, OpenExistingCreatesNothing) {
    qel::test::TempDir dir("qel-redex-existing");
    auto disk = Redex::with_persistent_dir(dir.path);
    auto mem = Redex::create();
    for (auto* m : {&disk, &mem}) {
        auto none = (*m)->open_existing(channel("probe/absent"), on_disk());
        ASSERT_TRUE(none);
        EXPECT_EQ(*none, nullptr);
        EXPECT_EQ((*m)->open_file_count(), 0u);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));

    // Open in the manager: the same object; on disk only: recovered with its records.
    auto made = disk->open_file(channel("probe/present"), on_disk());
    ASSERT_TRUE(made);
    ASSERT_TRUE((*made)->append(text_bytes("kept")));
    ASSERT_TRUE((*made)->sync());
    auto same = disk->open_existing(channel("probe/present"), on_disk());
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, *made);
    made->reset();
    same->reset();
    EXPECT_TRUE(disk->release(channel("probe/present")));
    EXPECT_EQ(disk->open_file_count(), 0u);
    auto again = disk->open_existing(channel("probe/present"), on_disk());
    ASSERT_TRUE(again && *again);
    ASSERT_EQ((*again)->next_seq(), 1u);
    auto events = (*again)->read_range(0, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::string(events[0].payload.begin(), events[0].payload.end()), "kept");

    // A name that is neither open nor a channel directory (a plain file in its place) is not opened.
    std::filesystem::create_directories(dir.path / "probe");
    { std::ofstream(dir.path / "probe" / "file") << "x"; }
    auto not_dir = disk->open_existing(channel("probe/file"), on_disk());
    ASSERT_TRUE(not_dir);
    EXPECT_EQ(*not_dir, nullptr);
}

TEST(ManagerRelease, ReleaseOnlyWhenUnheld) {
    qel::test::TempDir dir("qel-redex-release");
    auto disk = Redex::with_persistent_dir(dir.path);
    EXPECT_FALSE(disk->release(channel("r/none")));
    auto held = disk->open_file(channel("r/held"), on_disk());
    ASSERT_TRUE(held);
    // Someone still holds it: it stays, open and writable.
    EXPECT_FALSE(disk->release(channel("r/held")));
    EXPECT_EQ(disk->open_file_count(), 1u);
    ASSERT_TRUE((*held)->append(text_bytes("a")));
    held->reset();
    EXPECT_TRUE(disk->release(channel("r/held")));
    // Released files are closed: another manager may take the channel at once.
    auto other = Redex::with_persistent_dir(dir.path);
    auto reopened = other->open_file(channel("r/held"), on_disk());
    ASSERT_TRUE(reopened) << reopened.error().to_string();
    EXPECT_EQ((*reopened)->next_seq(), 1u);
}

}  // namespace
}  // namespace qel::redex
