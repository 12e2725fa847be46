// Greedy metrics: the empty runtime's text byte for byte (checked by promtool where it is installed),
// row order, label escaping and the 1024-name limit.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "dataforts/greedy/metrics.hpp"
#include "support/temp_dir.hpp"

namespace qel::dataforts::greedy {
namespace {

const char* const kEmptyText =
    "# HELP dataforts_greedy_cache_hits_total Cumulative greedy-cache hits \u2014 substrate read resolved to a cached "
    "holder.\n"
    "# TYPE dataforts_greedy_cache_hits_total counter\n"
    "# HELP dataforts_greedy_serve_count_total Cumulative reads served from this node's greedy cache.\n"
    "# TYPE dataforts_greedy_serve_count_total counter\n"
    "# HELP dataforts_greedy_evictions_total Cumulative greedy-cache evictions under cluster-cap pressure.\n"
    "# TYPE dataforts_greedy_evictions_total counter\n"
    "# HELP dataforts_greedy_bytes_resident Current bytes resident in the channel's cache.\n"
    "# TYPE dataforts_greedy_bytes_resident gauge\n"
    "# HELP dataforts_greedy_admit_rejected_total Cumulative greedy-cache admission rejections, split by axis.\n"
    "# TYPE dataforts_greedy_admit_rejected_total counter\n"
    "dataforts_greedy_admit_rejected_total{reason=\"scope\"} 0\n"
    "dataforts_greedy_admit_rejected_total{reason=\"intent\"} 0\n"
    "dataforts_greedy_admit_rejected_total{reason=\"colocation\"} 0\n"
    "dataforts_greedy_admit_rejected_total{reason=\"capacity\"} 0\n"
    "dataforts_greedy_admit_rejected_total{reason=\"bandwidth\"} 0\n"
    "# HELP dataforts_greedy_io_budget_used_bytes Bytes consumed from the greedy I/O token bucket since the last "
    "refill.\n"
    "# TYPE dataforts_greedy_io_budget_used_bytes gauge\n"
    "dataforts_greedy_io_budget_used_bytes 0\n"
    "# HELP dataforts_greedy_observer_dropped_total Cumulative events dropped at the observe_event hot path, split by "
    "reason.\n"
    "# TYPE dataforts_greedy_observer_dropped_total counter\n"
    "dataforts_greedy_observer_dropped_total{reason=\"overloaded\"} 0\n"
    "# HELP dataforts_greedy_gravity_heat_unattributed_total Cumulative gravity note_read bumps skipped because "
    "origin_hash was zero (publisher didn't stamp identity).\n"
    "# TYPE dataforts_greedy_gravity_heat_unattributed_total counter\n"
    "dataforts_greedy_gravity_heat_unattributed_total 0\n"
    "# HELP dataforts_greedy_blob_pulls_admitted_total Cumulative G-1 blob-pull verdicts that returned Admit.\n"
    "# TYPE dataforts_greedy_blob_pulls_admitted_total counter\n"
    "dataforts_greedy_blob_pulls_admitted_total 0\n"
    "# HELP dataforts_greedy_blob_pulls_rejected_total Cumulative G-1 blob-pull rejections, split by reason.\n"
    "# TYPE dataforts_greedy_blob_pulls_rejected_total counter\n"
    "dataforts_greedy_blob_pulls_rejected_total{reason=\"no_storage\"} 0\n"
    "dataforts_greedy_blob_pulls_rejected_total{reason=\"greedy_disabled\"} 0\n"
    "dataforts_greedy_blob_pulls_rejected_total{reason=\"proximity_zero\"} 0\n"
    "dataforts_greedy_blob_pulls_rejected_total{reason=\"unhealthy\"} 0\n"
    "dataforts_greedy_blob_pulls_rejected_total{reason=\"scope_mismatch\"} 0\n"
    "# HELP dataforts_greedy_blob_prefetches_total Cumulative BlobAdapter::prefetch invocations from the G-1 admit "
    "path, split by outcome.\n"
    "# TYPE dataforts_greedy_blob_prefetches_total counter\n"
    "dataforts_greedy_blob_prefetches_total{outcome=\"ok\"} 0\n"
    "dataforts_greedy_blob_prefetches_total{outcome=\"err\"} 0\n";

// promtool's verdict on `text` (its exit status and output); none when promtool is not installed.
std::optional<std::pair<int, std::string>> promtool_check(const std::string& text) {
    if (!std::filesystem::exists("/usr/bin/promtool")) return std::nullopt;
    qel::test::TempDir dir{"qel-greedy-metrics"};
    const auto file = dir.path / "metrics.txt";
    std::ofstream(file, std::ios::binary) << text;
    const std::string cmd = "/usr/bin/promtool check metrics < '" + file.string() + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return std::pair<int, std::string>{-1, "popen failed"};
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    return std::pair<int, std::string>{::pclose(p), out};
}

TEST(GreedyMetrics, EmptyRuntimeText) {
    GreedyMetrics m;
    const std::string text = m.prometheus_text();
    EXPECT_EQ(text, kEmptyText);
    size_t samples = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        if (text[at] != '#') {
            ++samples;
            EXPECT_EQ(text.substr(end - 2, 2), " 0");
        }
        at = end + 1;
    }
    EXPECT_EQ(samples, 16u);
    auto checked = promtool_check(text);
    if (!checked) GTEST_SKIP() << "promtool is not installed (Debian package prometheus); the text was not linted";
    EXPECT_EQ(checked->first, 0) << checked->second;
}

TEST(GreedyMetrics, RowsSortedAndEscaped) {
    GreedyMetrics m;
    m.channel("dataforts/greedy/00ff")->evictions.store(2);
    m.channel("dataforts/greedy/000a")->bytes_resident.store(7);
    m.channel("we\\ird\"\nname")->cache_hits.store(1);
    m.admit_rejected(AdmitReason::Bandwidth);
    m.prefetch(PrefetchOutcome::Err);
    const std::string text = m.prometheus_text();
    const auto a = text.find("dataforts_greedy_bytes_resident{channel=\"dataforts/greedy/000a\"} 7\n");
    const auto f = text.find("dataforts_greedy_bytes_resident{channel=\"dataforts/greedy/00ff\"} 0\n");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(f, std::string::npos);
    EXPECT_LT(a, f);
    EXPECT_NE(text.find("dataforts_greedy_evictions_total{channel=\"dataforts/greedy/00ff\"} 2\n"), std::string::npos);
    EXPECT_NE(text.find("dataforts_greedy_cache_hits_total{channel=\"we\\\\ird\\\"\\nname\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("dataforts_greedy_admit_rejected_total{reason=\"bandwidth\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find("dataforts_greedy_blob_prefetches_total{outcome=\"err\"} 1\n"), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
    if (auto checked = promtool_check(text)) {
        EXPECT_EQ(checked->first, 0) << checked->second;
    }
}

TEST(GreedyMetrics, NamesBeyondTheLimitShareOverflow) {
    GreedyMetrics m;
    for (int i = 0; i < 1024; ++i) m.channel(fmt::format("c{:04}", i))->evictions.fetch_add(1);
    auto extra = m.channel("late-one");
    extra->evictions.fetch_add(5);
    EXPECT_EQ(m.channel("late-two"), extra);
    EXPECT_EQ(m.channel("c0000")->evictions.load(), 1u);  // names already held keep their own
    const auto snap = m.snapshot();
    ASSERT_EQ(snap.rows.size(), 1025u);
    const auto it = std::find_if(snap.rows.begin(), snap.rows.end(), [](auto& r) { return r.name == "__overflow__"; });
    ASSERT_NE(it, snap.rows.end());
    EXPECT_EQ(it->evictions, 5u);
}

}  // namespace
}  // namespace qel::dataforts::greedy
