// The capability records of the mesh exports: capability sets (what an announcement carries),
// requirements and scopes, read by the record reader and converted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_record.hpp"
#include "ffi/zere/capability_records.hpp"

namespace qel::ffi {
namespace {

namespace capt = qel::zere::capability;

// The set of `text`, or the reading failure (-3) / the unknown modality (also -3) as nullopt.
std::optional<capt::CapabilitySet> set_of(const std::string& text) {
    json_record::Json doc;
    auto rec = json_record::read_text(text, kCapabilitySetSpec, doc);
    if (!rec) return std::nullopt;
    auto set = capability_set_into(*rec);
    if (!set) return std::nullopt;
    return std::move(*set);
}

std::vector<std::string> tag_texts(const capt::CapabilitySet& s) {
    std::vector<std::string> out;
    for (const auto& t : s.tags) out.push_back(t.to_string());
    return out;
}

TEST(CapabilitySetRecord, EmptyAndNullSectionsGiveTheEmptySet) {
    for (const char* text : {"{}", " {} \n", R"({"hardware":null,"software":null,"limits":null})",
                             R"({"zz":1,"zz":"x"})", R"({"tags":[""]})", R"({"tags":["scope:tenant:"]})"}) {
        auto s = set_of(text);
        ASSERT_TRUE(s) << text;
        EXPECT_TRUE(s->tags.empty()) << text;
    }
}

TEST(CapabilitySetRecord, RefusedTexts) {
    const char* refused[] = {
        "",
        "null",
        "[1]",
        "{} x",
        R"({"models":null})",
        R"({"tools":null})",
        R"({"tags":null})",
        R"({"tags":[],"tags":[]})",
        R"({"hardware":{"gpu":{"vram_gb":null}}})",
        R"({"hardware":{"gpu":{"vram_gb":1.5}}})",
        R"({"hardware":{"memory_gb":-1}})",
        R"({"hardware":{"memory_gb":4294967296}})",
        R"({"hardware":{"additional_gpus":[{"vram_gb":"8"}]}})",
        R"({"hardware":{"accelerators":[{"kind":null}]}})",
        R"({"software":{"runtimes":[["python",3]]}})",
        R"({"software":{"runtimes":null}})",
        R"({"tools":[{"tool_id":"t","input_schema":{"type":"object"}}]})",
        R"({"models":[{"model_id":"m","modalities":["text",""]}]})",
        R"({"models":[{"model_id":"m","modalities":["smell"]}]})",
    };
    for (const char* text : refused) EXPECT_FALSE(set_of(text)) << text;
    // 127 levels of nesting read; 128 do not.
    auto nested = [](int levels) {
        return "{\"x\":" + std::string(static_cast<size_t>(levels - 1), '[') +
               std::string(static_cast<size_t>(levels - 1), ']') + "}";
    };
    EXPECT_TRUE(set_of(nested(127)));
    EXPECT_FALSE(set_of(nested(128)));
}

TEST(CapabilitySetRecord, HardwareClampsAndCpuPair) {
    auto s = set_of(R"({"hardware":{"cpu_threads":16}})");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->tags.empty());
    s = set_of(R"({"hardware":{"cpu_cores":8}})");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->contains("hardware.cpu_cores=8"));
    EXPECT_TRUE(s->contains("hardware.cpu_threads=8"));
    s = set_of(R"({"hardware":{"cpu_cores":100000,"cpu_threads":200000,
        "gpu":{"vendor":"NVIDIA","compute_units":70000,"fp16_tflops_x10":70000,"vram_gb":24}}})");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->contains("hardware.cpu_cores=65535"));
    EXPECT_TRUE(s->contains("hardware.cpu_threads=65535"));
    EXPECT_TRUE(s->contains("hardware.gpu.vendor=nvidia"));
    EXPECT_TRUE(s->contains("hardware.gpu.compute_units=65535"));
    EXPECT_TRUE(s->contains("hardware.gpu.fp16_tflops_x10=70000"));
    s = set_of(R"({"hardware":{"gpu":{"vendor":"acme"}}})");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->contains("hardware.gpu"));
    for (const auto& t : tag_texts(*s)) EXPECT_EQ(t.find("vendor"), std::string::npos) << t;
}

TEST(CapabilitySetRecord, SoftwareModelsToolsTagsAndLimits) {
    auto s = set_of(R"({"software":{"os":"linux","runtimes":[["python"],["cuda","12.1","extra"]]},
        "models":[{"model_id":"llama","family":"llama","modalities":["IMAGE","image","TEXT"]}],
        "tools":[{"tool_id":"grep","name":"grep","input_schema":"{\"type\":\"object\"}"}],
        "tags":["scope:tenant:acme","scope:tenant:acme","scope:region:eu","gpu-box"],
        "limits":{"max_batch_size":4,"rate_limit_rpm":0}})");
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->contains("software.os=linux"));
    EXPECT_TRUE(s->contains("software.runtime.cuda=12.1"));
    for (const auto& t : tag_texts(*s)) EXPECT_EQ(t.find("runtime.python"), std::string::npos) << t;
    EXPECT_TRUE(s->contains("software.model.0.id=llama"));
    EXPECT_TRUE(s->contains("software.model.0.modalities=image,image,text"));  // the list as given
    EXPECT_TRUE(s->contains("software.tool.0.tool_id=grep"));
    EXPECT_EQ(s->metadata.at("tool::grep::input_schema"), "{\"type\":\"object\"}");
    EXPECT_TRUE(s->contains("software.tool.0.version=1.0.0"));
    EXPECT_TRUE(s->contains("software.tool.0.stateless=true"));
    EXPECT_TRUE(s->contains("scope:tenant:acme"));
    EXPECT_TRUE(s->contains("scope:region:eu"));
    EXPECT_TRUE(s->contains("gpu-box"));
    EXPECT_TRUE(s->contains("hardware.limits.max_batch_size=4"));
    for (const auto& t : tag_texts(*s)) EXPECT_EQ(t.find("rate_limit_rpm"), std::string::npos) << t;
    size_t tenant_tags = 0;
    for (const auto& t : tag_texts(*s)) tenant_tags += t == "scope:tenant:acme";
    EXPECT_EQ(tenant_tags, 1u);
}

std::optional<capt::CapabilityRequirement> requirement_of(const std::string& text) {
    json_record::Json doc;
    auto rec = json_record::read_text(text, kCapabilityRequirementSpec, doc);
    if (!rec) return std::nullopt;
    auto r = capability_requirement_into(*rec);
    if (!r) return std::nullopt;
    return std::move(*r);
}

TEST(CapabilityRequirementRecord, WeightsAreClampedAndNullsRefused) {
    auto r = requirement_of("{}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->prefer_more_memory, 0.0f);
    r = requirement_of(R"({"prefer_more_vram":3,"prefer_more_memory":-0.5,"prefer_loaded_models":1e39,
        "prefer_faster_inference":0.25,"filter":{"min_vram_gb":8,"require_gpu":false}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->prefer_more_vram, 1.0f);
    EXPECT_EQ(r->prefer_more_memory, 0.0f);
    EXPECT_EQ(r->prefer_loaded_models, 1.0f);
    EXPECT_EQ(r->prefer_faster_inference, 0.25f);
    EXPECT_FALSE(r->filter.require_gpu);  // a VRAM minimum alone does not ask for a GPU
    EXPECT_EQ(r->filter.min_vram_gb, 8u);
    for (const char* bad :
         {R"({"prefer_more_vram":"1"})", R"({"prefer_more_vram":null})", R"({"filter":null})",
          R"({"filter":{"require_modalities":["Text","nope"]}})", R"({"filter":{},"filter":{}})", R"([{},0,0,0])"})
        EXPECT_FALSE(requirement_of(bad)) << bad;
    EXPECT_TRUE(requirement_of(R"([{},0,0.5,0,1])"));
}

// 0 a scope, -3 a reading failure, -12 a refused conversion.
int scope_code(const std::string& text) {
    json_record::Json doc;
    auto rec = json_record::read_text(text, kScopeFilterSpec, doc);
    if (!rec) return -3;
    return scope_filter_into(*rec) ? 0 : -12;
}

TEST(ScopeFilterRecord, KindsAndRefusals) {
    const std::pair<const char*, int> cases[] = {
        {"{}", -3},
        {R"({"kind":null})", -3},
        {R"({"kind":"any","kind":"any"})", -3},
        {R"({"kind":"region","region":"eu","tenant":5})", -3},
        {R"({"kind":"any"})", 0},
        {R"({"kind":"Any"})", -12},
        {R"({"kind":"globalOnly"})", 0},
        {R"({"kind":"global_only"})", 0},
        {R"({"kind":"sameSubnet"})", 0},
        {R"({"kind":"tenant","tenant":""})", -12},
        {R"({"kind":"tenant"})", -12},
        {R"({"kind":"tenants","tenants":[""]})", -12},
        {R"({"kind":"tenants","tenants":["","a"]})", 0},
        {R"({"kind":"regions","regions":null})", -12},
        {R"({"kind":"region","region":"eu","x":{"y":[1,{"z":null}]}})", 0},
        {R"(["tenant","acme",null,null,null])", 0},
    };
    for (const auto& [text, code] : cases) EXPECT_EQ(scope_code(text), code) << text;
    json_record::Json doc;
    auto rec = json_record::read_text(R"({"kind":"tenants","tenants":["","a",""]})", kScopeFilterSpec, doc);
    ASSERT_TRUE(rec);
    auto scope = scope_filter_into(*rec);
    ASSERT_TRUE(scope);
    EXPECT_EQ(scope->kind, capt::ScopeFilter::Kind::Tenants);
    EXPECT_EQ(scope->names, (std::unordered_set<std::string>{"a"}));
}

}  // namespace
}  // namespace qel::ffi
