#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "redex/metrics_text.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qel::redex {
namespace {

MetricsRow row(std::string channel, uint64_t leader, uint64_t replica, uint64_t base) {
    MetricsRow r;
    r.channel = std::move(channel);
    r.leader_lag_us = leader;
    r.replica_lag_us = replica;
    for (uint64_t i = 0; i < std::size(r.counters); ++i) r.counters[i] = base + i;
    return r;
}

// The exposition checks CI relies on when promtool is absent: every sample's metric has its TYPE line
// before its first sample, no series (name plus label set) appears twice, every value is a number,
// and HELP/TYPE appear once per metric.
std::vector<std::string> exposition_problems(const std::string& text) {
    std::vector<std::string> problems;
    std::set<std::string> typed, helped, series;
    std::istringstream in(text);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) {
        ++n;
        if (line.empty()) {
            problems.push_back("empty line " + std::to_string(n));
            continue;
        }
        if (line.rfind("# HELP ", 0) == 0 || line.rfind("# TYPE ", 0) == 0) {
            const bool help = line[2] == 'H';
            const std::string rest = line.substr(7);
            const std::string name = rest.substr(0, rest.find(' '));
            auto& seen = help ? helped : typed;
            if (!seen.insert(name).second) problems.push_back("repeated " + line.substr(0, 6) + " for " + name);
            if (!help) {
                const std::string kind = rest.substr(rest.find(' ') + 1);
                if (kind != "gauge" && kind != "counter") problems.push_back("bad type " + kind);
            }
            continue;
        }
        if (line[0] == '#') continue;
        const size_t brace = line.find('{');
        const size_t space = line.rfind(' ');
        if (space == std::string::npos) {
            problems.push_back("no value on line " + std::to_string(n));
            continue;
        }
        const std::string name = line.substr(0, std::min(brace, space));
        if (!typed.contains(name)) problems.push_back("sample before TYPE: " + name);
        if (!series.insert(line.substr(0, space)).second) problems.push_back("series twice: " + line.substr(0, space));
        const std::string value = line.substr(space + 1);
        char* end = nullptr;
        (void)std::strtod(value.c_str(), &end);
        if (value.empty() || end != value.c_str() + value.size()) problems.push_back("not a number: " + value);
        if (brace != std::string::npos) {
            // Label values: quoted, with only \\, \" and \n escapes.
            const std::string labels = line.substr(brace, space - brace);
            if (labels.back() != '}') problems.push_back("labels not closed: " + labels);
            for (size_t i = 0; i < labels.size(); ++i)
                if (labels[i] == '\\') {
                    const char e = i + 1 < labels.size() ? labels[i + 1] : '\0';
                    if (e != '\\' && e != '"' && e != 'n') problems.push_back("bad escape in " + labels);
                    ++i;
                }
        }
    }
    return problems;
}

TEST(ReplicationMetricsText, ByteExactForTwoRuntimesSortedByChannel) {
    std::vector<MetricsRow> rows{row("b", 1'500'000, kLagAbsent, 10), row("a", kLagAbsent, 2'000'000, 20)};
    const std::string expected =
        "# HELP dataforts_replication_lag_seconds Replica's tail_seq lag behind leader, per role.\n"
        "# TYPE dataforts_replication_lag_seconds gauge\n"
        "dataforts_replication_lag_seconds{channel=\"a\",role=\"replica\"} 2\n"
        "dataforts_replication_lag_seconds{channel=\"b\",role=\"leader\"} 1.5\n"
        "# HELP dataforts_replication_sync_bytes_total Cumulative bytes shipped via SYNC_RESPONSE.\n"
        "# TYPE dataforts_replication_sync_bytes_total counter\n"
        "dataforts_replication_sync_bytes_total{channel=\"a\"} 20\n"
        "dataforts_replication_sync_bytes_total{channel=\"b\"} 10\n"
        "# HELP dataforts_leader_changes_total Number of leader elections completed.\n"
        "# TYPE dataforts_leader_changes_total counter\n"
        "dataforts_leader_changes_total{channel=\"a\"} 21\n"
        "dataforts_leader_changes_total{channel=\"b\"} 11\n"
        "# HELP dataforts_replication_under_capacity_total Times the channel hit UnderCapacity policy.\n"
        "# TYPE dataforts_replication_under_capacity_total counter\n"
        "dataforts_replication_under_capacity_total{channel=\"a\"} 22\n"
        "dataforts_replication_under_capacity_total{channel=\"b\"} 12\n"
        "# HELP dataforts_replication_skip_ahead_total Times a replica skipped instead of replaying a large gap.\n"
        "# TYPE dataforts_replication_skip_ahead_total counter\n"
        "dataforts_replication_skip_ahead_total{channel=\"a\"} 23\n"
        "dataforts_replication_skip_ahead_total{channel=\"b\"} 13\n"
        "# HELP dataforts_replication_election_thrash_total Elections triggered within 30 s of the previous one "
        "(saturation indicator).\n"
        "# TYPE dataforts_replication_election_thrash_total counter\n"
        "dataforts_replication_election_thrash_total{channel=\"a\"} 24\n"
        "dataforts_replication_election_thrash_total{channel=\"b\"} 14\n"
        "# HELP dataforts_replication_witness_withdrawals_total Times a peer replica issued a witness "
        "Zere::withdraw_chain for a deposed leader's tag.\n"
        "# TYPE dataforts_replication_witness_withdrawals_total counter\n"
        "dataforts_replication_witness_withdrawals_total{channel=\"a\"} 25\n"
        "dataforts_replication_witness_withdrawals_total{channel=\"b\"} 15\n"
        "# HELP dataforts_replication_announce_divergence_total Times a coordinator transitioned to Idle but its "
        "mesh-side withdraw_chain call failed; non-zero values mean the mesh may still advertise this node as a "
        "chain holder.\n"
        "# TYPE dataforts_replication_announce_divergence_total counter\n"
        "dataforts_replication_announce_divergence_total{channel=\"a\"} 26\n"
        "dataforts_replication_announce_divergence_total{channel=\"b\"} 16\n"
        "# HELP dataforts_replication_diverged_total Times a member's log disagreed with its leader's; its tail "
        "went to the quarantine folder.\n"
        "# TYPE dataforts_replication_diverged_total counter\n"
        "dataforts_replication_diverged_total{channel=\"a\"} 27\n"
        "dataforts_replication_diverged_total{channel=\"b\"} 17\n"
        "# HELP dataforts_replication_unservable_total Sync requests this leader answered that it cannot serve an "
        "entry it holds (checksum failure, missing).\n"
        "# TYPE dataforts_replication_unservable_total counter\n"
        "dataforts_replication_unservable_total{channel=\"a\"} 28\n"
        "dataforts_replication_unservable_total{channel=\"b\"} 18\n"
        "# HELP dataforts_replication_member_fetch_total Sync responses this replica applied from another member "
        "because its leader could not serve them.\n"
        "# TYPE dataforts_replication_member_fetch_total counter\n"
        "dataforts_replication_member_fetch_total{channel=\"a\"} 29\n"
        "dataforts_replication_member_fetch_total{channel=\"b\"} 19\n"
        "# HELP dataforts_replication_repaired_total Damaged entries this member wrote back from the copy of a "
        "member that holds them verified.\n"
        "# TYPE dataforts_replication_repaired_total counter\n"
        "dataforts_replication_repaired_total{channel=\"a\"} 30\n"
        "dataforts_replication_repaired_total{channel=\"b\"} 20\n"
        "# HELP dataforts_replication_outside_stopped_total Times this node, reading the channel outside its "
        "members, found its copy differing from their log and stopped reading it.\n"
        "# TYPE dataforts_replication_outside_stopped_total counter\n"
        "dataforts_replication_outside_stopped_total{channel=\"a\"} 31\n"
        "dataforts_replication_outside_stopped_total{channel=\"b\"} 21\n";
    const std::string text = render_replication_metrics(rows);
    EXPECT_EQ(text, expected);
    EXPECT_TRUE(exposition_problems(text).empty()) << ::testing::PrintToString(exposition_problems(text));
}

TEST(ReplicationMetricsText, LagFormattingEscapingAndOrder) {
    struct LagCase {
        uint64_t us;
        const char* text;
    };
    for (const auto& c : {LagCase{0, "0"}, LagCase{1, "0.000001"}, LagCase{1'500'000, "1.5"}, LagCase{2'000'000, "2"},
                          LagCase{123'456'789, "123.456789"}, LagCase{10'000, "0.01"},
                          // The largest measured lag, divided as an f64.
                          LagCase{18446744073709551614ull, "18446744073709.550781"}})
        EXPECT_EQ(format_lag_seconds(c.us), c.text) << c.us;

    EXPECT_EQ(escape_label_value("a\\b\"c\nd\re/f"), "a\\\\b\\\"c\\nd\\re/f");

    // A prefix sorts first; a row without lags still has its twelve counter lines.
    const std::string text =
        render_replication_metrics({row("ab", kLagAbsent, kLagAbsent, 0), row("a", kLagAbsent, kLagAbsent, 0),
                                    row("q\"x", kLagAbsent, kLagAbsent, 0)});
    EXPECT_EQ(text.find("role="), std::string::npos);
    EXPECT_LT(text.find("{channel=\"a\"}"), text.find("{channel=\"ab\"}"));
    EXPECT_NE(text.find("dataforts_replication_sync_bytes_total{channel=\"q\\\"x\"} 0\n"), std::string::npos);
    size_t counter_lines = 0;
    for (size_t p = text.find("{channel="); p != std::string::npos; p = text.find("{channel=", p + 1)) ++counter_lines;
    EXPECT_EQ(counter_lines, 36u);
    EXPECT_TRUE(exposition_problems(text).empty()) << ::testing::PrintToString(exposition_problems(text));

    // No rows: only the headers.
    const std::string empty = render_replication_metrics({});
    EXPECT_EQ(std::count(empty.begin(), empty.end(), '\n'), 26);
    EXPECT_TRUE(exposition_problems(empty).empty());
}

TEST(ReplicationMetricsText, ParserCatchesBrokenExposition) {
    // The checker itself must refuse what a real scraper refuses.
    EXPECT_FALSE(exposition_problems("x{channel=\"a\"} 1\n").empty());  // sample before TYPE
    EXPECT_FALSE(exposition_problems("# TYPE x counter\nx{channel=\"a\"} 1\nx{channel=\"a\"} 2\n").empty());
    EXPECT_FALSE(exposition_problems("# TYPE x counter\nx{channel=\"a\"} one\n").empty());
    EXPECT_FALSE(exposition_problems("# TYPE x counter\n# TYPE x counter\n").empty());
    EXPECT_TRUE(exposition_problems("# TYPE x counter\nx{channel=\"a\"} 1\nx{channel=\"b\"} 2\n").empty());
}

TEST(ReplicationMetricsText, PromtoolAcceptsTheTextWhenPresent) {
    int status = 0;
    const std::string where = test::run_capture("command -v promtool", &status);
    if (status != 0 || where.empty()) GTEST_SKIP() << "promtool not on PATH";
    const qel::test::TempDir temp("qel-redex-metrics");
    const auto path = temp.path / "metrics.txt";
    {
        std::ofstream out(path);
        out << render_replication_metrics({row("b", 1'500'000, kLagAbsent, 1), row("a\"q", 7, 9, 2)});
    }
    const std::string report = test::run_capture("promtool check metrics < '" + path.string() + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << report;
}

}  // namespace
}  // namespace qel::redex
