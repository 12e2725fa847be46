// Capability filters over one node's tags: each check in turn, its edges, the view-consistent
// reading of memory and VRAM, and the lowered index keys.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "zere/capability/filter.hpp"
#include "zere/capability/views.hpp"

namespace qel::zere::capability {
namespace {

TagSet tags_of(const std::vector<const char*>& list) {
    TagSet s;
    for (const char* t : list) s.insert(*Tag::parse(t));
    return s;
}

TEST(CapabilityFilter, ChecksTable) {
    auto f_tags = [](std::vector<std::string> v) {
        CapabilityFilter f;
        f.require_tags = std::move(v);
        return f;
    };
    auto f_models = [](std::vector<std::string> v) {
        CapabilityFilter f;
        f.require_models = std::move(v);
        return f;
    };
    auto f_tools = [](std::vector<std::string> v) {
        CapabilityFilter f;
        f.require_tools = std::move(v);
        return f;
    };
    auto f_mem = [](uint32_t n) {
        CapabilityFilter f;
        f.min_memory_gb = n;
        return f;
    };
    auto f_vram = [](uint32_t n) {
        CapabilityFilter f;
        f.min_vram_gb = n;
        return f;
    };
    auto f_vendor = [](GpuVendor v) {
        CapabilityFilter f;
        f.gpu_vendor = v;
        return f;
    };
    auto f_ctx = [](uint32_t n) {
        CapabilityFilter f;
        f.min_context_length = n;
        return f;
    };
    auto f_mod = [](std::vector<Modality> v) {
        CapabilityFilter f;
        f.require_modalities = std::move(v);
        return f;
    };
    CapabilityFilter f_gpu;
    f_gpu.require_gpu = true;

    struct Case {
        const char* name;
        CapabilityFilter filter;
        std::vector<const char*> tags;
        bool expect;
    };
    const Case cases[] = {
        {"empty filter, no tags", CapabilityFilter{}, {}, true},
        {"empty filter, tags", CapabilityFilter{}, {"hardware.gpu", "nat:cone"}, true},
        {"required tag present", f_tags({"hardware.gpu", "nat:cone"}), {"hardware.gpu", "nat:cone"}, true},
        {"required tag missing", f_tags({"hardware.gpu", "nat:open"}), {"hardware.gpu", "nat:cone"}, false},
        {"empty required text", f_tags({""}), {"hardware.gpu"}, false},
        {"separator is part of the tag", f_tags({"hardware.x=1"}), {"hardware.x:1"}, false},
        {"one of two models", f_models({"a", "b"}), {"software.model.0.id=b"}, true},
        {"model index need not be a number", f_models({"a"}), {"software.model.x.id=a"}, true},
        {"model with colon separator", f_models({"a"}), {"software.model.0.id:a"}, true},
        {"model id must be exact", f_models({"a"}), {"software.model.0.id=ab"}, false},
        {"model key with nested dot", f_models({"a"}), {"software.model.0.x.id=a"}, false},
        {"model tag on hardware axis", f_models({"a"}), {"hardware.model.0.id=a"}, false},
        {"model family is not the id", f_models({"a"}), {"software.model.0.family=a"}, false},
        {"tool present", f_tools({"t1"}), {"software.tool.3.tool_id=t1"}, true},
        {"tool as model key", f_tools({"t1"}), {"software.model.0.id=t1"}, false},
        {"memory 0 without tag", f_mem(0), {}, true},
        {"memory 1 without tag", f_mem(1), {}, false},
        {"memory unreadable", f_mem(1), {"hardware.memory_gb=lots"}, false},
        {"memory enough", f_mem(64), {"hardware.memory_gb=+64"}, true},
        {"memory short", f_mem(65), {"hardware.memory_gb=64"}, false},
        // Two memory tags: the later one in tag order wins, as in the hardware view ("8" after "16").
        {"memory later tag wins", f_mem(16), {"hardware.memory_gb=8", "hardware.memory_gb=16"}, false},
        {"memory later tag wins 2", f_mem(8), {"hardware.memory_gb=8", "hardware.memory_gb=16"}, true},
        {"gpu present", f_gpu, {"hardware.gpu"}, true},
        {"gpu vendor without gpu tag", f_gpu, {"hardware.gpu.vendor=nvidia"}, false},
        {"vendor", f_vendor(GpuVendor::Nvidia), {"hardware.gpu.vendor=nvidia"}, true},
        {"vendor colon separator", f_vendor(GpuVendor::Nvidia), {"hardware.gpu.vendor:nvidia"}, false},
        {"vendor other", f_vendor(GpuVendor::Amd), {"hardware.gpu.vendor=nvidia"}, false},
        {"vendor unknown", f_vendor(GpuVendor::Unknown), {"hardware.gpu.vendor=unknown"}, true},
        {"vram enough", f_vram(24), {"hardware.gpu", "hardware.gpu.vram_gb=24"}, true},
        {"vram short", f_vram(40), {"hardware.gpu", "hardware.gpu.vram_gb=24"}, false},
        {"vram without tag", f_vram(1), {"hardware.gpu"}, false},
        {"context without models", f_ctx(1), {"hardware.gpu"}, false},
        {"context long enough",
         f_ctx(8192),
         {"software.model.0.id=a", "software.model.0.context_length=4096", "software.model.1.id=b",
          "software.model.1.context_length=8192"},
         true},
        {"context too short", f_ctx(8193), {"software.model.0.id=a", "software.model.0.context_length=8192"}, false},
        {"modalities across models",
         f_mod({Modality::Image, Modality::Text}),
         {"software.model.0.id=a", "software.model.0.modalities=text", "software.model.1.id=b",
          "software.model.1.modalities=image"},
         true},
        {"modality missing",
         f_mod({Modality::Audio}),
         {"software.model.0.id=a", "software.model.0.modalities=text,image"},
         false},
        {"modalities without models", f_mod({Modality::Text}), {}, false},
    };
    for (const Case& c : cases) {
        const TagSet tags = tags_of(c.tags);
        EXPECT_EQ(c.filter.matches_tags(tags), c.expect) << c.name;
        CapabilitySet set;
        set.tags = tags;
        EXPECT_EQ(c.filter.matches(set), c.expect) << c.name;
    }
}

// The filter's memory and VRAM agree with the hardware view over encoder output and odd tag mixes.
TEST(CapabilityFilter, MemoryAndVramFollowTheHardwareView) {
    const std::vector<std::vector<const char*>> sets = {
        {"hardware.memory_gb=4294967295"},
        {"hardware.memory_gb=4294967296"},
        {"hardware.memory_gb", "hardware.memory_gb=12"},
        {"hardware.memory_gb:7", "hardware.memory_gb=5"},
        {"hardware.memory_gb=0012", "hardware.gpu.vram_gb=+80"},
        {"hardware.gpu.vram_gb=9", "hardware.gpu.vram_gb=10", "software.memory_gb=99"},
    };
    for (const auto& list : sets) {
        CapabilitySet set;
        set.tags = tags_of(list);
        TagView view(set);
        const uint32_t mem = view.hardware().memory_gb;
        const uint32_t vram = view.hardware().gpu ? view.hardware().gpu->vram_gb : 0;
        CapabilityFilter m;
        m.min_memory_gb = mem;
        EXPECT_TRUE(m.matches_tags(set.tags)) << list.front();
        if (mem < UINT32_MAX) {
            m.min_memory_gb = mem + 1;
            EXPECT_FALSE(m.matches_tags(set.tags)) << list.front();
        }
        CapabilityFilter v;
        v.min_vram_gb = vram;
        EXPECT_TRUE(v.matches_tags(set.tags)) << list.front();
        v.min_vram_gb = vram + 1;
        EXPECT_FALSE(v.matches_tags(set.tags)) << list.front();
    }

    // Encoder output round trip.
    HardwareCapabilities hw;
    hw.memory_gb = 128;
    hw.gpu = GpuInfo{.vendor = GpuVendor::Nvidia, .model = "h100", .vram_gb = 80};
    CapabilitySet set;
    set.encode_hardware_tags(hw);
    CapabilityFilter f;
    f.min_memory_gb = 128;
    f.min_vram_gb = 80;
    f.require_gpu = true;
    f.gpu_vendor = GpuVendor::Nvidia;
    EXPECT_TRUE(f.matches(set));
    f.min_vram_gb = 81;
    EXPECT_FALSE(f.matches(set));
}

TEST(CapabilityFilter, LoweredKeys) {
    CapabilityFilter f;
    EXPECT_TRUE(f.is_empty());
    EXPECT_EQ(f.to_tag_clauses(), TagClauses{});
    f.require_tags = {"hardware.gpu", "nat:cone"};
    f.require_models = {"m1", "m2"};
    f.require_tools = {"t"};
    f.require_gpu = true;
    f.gpu_vendor = GpuVendor::Unknown;
    f.min_context_length = 4;  // not a lookup key
    EXPECT_FALSE(f.is_empty());
    const TagClauses c = f.to_tag_clauses();
    EXPECT_EQ(c.required, (std::vector<std::string>{"hardware.gpu", "nat:cone", "gpu:present", "gpu:vendor:unknown"}));
    EXPECT_EQ(c.any_of, (std::vector<std::vector<std::string>>{{"model:m1", "model:m2"}, {"tool:t"}}));

    for (auto set_one : std::vector<void (*)(CapabilityFilter&)>{
             [](CapabilityFilter& x) { x.min_memory_gb = 0; }, [](CapabilityFilter& x) { x.min_vram_gb = 0; },
             [](CapabilityFilter& x) { x.min_context_length = 0; },
             [](CapabilityFilter& x) { x.require_modalities = {Modality::Text}; },
             [](CapabilityFilter& x) { x.require_tags = {""}; }}) {
        CapabilityFilter g;
        set_one(g);
        EXPECT_FALSE(g.is_empty());
    }
}

TEST(CapabilityFilter, FromBindingInput) {
    const auto doc = nlohmann::json::parse(R"({"require_tags":["hardware.gpu"],"require_models":["m"],
        "require_tools":[],"min_memory_gb":4294967295,"min_vram_gb":null,"min_context_length":0,
        "require_gpu":true,"gpu_vendor":"NVIDIA","require_modalities":["Tool-Use","tooluse","IMAGE"]})");
    auto f = capability_filter_from_input(doc);
    ASSERT_TRUE(f) << f.error().message;
    CapabilityFilter want;
    want.require_tags = {"hardware.gpu"};
    want.require_models = {"m"};
    want.min_memory_gb = 4294967295u;
    want.min_context_length = 0;
    want.require_gpu = true;
    want.gpu_vendor = GpuVendor::Nvidia;
    want.require_modalities = {Modality::ToolUse, Modality::ToolUse, Modality::Image};
    EXPECT_EQ(*f, want);

    auto empty = capability_filter_from_input(nlohmann::json::object());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->is_empty());
    auto vendor = capability_filter_from_input(nlohmann::json{{"gpu_vendor", "matrox"}});
    ASSERT_TRUE(vendor);
    EXPECT_EQ(vendor->gpu_vendor, GpuVendor::Unknown);

    struct Bad {
        const char* doc;
        const char* message;
    };
    const Bad bad[] = {
        {R"({"require_modalities":["text","smell"]})",
         "Invalid modality: smell. Use one of: text, image, audio, video, code, embedding, tool-use"},
        {R"({"min_memory_gb":4294967296})", "min_memory_gb: expected an unsigned 32-bit integer"},
        {R"({"min_vram_gb":-1})", "min_vram_gb: expected an unsigned 32-bit integer"},
        {R"({"min_context_length":1.5})", "min_context_length: expected an unsigned 32-bit integer"},
        {R"({"require_tags":"hardware.gpu"})", "require_tags: expected an array of strings"},
        {R"({"require_tools":[1]})", "require_tools: expected an array of strings"},
        {R"({"require_gpu":1})", "require_gpu: expected a boolean"},
        {R"({"gpu_vendor":2})", "gpu_vendor: expected a string"},
        {R"([])", "filter: expected an object"},
    };
    for (const Bad& b : bad) {
        auto r = capability_filter_from_input(nlohmann::json::parse(b.doc));
        ASSERT_FALSE(r) << b.doc;
        EXPECT_EQ(r.error().message, b.message) << b.doc;
    }
}

}  // namespace
}  // namespace qel::zere::capability
