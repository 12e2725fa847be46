// The two readers both faces call, the filter document and the capability-set document: each row is a
// set and a filter as a caller writes them, and whether the set matches. GPU keys leave "require_gpu"
// alone, a model's modalities are exactly its list, and the C face's record form reads the same.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.hpp"
#include "ffi/capability_json.hpp"
#include "zere/capability/filter.hpp"
#include "zere/capability/input.hpp"

namespace qel::zere::capability {
namespace {

struct Row {
    const char* set;
    const char* filter;
    bool matches;
};

const Row kRows[] = {
    // A VRAM minimum of 0 passes a node without a GPU: a missing "gpu.vram_gb" reads 0.
    {R"({})", R"({"min_vram_gb": 0})", true},
    {R"({"tags": ["hardware.gpu.vendor=nvidia"]})", R"({"gpu_vendor": "nvidia"})", true},
    {R"({"tags": ["hardware.gpu.vram_gb=24"]})", R"({"min_vram_gb": 24})", true},
    {R"({"tags": ["hardware.gpu.vram_gb=24"]})", R"({"min_vram_gb": 25})", false},
    // Only the key itself asks for a GPU.
    {R"({"tags": ["hardware.gpu.vendor=nvidia"]})", R"({"gpu_vendor": "nvidia", "require_gpu": true})", false},
    {R"({"hardware": {"gpu": {"vendor": "nvidia", "vram_gb": 24}}})", R"({"gpu_vendor": "nvidia", "min_vram_gb": 24})",
     true},
    {R"({"hardware": {"gpu": {"vendor": "amd"}}})", R"({"gpu_vendor": "nvidia"})", false},
    // No modality is implied: a model without a list has none.
    {R"({"models": [{"model_id": "llama"}]})", R"({"require_modalities": ["text"]})", false},
    {R"({"models": [{"model_id": "llama"}]})", R"({"require_models": ["llama"]})", true},
    {R"({"models": [{"model_id": "m", "modalities": ["code", "text"]}]})", R"({"require_modalities": ["text"]})", true},
    {R"({"models": [{"model_id": "m", "modalities": ["code"]}]})", R"({"require_modalities": ["text"]})", false},
};

CapabilitySet set_of(const char* doc) {
    auto set = capability_set_from_input(nlohmann::json::parse(doc));
    EXPECT_TRUE(set.has_value()) << doc;
    return set ? *set : CapabilitySet{};
}

CapabilityFilter filter_of(const char* doc) {
    auto f = capability_filter_from_input(nlohmann::json::parse(doc));
    EXPECT_TRUE(f.has_value()) << doc;
    return f ? *f : CapabilityFilter{};
}

std::set<std::string> texts_of(const CapabilitySet& s) {
    std::set<std::string> out;
    for (const auto& t : s.tags) out.insert(t.to_string());
    return out;
}

TEST(CapabilityReaders, RowsMatchAsWritten) {
    for (const Row& row : kRows) {
        const CapabilitySet set = set_of(row.set);
        const CapabilityFilter f = filter_of(row.filter);
        EXPECT_EQ(f.matches(set), row.matches) << row.set << " with " << row.filter;
    }
}

TEST(CapabilityReaders, GpuKeysLeaveRequireGpuUnset) {
    for (const char* doc : {R"({"gpu_vendor": "nvidia"})", R"({"min_vram_gb": 0})", R"({"min_vram_gb": 24})",
                            R"({"gpu_vendor": "nobody", "min_vram_gb": 1})"}) {
        const CapabilityFilter f = filter_of(doc);
        EXPECT_FALSE(f.require_gpu) << doc;
        const auto required = f.to_tag_clauses().required;
        EXPECT_EQ(std::find(required.begin(), required.end(), "gpu:present"), required.end()) << doc;
    }
    EXPECT_TRUE(filter_of(R"({"require_gpu": true})").require_gpu);
}

TEST(CapabilityReaders, ModalitiesAreTheListInOrder) {
    auto model =
        model_from_input(nlohmann::json::parse(R"({"model_id": "m", "modalities": ["code", "text", "code"]})"));
    ASSERT_TRUE(model.has_value());
    EXPECT_EQ(model->modalities, (std::vector<Modality>{Modality::Code, Modality::Text, Modality::Code}));
    auto bare = model_from_input(nlohmann::json::parse(R"({"model_id": "m"})"));
    ASSERT_TRUE(bare.has_value());
    EXPECT_TRUE(bare->modalities.empty());

    const auto tags = texts_of(set_of(R"({"models": [{"model_id": "m", "modalities": ["code", "text"]}]})"));
    EXPECT_TRUE(tags.count("software.model.0.modalities=code,text")) << *tags.begin();
    const auto none = texts_of(set_of(R"({"models": [{"model_id": "llama"}]})"));
    EXPECT_EQ(none, (std::set<std::string>{"software.model.0.id=llama"}));

    auto bad = model_from_input(nlohmann::json::parse(R"({"modalities": ["Smell"]})"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(),
              "Invalid modality: smell. Use one of: text, image, audio, video, code, embedding, tool-use");
}

// The C face reads its record (object or nine-value array form) and hands it to the same reader.
TEST(CapabilityReaders, CFaceRecordReadsTheSameFilter) {
    const char* forms[][2] = {
        {R"({"gpu_vendor": "nvidia", "min_vram_gb": 24})", R"([[], [], [], null, false, "nvidia", 24, null, []])"},
        {R"({"min_vram_gb": 0})", R"([[], [], [], null, false, null, 0, null, []])"},
        {R"({"require_modalities": ["TEXT"], "require_gpu": true})",
         R"([[], [], [], null, true, null, null, null, ["TEXT"]])"},
    };
    for (const auto& form : forms) {
        const CapabilityFilter expected = filter_of(form[0]);
        for (const char* text : form) {
            json_record::Json doc;
            auto rec = json_record::read_text(text, ffi::kCapabilityFilterSpec, doc);
            ASSERT_TRUE(rec.has_value()) << text << ": " << rec.error().to_string();
            auto f = ffi::capability_filter_into(*rec);
            ASSERT_TRUE(f.has_value()) << text;
            EXPECT_EQ(*f, expected) << text;
        }
    }
}

}  // namespace
}  // namespace qel::zere::capability
