// The invoke handler called directly: the order of its checks (delegation before scope, arguments
// before payment, payment before the invocation check, the check before the tool), the handler's own
// payment schematics, and what the invocation check is told.

#include <gtest/gtest.h>

#include <atomic>

#include "mcp/invoke_handler.hpp"
#include "mcp/schema.hpp"
#include "runtime/runtime.hpp"
#include "support/process.hpp"

namespace qel::mcp {
namespace handler_tests {

using nlohmann::json;

class CountingInvoker final : public ToolInvoker {
public:
    rt::Task<InvokeOutcome> invoke(std::string, json) override {
        calls.fetch_add(1);
        co_return text_result("ran", false);
    }
    std::atomic<int> calls{0};
};

struct Handler : ::testing::Test {
    std::shared_ptr<rt::Runtime> runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1});
    std::shared_ptr<CountingInvoker> invoker = std::make_shared<CountingInvoker>();

    std::shared_ptr<BridgedToolState> state() {
        auto s = std::make_shared<BridgedToolState>();
        s->tool_name = "t";
        s->tool_id = "t";
        s->owner_scope = {7};
        s->invoker = invoker;
        return s;
    }
    zere::rpc::UnaryOutcome call(std::shared_ptr<BridgedToolState> s, std::string body,
                                 std::vector<zere::rpc::RpcHeader> headers = {}, uint64_t origin = 7) {
        zere::rpc::RpcCallContext ctx;
        ctx.request.service = s->tool_id;
        ctx.request.body = Bytes::copy_from(body);
        ctx.request.headers = std::move(headers);
        ctx.caller_origin_hash = origin;
        return *rt::block_on(runtime->handle(), invoke_bridged_tool(std::move(s), std::move(ctx)));
    }
    static std::pair<uint16_t, std::string> app(const zere::rpc::UnaryOutcome& o) {
        if (const auto* a = std::get_if<zere::rpc::ApplicationStatus>(&o))
            return {a->code, std::string(a->body.span().begin(), a->body.span().end())};
        if (const auto* r = std::get_if<zere::rpc::RpcResponse>(&o))
            return {r->status.code(), std::string(r->body.span().begin(), r->body.span().end())};
        return {0xFFFF, std::get<zere::rpc::HandlerError>(o).message};
    }
};

TEST_F(Handler, OrderOfChecks) {
    // A chain header without its signature is refused even for a caller in scope.
    auto s = state();
    sdk::delegation::InvocationVerifier::Config cfg;
    s->delegation_verifier = std::make_shared<sdk::delegation::InvocationVerifier>(std::move(cfg));
    EXPECT_EQ(
        app(call(s, "{}", {{"qel-delegation", {1}}})),
        std::make_pair(kStatusDelegationRefused, std::string("delegation chain present but signature header missing")));
    EXPECT_EQ(app(call(s, "{}", {{"qel-delegation", {1}}, {"qel-delegation-sig", std::vector<uint8_t>(80)}})),
              std::make_pair(kStatusDelegationRefused, std::string("malformed delegation chain")));
    // Without a verifier the header means nothing; scope decides, before the arguments are read.
    auto plain = state();
    EXPECT_EQ(app(call(plain, "not json", {{"qel-delegation", {1}}}, 8)).first, kStatusNotAdmitted);
    plain->allow_any_caller = true;
    EXPECT_EQ(app(call(plain, "not json", {}, 8)).first, kStatusBadRequest);

    // A priced tool: bad arguments come first, then the missing gate, both without running the tool.
    auto priced = state();
    priced->priced = true;
    EXPECT_EQ(app(call(priced, "[]")).first, kStatusBadRequest);
    auto missing = call(priced, "{}", {{"qel-payment-quote", {'q'}}});
    const auto& r = std::get<zere::rpc::RpcResponse>(missing);
    EXPECT_EQ(r.status, zere::rpc::RpcStatus::application(0x8006));
    EXPECT_EQ(std::string(r.body.span().begin(), r.body.span().end()),
              "tool is priced but the provider has no payment gate configured (fail-closed)");
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(*FailureSchematic::from_json(std::string(r.headers[0].value.begin(), r.headers[0].value.end())),
              gate_missing_failure("t"));

    // The invocation check: told the tool id, the origin and whether the call was delegated; its
    // refusal is 0x8007 and the tool does not run.
    auto checked = state();
    std::string seen;
    checked->invocation_check = std::make_shared<const InvocationCheck>(
        [&seen](std::string tool, uint64_t origin, bool delegated) -> rt::Task<std::optional<std::string>> {
            seen = tool + "/" + std::to_string(origin) + "/" + (delegated ? "d" : "-");
            co_return std::optional<std::string>("operator said no");
        });
    EXPECT_EQ(app(call(checked, "")), std::make_pair(kStatusCheckRefused, std::string("operator said no")));
    EXPECT_EQ(seen, "t/7/-");
    EXPECT_EQ(invoker->calls.load(), 0);
    EXPECT_EQ(app(call(state(), "")).first, 0);
    EXPECT_EQ(invoker->calls.load(), 1);
}

TEST(Blake2sOracle, NullSchemaHashMatchesPython) {
    int status = -1;
    const std::string out = qel::test::run_capture(
        std::string(QEL_PYTHON) + " -c \"import hashlib; print(hashlib.blake2s(b'null').hexdigest()[:32])\"", &status);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(out.substr(0, 32), "b6de5703f936eebc91e575cb87ebf0a6");
    EXPECT_EQ(tool_schema_hash(json(nullptr)), out.substr(0, 32));
}

}  // namespace handler_tests
}  // namespace qel::mcp
