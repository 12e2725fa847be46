// The capability-set input document of the bindings: build order, skipped and refused inputs.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "zere/capability/input.hpp"
#include "zere/capability/views.hpp"

namespace qel::zere::capability {
namespace {

std::set<std::string> texts_of(const CapabilitySet& s) {
    std::set<std::string> out;
    for (const auto& t : s.tags) out.insert(t.to_string());
    return out;
}

Result<CapabilitySet, TextError> build(const char* doc) {
    return capability_set_from_input(nlohmann::json::parse(doc));
}

TEST(CapabilityInput, BuildsInOrder) {
    auto gpu = build(R"({"hardware": {"gpu": {}}})");
    ASSERT_TRUE(gpu.has_value());
    EXPECT_EQ(texts_of(*gpu), std::set<std::string>{"hardware.gpu"});

    auto s = build(R"({
        "limits": {"rate_limit_rpm": 600},
        "tags": ["hardware.limits.x=1", "hardware.cpu_cores=4", "", "scope:region:eu"],
        "tools": [{"tool_id": "t", "requires": ["gpu"]}, {"tool_id": "u", "stateless": false, "input_schema": "{}"}],
        "models": [{"model_id": "m", "modalities": ["Tool-Use", "text"], "loaded": true}],
        "software": {"os": "linux", "runtimes": [["rt", "1.2", "extra"], ["short"]], "cuda_version": "12"},
        "hardware": {"cpu_cores": 16, "gpu": {"vendor": "NVIDIA", "vram_gb": 80}, "storage_gb": 18446744073709551615,
                     "additional_gpus": [{"vendor": "amd"}], "accelerators": [{"kind": "npu", "tops_x10": 5}]}
    })");
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    EXPECT_EQ(texts_of(*s), (std::set<std::string>{"hardware.cpu_cores=16",
                                                   "hardware.gpu",
                                                   "hardware.gpu.vendor=nvidia",
                                                   "hardware.gpu.vram_gb=80",
                                                   "hardware.storage_gb=18446744073709551615",
                                                   "software.os=linux",
                                                   "software.runtime.rt=1.2",
                                                   "software.cuda_version=12",
                                                   "software.model.0.id=m",
                                                   "software.model.0.modalities=tool_use,text",
                                                   "software.model.0.loaded=true",
                                                   "software.tool.0.tool_id=t",
                                                   "software.tool.0.version=1.0.0",
                                                   "software.tool.0.requires=gpu",
                                                   "software.tool.0.stateless=true",
                                                   "software.tool.1.tool_id=u",
                                                   "software.tool.1.version=1.0.0",
                                                   "software.tool.1.stateless=false",
                                                   "hardware.cpu_cores=4",
                                                   "scope:region:eu",
                                                   "hardware.limits.rate_limit_rpm=600"}));
    EXPECT_EQ(s->metadata.at("tool::u::input_schema"), "{}");
}

TEST(CapabilityInput, Refusals) {
    auto bad = build(R"({"models": [{"modalities": ["smell"]}]})");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(),
              "Invalid modality: smell. Use one of: text, image, audio, video, code, embedding, tool-use");
    for (const char* doc : {R"({"hardware": {"cpu_cores": 65536}})", R"({"hardware": {"memory_gb": -1}})",
                            R"({"hardware": {"memory_gb": 1.5}})", R"({"hardware": []})", R"({"tags": [1]})",
                            R"({"software": {"runtimes": ["rt"]}})", R"({"tools": [{"stateless": "yes"}]})", R"([])"}) {
        EXPECT_FALSE(build(doc).has_value()) << doc;
    }
    auto unknown_vendor = build(R"({"hardware": {"gpu": {"vendor": "matrox"}}})");
    ASSERT_TRUE(unknown_vendor.has_value());
    EXPECT_EQ(texts_of(*unknown_vendor), std::set<std::string>{"hardware.gpu"});
}

}  // namespace
}  // namespace qel::zere::capability
