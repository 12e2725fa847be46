// The views read back from tags: number rules, later-in-order wins, GPU creation, model fields.

#include <gtest/gtest.h>

#include <vector>

#include "zere/capability/local.hpp"
#include "zere/capability/views.hpp"

namespace qel::zere::capability {
namespace {

CapabilitySet with_tags(std::initializer_list<const char*> list) {
    CapabilitySet s;
    for (const char* t : list) s.tags.insert(*Tag::parse(t));
    return s;
}

TEST(CapabilityView, HardwareNumbersAndOrder) {
    struct Case {
        std::initializer_list<const char*> tags;
        uint32_t memory_gb;
    };
    const Case cases[] = {
        {{"hardware.memory_gb=+64"}, 64},
        {{"hardware.memory_gb=-1"}, 0},
        {{"hardware.memory_gb="}, 0},
        {{"hardware.memory_gb= 1"}, 0},
        {{"hardware.memory_gb=+"}, 0},
        {{"hardware.memory_gb=4294967296"}, 0},
        {{"hardware.memory_gb=4294967295"}, 4294967295u},
        {{"hardware.memory_gb=0012"}, 12},
        {{"hardware.memory_gb=8", "hardware.memory_gb=16"}, 8},  // "8" sorts after "16"
        {{"hardware.memory_gb", "hardware.memory_gb=12"}, 12},   // key/value after key-only
        {{"hardware.memory_gb:7", "hardware.memory_gb=5"}, 7},   // value decides before separator
    };
    for (const auto& c : cases) {
        CapabilitySet s = with_tags(c.tags);
        EXPECT_EQ(TagView(s).hardware().memory_gb, c.memory_gb) << *c.tags.begin();
    }
    CapabilitySet cores = with_tags({"hardware.cpu_cores=65536", "hardware.cpu_threads=65535",
                                     "hardware.storage_gb=18446744073709551615", "hardware.limits.memory_gb=9"});
    TagView v(cores);
    EXPECT_EQ(v.hardware().cpu_cores, 0);
    EXPECT_EQ(v.hardware().cpu_threads, 65535);
    EXPECT_EQ(v.hardware().storage_gb, UINT64_MAX);
    EXPECT_EQ(v.hardware().memory_gb, 0u);
}

TEST(CapabilityView, HardwareGpu) {
    CapabilitySet vram = with_tags({"hardware.gpu.vram_gb=24"});
    ASSERT_TRUE(TagView(vram).hardware().gpu.has_value());
    EXPECT_EQ(*TagView(vram).hardware().gpu, (GpuInfo{GpuVendor::Unknown, "", 24, 0, 0, 0}));
    CapabilitySet bare = with_tags({"hardware.gpu"});
    EXPECT_EQ(*TagView(bare).hardware().gpu, GpuInfo{});
    CapabilitySet upper = with_tags({"hardware.gpu.vendor=NVIDIA"});
    EXPECT_EQ(TagView(upper).hardware().gpu->vendor, GpuVendor::Unknown);
    CapabilitySet none = with_tags({"software.gpu", "hardware.gpux=1"});
    EXPECT_FALSE(TagView(none).hardware().gpu.has_value());

    // The encoder's output reads back to what was encoded (minus the untagged lists).
    HardwareCapabilities hw;
    hw.cpu_cores = 8;
    hw.cpu_threads = 16;
    hw.memory_gb = 64;
    hw.gpu = GpuInfo{GpuVendor::Apple, "M", 48, 40, 2, 123};
    hw.storage_gb = 1000;
    hw.network_gbps = 10;
    CapabilitySet s;
    s.encode_hardware_tags(hw);
    EXPECT_EQ(TagView(s).hardware(), hw);
}

TEST(CapabilityView, Models) {
    CapabilitySet s =
        with_tags({"software.model.0.loaded=True", "software.model.1.loaded=true",
                   "software.model.2.modalities=text,image,,Video", "software.model.x.id=a", "software.model.-1.id=a",
                   "software.model..id=a", "software.model.+4.id=a", "software.model.4.context_length=x"});
    TagView v(s);
    const auto& m = v.models();
    ASSERT_EQ(m.size(), 4u);
    EXPECT_FALSE(m[0].loaded);
    EXPECT_TRUE(m[1].loaded);
    EXPECT_EQ(m[2].modalities,
              (std::vector<Modality>{Modality::Text, Modality::Image, Modality::Text, Modality::Text}));
    EXPECT_EQ(m[3].model_id, "a");
    EXPECT_EQ(m[3].context_length, 0u);

    CapabilitySet unknown = with_tags({"software.model.3.color=red"});
    ASSERT_EQ(TagView(unknown).models().size(), 1u);
    EXPECT_EQ(TagView(unknown).models()[0], ModelCapability{});
    ModelCapability q;
    q.quantization = "";
    unknown.add_model(q);
    ASSERT_EQ(unknown.tags.size(), 1u);
    EXPECT_TRUE(unknown.contains("software.model.0.quantization="));
    EXPECT_EQ(TagView(unknown).models(), std::vector<ModelCapability>{q});

    CapabilitySet gaps = with_tags({"software.model.9.id=b", "software.model.5.id=a"});
    ModelCapability c;
    c.model_id = "c";
    gaps.add_model(c);
    EXPECT_TRUE(gaps.contains("software.model.0.id=a"));
    EXPECT_TRUE(gaps.contains("software.model.1.id=b"));
    EXPECT_TRUE(gaps.contains("software.model.2.id=c"));

    CapabilitySet empty;
    TagView e(empty);
    EXPECT_EQ(e.hardware(), HardwareCapabilities{});
    EXPECT_TRUE(e.models().empty());
    EXPECT_TRUE(e.tools().empty());
}

TEST(CapabilityView, ClassAndFingerprint) {
    const std::pair<uint32_t, uint8_t> classes[] = {{0, 0},  {1, 0},  {2, 1},   {4, 1},   {5, 2},
                                                    {8, 2},  {9, 3},  {16, 3},  {17, 4},  {33, 5},
                                                    {64, 5}, {65, 6}, {128, 6}, {129, 7}, {UINT32_MAX, 7}};
    for (auto [gb, cls] : classes) EXPECT_EQ(memory_class_of(gb), cls) << gb;

    CapabilitySet big = with_tags({"hardware.memory_gb=129", "hardware.gpu", "software.model.0.id=a"});
    EXPECT_EQ(capability_class_of(big), (CapabilityClass{0, 1, 7, 0, 1}));
    CapabilitySet empty;
    EXPECT_EQ(capability_class_of(empty), CapabilityClass{});

    uint64_t h = 0xcbf29ce484222325ULL;
    for (int i = 0; i < 6; ++i) h = h * 0x100000001b3ULL;
    EXPECT_EQ(capability_fingerprint(empty), h);

    // Same counts, different tags: same fingerprint; one more tag changes it.
    CapabilitySet a = with_tags({"hardware.memory_gb=8", "x", "software.tool.0.tool_id=t"});
    CapabilitySet b = with_tags({"hardware.memory_gb=8", "y", "software.tool.3.name=u"});
    EXPECT_EQ(capability_fingerprint(a), capability_fingerprint(b));
    b.add_tag(*Tag::parse("z"));
    EXPECT_NE(capability_fingerprint(a), capability_fingerprint(b));
}

TEST(CapabilityView, LocalReplace) {
    LocalCapabilities local(UINT64_MAX, 7);
    EXPECT_EQ(local.snapshot().set, nullptr);
    CapabilitySet s = with_tags({"hardware.memory_gb=8"});
    const uint64_t fp = capability_fingerprint(s);
    local.replace(s);
    auto snap = local.snapshot();
    EXPECT_EQ(snap.version, 0u);  // wrapped
    EXPECT_EQ(snap.fingerprint, fp);
    ASSERT_NE(snap.set, nullptr);
    EXPECT_EQ(*snap.set, s);
    local.replace(CapabilitySet{});
    EXPECT_EQ(local.version(), 1u);
    EXPECT_EQ(*snap.set, s);  // an earlier snapshot keeps its set
}

}  // namespace
}  // namespace qel::zere::capability
