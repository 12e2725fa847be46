// Capability set encoders and the tool descriptors: what each family writes, that an encoder replaces
// only its own family, that zero, empty and false write nothing, and the tool tag decoder's rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "zere/capability/sets.hpp"
#include "zere/capability/views.hpp"

namespace qel::zere::capability {
namespace {

std::set<std::string> texts(const CapabilitySet& s) {
    std::set<std::string> out;
    for (const auto& t : s.tags) out.insert(t.to_string());
    return out;
}

CapabilitySet with_tags(std::initializer_list<const char*> list) {
    CapabilitySet s;
    for (const char* t : list) s.tags.insert(*Tag::parse(t));
    return s;
}

TEST(CapabilitySetEncode, HardwareAndLimits) {
    CapabilitySet s;
    HardwareCapabilities hw;
    hw.cpu_cores = 16;
    hw.memory_gb = 64;
    hw.gpu = GpuInfo{GpuVendor::Nvidia, "G1", 80, 0, 0, 0};
    hw.additional_gpus.push_back(GpuInfo{GpuVendor::Amd, "X", 8, 1, 1, 1});
    hw.accelerators.push_back(AcceleratorInfo{"npu", "n1", 5, 5});
    s.encode_hardware_tags(hw);
    EXPECT_EQ(texts(s), (std::set<std::string>{"hardware.cpu_cores=16", "hardware.memory_gb=64", "hardware.gpu",
                                               "hardware.gpu.vendor=nvidia", "hardware.gpu.model=G1",
                                               "hardware.gpu.vram_gb=80"}));

    // An empty GPU is only the presence tag; storage uses the full u64 range.
    HardwareCapabilities hw2;
    hw2.gpu = GpuInfo{};
    hw2.storage_gb = UINT64_MAX;
    ResourceLimits limits;
    limits.rate_limit_rpm = 600;
    s.add_tag(*Tag::parse("hardware.limits.x=1"));
    s.encode_limits_tags(limits);
    s.add_tag(*Tag::parse("devices.cam=1")).add_tag(*Tag::parse("plain"));
    s.encode_hardware_tags(hw2);
    EXPECT_EQ(texts(s), (std::set<std::string>{"hardware.gpu", "hardware.storage_gb=18446744073709551615",
                                               "hardware.limits.rate_limit_rpm=600", "devices.cam=1", "plain"}));

    // Limits replace only the limits family.
    s.encode_limits_tags(ResourceLimits{1, 2, 0, 0, 0, 6});
    EXPECT_EQ(texts(s), (std::set<std::string>{"hardware.gpu", "hardware.storage_gb=18446744073709551615",
                                               "hardware.limits.max_concurrent_requests=1",
                                               "hardware.limits.max_tokens_per_request=2",
                                               "hardware.limits.max_output_bytes=6", "devices.cam=1", "plain"}));
    s.encode_hardware_tags(HardwareCapabilities{});
    s.encode_limits_tags(ResourceLimits{});
    EXPECT_EQ(texts(s), (std::set<std::string>{"devices.cam=1", "plain"}));
}

TEST(CapabilitySetEncode, Software) {
    CapabilitySet s =
        with_tags({"software.foo=bar", "software.model.0.id=m", "software.tool.0.name=t", "scope:region:eu"});
    SoftwareCapabilities sw;
    sw.os = "linux";
    sw.runtimes = {{"rt", "1.2"}, {"r.t", "1"}, {"a=b", "1"}, {"a:b", "1"}, {"", "1"}, {"empty", ""}};
    sw.frameworks = {{"torch", "2.3"}};
    sw.drivers = {{"nv", "550"}};
    s.encode_software_tags(sw);
    EXPECT_EQ(texts(s), (std::set<std::string>{"software.os=linux", "software.runtime.rt=1.2",
                                               "software.runtime.empty=", "software.framework.torch=2.3",
                                               "software.driver.nv=550", "software.model.0.id=m",
                                               "software.tool.0.name=t", "scope:region:eu"}));
    SoftwareCapabilities cuda;
    cuda.cuda_version = "";
    s.encode_software_tags(cuda);
    EXPECT_EQ(texts(s), (std::set<std::string>{"software.cuda_version=", "software.model.0.id=m",
                                               "software.tool.0.name=t", "scope:region:eu"}));
    s.encode_software_tags(SoftwareCapabilities{});
    EXPECT_FALSE(s.contains("software.cuda_version="));
}

TEST(CapabilitySetEncode, ModelsAccumulateAndRenumber) {
    CapabilitySet s;
    ModelCapability a;
    a.model_id = "a";
    a.modalities = {Modality::Code, Modality::Text};
    ModelCapability b;
    b.model_id = "m-8b";
    b.family = "fam";
    b.parameters_b_x10 = 80;
    b.context_length = 8192;
    b.modalities = {Modality::Text, Modality::Code};
    b.loaded = true;
    ModelCapability c;
    c.model_id = "c";
    c.quantization = "";
    s.add_model(a).add_model(b).encode_model_tags(c);
    EXPECT_EQ(texts(s),
              (std::set<std::string>{"software.model.0.id=a", "software.model.0.modalities=code,text",
                                     "software.model.1.id=m-8b", "software.model.1.family=fam",
                                     "software.model.1.parameters_b_x10=80", "software.model.1.context_length=8192",
                                     "software.model.1.modalities=text,code", "software.model.1.loaded=true",
                                     "software.model.2.id=c", "software.model.2.quantization="}));
    EXPECT_EQ(TagView(s).models(), (std::vector<ModelCapability>{a, b, c}));

    // Sparse indexes renumber densely; unreadable ones are dropped, and so is the empty model that the
    // unknown field at index 9 makes.
    CapabilitySet sparse = with_tags({"software.model.7.id=x", "software.model.+03.id=y", "software.model.-1.id=z",
                                      "software.model.9.unknown=1", "software.model.q"});
    ModelCapability d;
    d.tokens_per_sec = 5;
    sparse.add_model(d);
    EXPECT_EQ(texts(sparse), (std::set<std::string>{"software.model.0.id=y", "software.model.1.id=x",
                                                    "software.model.2.tokens_per_sec=5"}));
}

TEST(CapabilitySetEncode, VendorAndModalityNames) {
    EXPECT_EQ(parse_gpu_vendor("NVIDIA"), GpuVendor::Nvidia);
    EXPECT_EQ(parse_gpu_vendor("Qualcomm"), GpuVendor::Qualcomm);
    EXPECT_EQ(parse_gpu_vendor(""), GpuVendor::Unknown);
    EXPECT_EQ(parse_gpu_vendor("matrox"), GpuVendor::Unknown);
    EXPECT_EQ(parse_modality("Tool-Use"), Modality::ToolUse);
    EXPECT_EQ(parse_modality("tooluse"), Modality::ToolUse);
    EXPECT_EQ(parse_modality("EMBEDDING"), Modality::Embedding);
    EXPECT_EQ(parse_modality(" text"), std::nullopt);
    EXPECT_EQ(parse_modality(""), std::nullopt);
    // An unknown vendor writes the presence tag only.
    CapabilitySet s;
    HardwareCapabilities hw;
    hw.gpu = GpuInfo{GpuVendor::Unknown, "", 0, 4, 0, 0};
    s.encode_hardware_tags(hw);
    EXPECT_EQ(texts(s), (std::set<std::string>{"hardware.gpu", "hardware.gpu.compute_units=4"}));
}

TEST(CapabilityTools, EncodeAndAddTool) {
    CapabilitySet s;
    ToolCapability t1;
    t1.tool_id = "search";
    t1.name = "Search";
    t1.requires_ = {"gpu", "disk"};
    t1.input_schema = R"({"type":"object"})";
    ToolCapability t2;
    t2.tool_id = "calc";
    t2.estimated_time_ms = 12;
    t2.stateless = false;
    t2.version = "";
    s.add_tool(t1).add_tool(t2);
    EXPECT_EQ(texts(s),
              (std::set<std::string>{"software.tool.0.tool_id=search", "software.tool.0.name=Search",
                                     "software.tool.0.version=1.0.0", "software.tool.0.requires=gpu,disk",
                                     "software.tool.0.stateless=true", "software.tool.1.tool_id=calc",
                                     "software.tool.1.estimated_time_ms=12", "software.tool.1.stateless=false"}));
    EXPECT_EQ(s.metadata, (std::map<std::string, std::string>{{"tool::search::input_schema", R"({"type":"object"})"}}));

    // Reading back: schemas from the metadata, an empty version reads as the default.
    ToolCapability t2_read = t2;
    t2_read.version = "1.0.0";
    EXPECT_EQ(TagView(s).tools(), (std::vector<ToolCapability>{t1, t2_read}));

    // Re-encoding without "search" removes its tags but not its schema; a listed id's schema entries
    // go, its other entries and a longer id sharing its prefix stay.
    s.metadata["tool::calc::output_schema"] = "old";
    s.metadata["tool::calcx::input_schema"] = "keep";
    s.metadata["tool::calc"] = "bare";
    s.metadata["tool::calc::description"] = "mine";
    s.encode_tool_tags({t2});
    EXPECT_EQ(texts(s), (std::set<std::string>{"software.tool.0.tool_id=calc", "software.tool.0.estimated_time_ms=12",
                                               "software.tool.0.stateless=false"}));
    EXPECT_EQ(s.metadata, (std::map<std::string, std::string>{{"tool::search::input_schema", R"({"type":"object"})"},
                                                              {"tool::calcx::input_schema", "keep"},
                                                              {"tool::calc", "bare"},
                                                              {"tool::calc::description", "mine"}}));

    // Two tools with one id: two groups, the later schema wins.
    ToolCapability d1, d2;
    d1.tool_id = d2.tool_id = "dup";
    d1.output_schema = "first";
    d2.output_schema = "second";
    CapabilitySet dup;
    dup.encode_tool_tags({d1, d2});
    EXPECT_TRUE(dup.contains("software.tool.1.tool_id=dup"));
    EXPECT_EQ(dup.metadata.at("tool::dup::output_schema"), "second");
}

TEST(CapabilityTools, DecodeRules) {
    auto decode = [](std::initializer_list<const char*> list) {
        std::vector<Tag> tags;
        for (const char* t : list) tags.push_back(*Tag::parse(t));
        return decode_tools(tags);
    };
    auto two = decode({"software.tool.7.name=x", "software.tool.2.tool_id=y"});
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].tool_id, "y");
    EXPECT_EQ(two[0].name, "");
    EXPECT_EQ(two[0].version, "1.0.0");
    EXPECT_EQ(two[1].tool_id, "");
    EXPECT_EQ(two[1].name, "x");

    EXPECT_TRUE(decode({"software.tool.x.name=a", "software.tool.-1.name=a", "software.tool.name",
                        "software.tool.4294967296.name=a", "hardware.tool.0.name=a", "software.tool."})
                    .empty());
    auto plus = decode({"software.tool.+3.name=a", "software.tool.03.version=2"});
    ASSERT_EQ(plus.size(), 1u);
    EXPECT_EQ(plus[0].name, "a");
    EXPECT_EQ(plus[0].version, "2");

    auto fields =
        decode({"software.tool.0.stateless=TRUE", "software.tool.0.estimated_time_ms=abc",
                "software.tool.0.requires=a,,b", "software.tool.1.requires=a,",
                "software.tool.2.requires=", "software.tool.3.other=1", "software.tool.4.estimated_time_ms=+42"});
    ASSERT_EQ(fields.size(), 5u);
    EXPECT_FALSE(fields[0].stateless);
    EXPECT_EQ(fields[0].estimated_time_ms, 0u);
    EXPECT_EQ(fields[0].requires_, (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(fields[1].requires_, (std::vector<std::string>{"a", ""}));
    EXPECT_TRUE(fields[2].requires_.empty());
    EXPECT_TRUE(fields[3].stateless);
    EXPECT_EQ(fields[4].estimated_time_ms, 42u);
}

}  // namespace
}  // namespace qel::zere::capability
