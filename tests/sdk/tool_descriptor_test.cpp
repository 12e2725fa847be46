// The tool descriptor's sorted form: members in byte order of their names, absent description and
// schemas as null, absent pricing terms left out; the declaration-order form is unchanged.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "zere/folds/tool_catalogue.hpp"

namespace qel::zere::capability {
namespace tool_descriptor_tests {

TEST(ToolDescriptorSorted, MembersInByteOrder) {
    ToolDescriptor d;
    d.tool_id = "search";
    d.name = "Search";
    d.version = "1.0.0";
    d.estimated_time_ms = 5;
    d.node_count = 2;
    EXPECT_EQ(json_write_compact(d.to_sorted_json()),
              R"({"description":null,"estimated_time_ms":5,"input_schema":null,"name":"Search","node_count":2,)"
              R"("output_schema":null,"requires":[],"stateless":true,"streaming":false,"tags":[],"tool_id":"search",)"
              R"("version":"1.0.0"})");
    EXPECT_EQ(json_write_record(d.to_json()).rfind(R"({"tool_id":"search","name":"Search","version":"1.0.0",)", 0), 0u);

    // Filled in another order, with pricing: the same text, "pricing_terms" in its place.
    ToolDescriptor e;
    e.pricing_terms = "free";
    e.node_count = 2;
    e.tags = {"t"};
    e.version = "1.0.0";
    e.name = "Search";
    e.tool_id = "search";
    e.estimated_time_ms = 5;
    ToolDescriptor f = d;
    f.tags = {"t"};
    f.pricing_terms = "free";
    EXPECT_EQ(json_write_compact(e.to_sorted_json()), json_write_compact(f.to_sorted_json()));
    EXPECT_NE(json_write_compact(e.to_sorted_json()).find(R"("output_schema":null,"pricing_terms":"free","requires")"),
              std::string::npos);
}

}  // namespace tool_descriptor_tests
}  // namespace qel::zere::capability
