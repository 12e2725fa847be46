// Scope filters: the verdict of each kind over a node's scope tags, and the binding document.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "zere/capability/scope.hpp"

namespace qel::zere::capability {
namespace {

TEST(ScopeFilterTest, VerdictsTable) {
    using V = std::vector<std::string>;
    const V none = {"hardware.gpu", "plain"};
    const V acme = {"scope:tenant:acme"};
    const V other = {"scope:tenant:other"};
    const V eu = {"scope:region:eu"};
    const V both = {"scope:tenant:acme", "scope:region:eu"};
    const V local = {"scope:subnet-local"};
    const V empty_names = {"scope:tenant:", "scope:region:"};
    const V upper = {"scope:tenant:ACME"};

    struct Row {
        const char* name;
        ScopeFilter scope;
        std::vector<std::pair<V, bool>> cases;
    };
    const std::vector<Row> rows = {
        {"any", ScopeFilter::any(), {{none, true}, {acme, true}, {eu, true}, {local, false}}},
        {"global only",
         ScopeFilter::global_only(),
         {{none, true}, {acme, false}, {eu, false}, {local, false}, {empty_names, true}}},
        {"tenant acme",
         ScopeFilter::tenant("acme"),
         {{none, true},
          {acme, true},
          {other, false},
          {eu, false},
          {both, true},
          {upper, false},
          {empty_names, true},
          {local, false}}},
        {"tenants", ScopeFilter::tenants({"x", "acme"}), {{acme, true}, {other, false}, {none, true}, {eu, false}}},
        {"region eu",
         ScopeFilter::region("eu"),
         {{none, true}, {eu, true}, {acme, false}, {both, true}, {V{"scope:region:us"}, false}}},
        {"regions", ScopeFilter::regions({"us", "eu"}), {{eu, true}, {acme, false}, {none, true}}},
        {"region us with a tenant and region eu", ScopeFilter::region("us"), {{both, false}}},
        // SameSubnet is decided by the caller from subnet membership.
        {"same subnet", ScopeFilter::same_subnet(), {{none, false}, {local, false}}},
    };
    for (const Row& row : rows) {
        for (const auto& [tags, expected] : row.cases)
            EXPECT_EQ(row.scope.matches(tags), expected) << row.name << " / " << (tags.empty() ? "" : tags.front());
    }
}

TEST(ScopeFilterTest, BindingDocument) {
    using nlohmann::json;
    struct Ok {
        json doc;
        ScopeFilter::Kind kind;
    };
    const std::vector<Ok> oks = {
        {json{{"kind", "any"}}, ScopeFilter::Kind::Any},
        {json{{"kind", "globalOnly"}}, ScopeFilter::Kind::GlobalOnly},
        {json{{"kind", "global_only"}}, ScopeFilter::Kind::GlobalOnly},
        {json{{"kind", "sameSubnet"}}, ScopeFilter::Kind::SameSubnet},
        {json{{"kind", "tenant"}, {"tenant", "acme"}}, ScopeFilter::Kind::Tenant},
        {json{{"kind", "regions"}, {"regions", {"eu", "us"}}}, ScopeFilter::Kind::Regions},
    };
    for (const auto& ok : oks) {
        auto s = scope_filter_from_input(ok.doc);
        ASSERT_TRUE(s.has_value()) << ok.doc.dump();
        EXPECT_EQ(s->kind, ok.kind) << ok.doc.dump();
    }
    auto t = scope_filter_from_input(json{{"kind", "tenants"}, {"tenants", {"a", "b"}}});
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->matches(std::vector<std::string>{"scope:tenant:b"}));

    // A missing kind: required at the C interface, "any" for Python.
    EXPECT_FALSE(scope_filter_from_input(json::object()).has_value());
    EXPECT_EQ(scope_filter_from_input(json::object(), false)->kind, ScopeFilter::Kind::Any);

    auto unknown = scope_filter_from_input(json{{"kind", "Any\""}});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message,
              "unknown scope filter kind \"Any\\\"\"; expected one of: any, global_only, same_subnet, tenant, "
              "tenants, region, regions");
    for (const json& bad : {json{{"kind", "tenant"}}, json{{"kind", "regions"}, {"regions", "eu"}},
                            json{{"kind", "region"}, {"region", 3}}, json::array()})
        EXPECT_FALSE(scope_filter_from_input(bad).has_value()) << bad.dump();
}

}  // namespace
}  // namespace qel::zere::capability
