#include "base/prometheus_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using qel::prom::LabelEscape;
using qel::prom::MetricType;
using qel::prom::TextWriter;

TEST(PrometheusText, EscapesLabelValues) {
    struct Case {
        std::string in;
        LabelEscape escape;
        std::string out;
    };
    const Case cases[] = {
        {"plain/name-1", LabelEscape::Standard, "plain/name-1"},
        {"a\\b\"c\nd", LabelEscape::Standard, "a\\\\b\\\"c\\nd"},
        {"cr\rkept", LabelEscape::Standard, "cr\rkept"},
        {"cr\rescaped", LabelEscape::WithCarriageReturn, "cr\\rescaped"},
        {"\\\\\"\n", LabelEscape::WithCarriageReturn, "\\\\\\\\\\\"\\n"},
        {"", LabelEscape::Standard, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(qel::prom::escape_label_value(c.in, c.escape), c.out) << c.in;
}

TEST(PrometheusText, WritesFamiliesAndSamplesLineByLine) {
    TextWriter w;
    w.family("jobs_total", MetricType::Counter, "Jobs done.");
    w.sample("jobs_total", {{"queue", "a\"b"}, {"kind", "x\ny"}}, uint64_t{18446744073709551615u});
    w.sample("jobs_total", {}, uint64_t{0});
    w.family("ratio", MetricType::Gauge, "Back\\slash and\nbreak in help.");
    w.sample("ratio", {{"node", "n1"}}, std::string_view("0.125"));
    EXPECT_EQ(w.text(),
              "# HELP jobs_total Jobs done.\n"
              "# TYPE jobs_total counter\n"
              "jobs_total{queue=\"a\\\"b\",kind=\"x\\ny\"} 18446744073709551615\n"
              "jobs_total 0\n"
              "# HELP ratio Back\\\\slash and\\nbreak in help.\n"
              "# TYPE ratio gauge\n"
              "ratio{node=\"n1\"} 0.125\n");
}

TEST(PrometheusText, WriterAppliesItsEscapeToEveryLabel) {
    TextWriter w(LabelEscape::WithCarriageReturn);
    w.sample("m", {{"a", "1\r"}, {"b", "2\r"}}, uint64_t{7});
    EXPECT_EQ(std::move(w).text(), "m{a=\"1\\r\",b=\"2\\r\"} 7\n");
}

}  // namespace
