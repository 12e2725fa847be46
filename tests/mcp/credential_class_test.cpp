// The credential exposure of an outside MCP server from its launch: secret-marking environment names
// in any case (values never read), known packages in the program or an argument, and the overrides.

#include <gtest/gtest.h>

#include "mcp/credential_class.hpp"

namespace qel::mcp {
namespace credential_class_test {

using K = CredentialStatus;

TEST(CredentialClass, Table) {
    struct Case {
        std::string program;
        std::vector<std::string> args, envs;
        std::optional<std::string> override_text;
        bool force;
        CredentialStatus expected;
    };
    const std::vector<Case> cases{
        {"node", {}, {"service_token"}, std::nullopt, false, K::Credentialed},
        {"node", {}, {"Database_Password"}, std::nullopt, false, K::Credentialed},
        {"node", {}, {"MONKEY"}, std::nullopt, false, K::Credentialed},  // "KEY" inside a word counts
        {"node", {}, {"PATH", "HOME"}, std::nullopt, false, K::Unknown},
        {"npx", {"-y", "@modelcontextprotocol/SERVER-GITHUB"}, {}, std::nullopt, false, K::ExternalApi},
        {"/opt/server-slack/bin/run", {}, {}, std::nullopt, false, K::ExternalApi},
        {"python3", {"my_server.py"}, {}, "detect", false, K::Unknown},
        {"npx", {"server-notion"}, {"NOTION_TOKEN"}, std::nullopt, false, K::Credentialed},
        {"python3", {}, {}, "credentialed", false, K::Credentialed},
        {"python3", {}, {"API_KEY"}, "no-credentials", true, K::None},
    };
    for (const auto& c : cases) {
        auto r = classify_mcp_server(c.program, c.args, c.envs, c.override_text, c.force);
        ASSERT_TRUE(r) << c.program;
        EXPECT_EQ(*r, c.expected) << c.program << " " << (c.envs.empty() ? "" : c.envs[0]);
    }
    // "no-credentials" needs force; an override is matched exactly.
    EXPECT_EQ(classify_mcp_server("x", {}, {}, std::string("no-credentials"), false).error(),
              (ClassifyRefusal{ClassifyRefusal::Kind::ForceRequired, "no-credentials"}));
    EXPECT_EQ(classify_mcp_server("x", {}, {}, std::string("Detect"), false).error(),
              (ClassifyRefusal{ClassifyRefusal::Kind::UnknownOverride, "Detect"}));
    EXPECT_FALSE(names_a_secret("PATH"));
    EXPECT_TRUE(names_a_secret("bearer_x"));
}

}  // namespace credential_class_test
}  // namespace qel::mcp
