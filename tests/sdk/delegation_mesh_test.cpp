// Delegated invocations between two nodes on 127.0.0.1: A calls a service on B with a
// root -> machine -> gateway -> sub-agent chain in "qel-delegation" and the sub-agent's envelope in
// "qel-delegation-sig"; B's verifier accepts. A child process then revokes the machine in the shared
// revocation file and B's next check refuses with "Revoked", without a restart; a corrupt file makes
// B warn and keep the floors it holds.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "sdk/delegation/invocation_verifier.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc/rpc_fixture.hpp"
#include "zere/rpc_wire/error.hpp"

namespace qel::sdk::delegation {
namespace mesh_tests {

using zere::Identity;
using zere::rpc::RpcCallContext;
using zere::rpc::RpcHeader;
using zere::rpc::UnaryOutcome;

Identity from_seed(uint8_t b) {
    std::vector<uint8_t> seed(32, b);
    return *Identity::from_seed_bytes(seed);
}

const RpcHeader* header(const std::vector<RpcHeader>& hs, std::string_view name) {
    for (const auto& h : hs)
        if (h.name == name) return &h;
    return nullptr;
}

// The service B serves: the verifier's answer (the leaf in hex) or its refusal text as status 0x8001.
rt::Task<UnaryOutcome> invoke(std::shared_ptr<InvocationVerifier> verifier, RpcCallContext ctx) {
    const RpcHeader* chain = header(ctx.request.headers, kDelegationMetadataKey);
    const RpcHeader* sig = header(ctx.request.headers, kDelegationSignatureMetadataKey);
    const std::vector<uint8_t> none;
    const std::string service = ctx.request.service;
    auto leaf =
        verifier->verify(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(service.data()), service.size()),
                         ctx.request.body.span(), chain ? chain->value : none, sig ? sig->value : none);
    if (!leaf) co_return UnaryOutcome{zere::rpc::ApplicationStatus{0x8001, Bytes::copy_from(leaf.error().to_string())}};
    zere::rpc::RpcResponse r;
    r.body = Bytes::copy_from(hex_encode(*leaf));
    co_return UnaryOutcome{std::move(r)};
}

class DelegationMesh : public zere::rpc::test::RpcFixture {
protected:
    const Identity root = from_seed(0x51), machine = from_seed(0x52), gateway = from_seed(0x53),
                   agent = from_seed(0x54);
    test::TempDir dir;
    std::filesystem::path store = dir.path / "qel-mesh" / "delegation-revocations.json";
    std::atomic<uint64_t> nonce{1};

    Result<zere::rpc::UnaryReply, zere::rpc::RpcError> call_invoke(const DelegationChain& chain,
                                                                   const std::string& body) {
        const std::string service = "acme.invoke";
        const uint64_t ts = zere::unix_now_secs();
        const std::vector<uint8_t> cap(service.begin(), service.end()), args(body.begin(), body.end());
        const auto env = DelegationSignatureEnvelope::sign(agent.keypair(), cap, args, ts, nonce++).to_bytes();
        zere::rpc::CallOptions o;
        o.request_headers.push_back(RpcHeader{std::string(kDelegationMetadataKey), chain.to_bytes()});
        o.request_headers.push_back(
            RpcHeader{std::string(kDelegationSignatureMetadataKey), std::vector<uint8_t>(env.begin(), env.end())});
        auto rpc = zere::rpc::ZereRpc::for_node(*a);
        return run(rpc.call(b->node_id(), service, Bytes::copy_from(body), std::move(o)));
    }
};

TEST_F(DelegationMesh, VerifiedThenRevokedByAnotherProcess) {
    InvocationVerifier::Config cfg;
    cfg.root = root.entity_id();
    cfg.chain_skew_seconds = 60;
    cfg.envelope_skew_seconds = 60;
    cfg.revocation_store_path = store;
    auto seen = std::make_shared<std::atomic<int>>(0);
    cfg.on_verified = std::make_shared<const InvocationVerifier::OnVerified>(
        [seen](std::vector<uint8_t> cap, const EntityId&, const EntityId&) {
        if (std::string(cap.begin(), cap.end()) == "acme.invoke") seen->fetch_add(1);
    });
    auto verifier = std::make_shared<InvocationVerifier>(std::move(cfg));
    ASSERT_TRUE(
        serve_unary(b, "acme.invoke", [verifier](RpcCallContext ctx) { return invoke(verifier, std::move(ctx)); }));

    auto gw = DelegationChain::derive_gateway(root, machine, gateway, 3600, std::nullopt);
    ASSERT_TRUE(gw);
    auto chain = gw->extend_to_subagent(gateway, agent.entity_id());
    ASSERT_TRUE(chain);

    auto ok = call_invoke(*chain, R"({"q":1})");
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(ok->body.as_string_view(), hex_encode(agent.entity_id()));
    EXPECT_EQ(seen->load(), 1);

    // Another process revokes the machine identity in the shared file.
    setenv("QEL_SDK_TEST_REVOKE_STORE", store.c_str(), 1);
    setenv("QEL_SDK_TEST_REVOKE_ISSUER", hex_encode(machine.entity_id()).c_str(), 1);
    test::ChildProcess child(
        "/proc/self/exe",
        std::vector<std::string>{"--gtest_brief=1", "--gtest_filter=RevocationStoreHelper.RevokeFromEnvironment"});
    unsetenv("QEL_SDK_TEST_REVOKE_STORE");
    unsetenv("QEL_SDK_TEST_REVOKE_ISSUER");
    auto st = child.wait_for(std::chrono::seconds(60));
    ASSERT_TRUE(st && WIFEXITED(*st) && WEXITSTATUS(*st) == 0);

    auto revoked = call_invoke(*chain, R"({"q":2})");
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().status, 0x8001);
    EXPECT_EQ(revoked.error().to_string(), "server returned status 0x8001: delegation chain does not verify: Revoked");

    // A corrupt file: B warns and keeps the machine revoked.
    {
        std::ofstream out(store, std::ios::binary | std::ios::trunc);
        out << "{not json";
    }
    ::testing::internal::CaptureStderr();
    auto still = call_invoke(*chain, R"({"q":3})");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(still);
    EXPECT_NE(still.error().to_string().find("Revoked"), std::string::npos);
    EXPECT_EQ(err, fmt::format("qel wrap: revocation store unreadable (revocation store at {} is corrupt: key must "
                               "be a string at line 1 column 2); keeping last-known floors\n",
                               store.string()));
    EXPECT_EQ(seen->load(), 1);
}

}  // namespace mesh_tests
}  // namespace qel::sdk::delegation
