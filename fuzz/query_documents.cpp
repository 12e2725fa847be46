// The capability fold's query documents, as callers hand them in: the first byte picks the use.
//   0  the rest read as each of the four documents (matcher, grouping, aggregation, capacity query)
//   1  the rest split at its first two line feeds into matcher, grouping and aggregation texts (an
//      empty matcher text means none), run as an aggregation over a small fold
//   2  the rest read as a capacity query and run as a ranking over the same fold
// Every refusal must say where reading stopped.

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "runtime/node_clock.hpp"
#include "zere/folds/aggregate.hpp"
#include "zere/folds/capacity.hpp"
#include "zere/folds/query_documents.hpp"
#include "zere/folds/sweeper.hpp"

namespace fz_query_documents {

using namespace qel::zere::folds;

template <class T>
bool read_or_positioned(const qel::Result<T, qel::TextError>& r) {
    if (r) return true;
    const std::string& m = r.error().message;
    qel::fuzz::require(m.find(" at line ") != std::string::npos && m.find(" column ") != std::string::npos);
    return false;
}

const CapabilityFold& fixture() {
    static const std::shared_ptr<CapabilityFold> fold = [] {
        auto clock = std::make_shared<qel::rt::ManualClock>();
        auto f = make_fold<CapabilityState, TagPostings>(nullptr, clock);
        const std::array<std::array<const char*, 4>, 4> tags = {{
            {"hardware.gpu", "hardware.gpu.vendor=nvidia", "hardware.memory_gb=64", "software.framework.torch=3.12.1"},
            {"hardware.gpu.vendor:amd", "hardware.memory_gb=+16", "software.framework.torch=3.12.0-rc.1", "gpu"},
            {"hardware.memory_gb=18446744073709551615", "hardware.gpu_count=2", "hardware.gpu_count=3", "x"},
            {"scope:region:eu", "devices.camera", "dataforts.blob=1", "hardware.gpu.=x"},
        }};
        for (uint64_t i = 0; i < tags.size(); ++i) {
            CapabilityIndexEntry r;
            r.envelope.kind = kCapabilityRecordKind;
            r.envelope.node_id = 1 + i;
            r.envelope.seq = 1;
            r.envelope.ttl_secs = 3600;
            r.payload.key = i % 2;
            for (const char* t : tags[i]) r.payload.tags.emplace_back(t);
            if (i != 3) r.payload.region = i == 0 ? "eu-west" : "us-east";
            r.payload.capability_class = static_cast<uint8_t>(i);
            (void)CapabilityIndex::upsert(*f, std::move(r));
        }
        return f;
    }();
    return *fold;
}

}  // namespace fz_query_documents

QEL_FUZZ_TARGET(query_documents) {
    using namespace fz_query_documents;
    qel::fuzz::FuzzInput in(data, size);
    const uint8_t which = in.u8() % 3;
    const std::string_view text = qel::fuzz::FuzzInput::text(in.rest());
    if (which == 0) {
        (void)read_or_positioned(read_tag_matcher(text));
        (void)read_or_positioned(read_group_by(text));
        (void)read_or_positioned(read_aggregation(text));
        (void)read_or_positioned(read_capacity_query(text));
    } else if (which == 1) {
        const size_t a = text.find('\n');
        const size_t b = a == std::string_view::npos ? a : text.find('\n', a + 1);
        if (b == std::string_view::npos) return 0;
        const std::string_view matcher_text = text.substr(0, a);
        std::optional<TagMatcher> matcher;
        if (!matcher_text.empty()) {
            auto m = read_tag_matcher(matcher_text);
            if (!read_or_positioned(m)) return 0;
            matcher = std::move(*m);
        }
        auto group = read_group_by(text.substr(a + 1, b - a - 1));
        auto agg = read_aggregation(text.substr(b + 1));
        if (!read_or_positioned(group) || !read_or_positioned(agg)) return 0;
        auto rows = aggregate(fixture(), matcher ? &*matcher : nullptr, *group, *agg);
        if (rows) {
            for (size_t i = 1; i < rows->size(); ++i) qel::fuzz::require((*rows)[i - 1].bucket < (*rows)[i].bucket);
        }
    } else {
        auto q = read_capacity_query(text);
        if (!read_or_positioned(q)) return 0;
        const RttLookup rtt = {{1, 5}, {2, 50}, {4, 0}};
        auto rows = capacity_ranking(fixture(), *q, &rtt);
        if (rows) {
            qel::fuzz::require(q->limit == 0 || rows->size() <= q->limit);
            for (size_t i = 1; i < rows->size(); ++i)
                qel::fuzz::require((*rows)[i - 1].available >= (*rows)[i].available);
        }
    }
    return 0;
}

QEL_FUZZ_SEEDS(query_documents) {
    using qel::fuzz::SeedWriter;
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    return {
        SeedWriter(0).text(R"({"kind":"count","axis":"software"})").take(),
        SeedWriter(0).text(R"({"axis":"software","kind":"axis"})").take(),
        SeedWriter(0)
            .text(R"({"kind":"version_range","axis_key":"software.framework.torch","min":null,"max":"3.12.0"})")
            .take(),
        SeedWriter(0).text(R"({"kind":"version_range","min":"1.0.0"})").take(),
        SeedWriter(0).text(R"(["axis_key","software","framework.torch"])").take(),
        SeedWriter(0).text(R"({"kind":"axis","axis":"Hardware"})").take(),
        SeedWriter(0).text(R"({"group_by":{"kind":"region"},"limit":0} {"kind":"count"})").take(),
        SeedWriter(0).text(deep).take(),
        SeedWriter(0).text("{\"kind\":\"exact\",\"value\":\"\\ud83d\\ude00\"}").take(),
        SeedWriter(1)
            .text("{\"kind\":\"exact\",\"value\":\"hardware.gpu\"}\n"
                  "{\"kind\":\"tag_value\",\"axis\":\"hardware\",\"key\":\"gpu.vendor\"}\n"
                  "{\"kind\":\"count\"}")
            .take(),
        SeedWriter(1).text("\n[\"tag_stem\",\"hardware.gpu\"]\n[\"sum_numeric_tag\",\"hardware.memory_gb\"]").take(),
        SeedWriter(1)
            .text("{\"kind\":\"version_range\",\"axis_key\":\"software.framework.torch\",\"min\":\"3.12.0\"}\n"
                  "{\"kind\":\"publisher\"}\n{\"kind\":\"distinct_values\",\"axis\":0,\"key\":\"gpu.vendor\"}")
            .take(),
        SeedWriter(1)
            .text("{\"kind\":\"regex\",\"pattern\":\"^gpu\"}\n{\"kind\":\"class\"}\n{\"kind\":\"count\"}")
            .take(),
        SeedWriter(2).text(R"({"group_by":{"kind":"state"},"limit":0,"sum_axis_key":"hardware.gpu_count"})").take(),
        SeedWriter(2).text(R"([{"kind":"axis","axis":"hardware"},["region"],10,"hardware.memory_gb",1])").take(),
        SeedWriter(2).text(R"({"group_by":{"kind":"region"},"limit":2.5,"max_rtt_ms":4294967296})").take(),
    };
}
