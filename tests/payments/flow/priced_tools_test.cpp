// A paid publication's terms: every tool priced, and each tool's announced accepts[] registered under
// its name and its tool id for exactly as long as the registrations are held.

#include "mcp/lowering.hpp"
#include "payments/flow/fixtures_flow.hpp"
#include "payments/flow/mcp_gate.hpp"

namespace qel::payments::flow::test_flow {
namespace priced_tools_test {

struct PricedTools : FlowFixture {
    std::string terms(const std::string& capability, const std::string& amount) {
        PricingTerms t;
        t.object = "qel.pricing.terms@1";
        t.provider = provider->entity_id();
        t.capability = capability;
        t.accepts.push_back(entry(mock_entry(amount)));
        t.asset_registry = *registry.registry_ref();
        return *t.canonical_bytes();
    }
};

TEST_F(PricedTools, EveryToolPricedAndTermsHeldUnderNameAndToolId) {
    auto engine = std::make_shared<engine::PaymentEngine>(rt->handle(), engine_config());
    const std::string spaced = "echo twice";  // not a valid tool id: published under another one
    const std::string spaced_id = mcp::tool_id_for(spaced);
    ASSERT_NE(spaced_id, spaced);
    const std::map<std::string, std::string> pricing{
        {"echo", terms("7/echo", "5")}, {spaced, terms("7/" + spaced_id, "9")}, {"broken", "{not terms"}};
    EXPECT_EQ(unpriced_tools({"echo", "free", spaced, "also free"}, pricing),
              (std::vector<std::string>{"free", "also free"}));
    EXPECT_TRUE(unpriced_tools({"echo", spaced}, pricing).empty());

    auto held = register_priced_tools(*engine, pricing);
    EXPECT_EQ(held.size(), 3u);
    ASSERT_TRUE(engine->registered_terms("echo"));
    EXPECT_EQ(engine->registered_terms("echo")->accepts_raw, std::vector<std::string>{mock_entry("5")});
    ASSERT_TRUE(engine->registered_terms(spaced));
    ASSERT_TRUE(engine->registered_terms(spaced_id));
    EXPECT_EQ(engine->registered_terms(spaced_id)->accepts_raw, std::vector<std::string>{mock_entry("9")});
    EXPECT_FALSE(engine->registered_terms("broken"));  // terms that do not parse price nothing
    held.clear();
    EXPECT_FALSE(engine->registered_terms("echo"));
    EXPECT_FALSE(engine->registered_terms(spaced_id));
}

}  // namespace priced_tools_test
}  // namespace qel::payments::flow::test_flow
