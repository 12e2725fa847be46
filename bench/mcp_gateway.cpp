// A steady invoke of a bridged tool through the capability gateway, beside a direct call of the same
// tool by an MCP client, in the same run. The MCP server is the SDK's (tests/mcp/interop/server.mjs,
// the packages scripts/deps.sh installs), reached through the SDK's stdio client (peer.mjs), one
// JSON command per line:
//   mcp_gateway/steady_invoke   the consent-gated invoke of "search" by node `a`'s gateway (pin store
//                               on disk, pin approved): a -> b -> MCP client -> MCP server -> b -> a;
//                               beside the same tools/call sent to that client by this process.
//   mcp_gateway/quick_tool_vs_rpc   the same invoke of a tool that answers at once (the MCP client is
//                               not asked), beside a bare unary round trip a -> b -> a of the same
//                               arguments on the same two nodes: what the gateway adds to the round
//                               trip (1 when nothing).
//   mcp_gateway/rpc_vs_direct   that bare round trip beside the direct MCP call: a steady invoke costs
//                               about one round trip plus one MCP call, so it reaches half of the
//                               direct call only while the round trip is no slower than the MCP call.
// Each case also reports the median of a call (for the invoke also of its stages: a -> b until the
// tool is entered, the MCP call, b -> a from the tool's answer) and, per call, the process's context
// switches and CPU time.
// Prints `RATIO mcp_gateway/steady_invoke` (target 0.5) and the two ratios above (no target). Skips
// with the reason when node or the packages are missing.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "mcp/gateway/consent_gate.hpp"
#include "mcp/gateway/describe_cache.hpp"
#include "mcp/gateway/pin_cache.hpp"
#include "mcp/lowering.hpp"
#include "mcp/publisher.hpp"
#include "mcp/results.hpp"
#include "mcp/schema.hpp"
#include "mesh_pair.hpp"
#include "ratio.hpp"
#include "sdk/pins/store.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/serve_loop/serve_loop.hpp"
#include "zere/rpc/serve_loop/unary.hpp"

extern char** environ;

namespace {

using namespace qel;
using nlohmann::json;
namespace fs = std::filesystem;

const fs::path kInterop = fs::path(QEL_SOURCE_DIR) / "tests/mcp/interop";

// The SDK's stdio client in a child process: one command line in, one answer line out.
class SdkPeer {
public:
    SdkPeer() {
        if (!fs::exists(kInterop / "node_modules/@modelcontextprotocol/sdk")) {
            error = "the MCP SDK packages are missing (scripts/deps.sh installs them)";
            return;
        }
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            error = "pipe failed";
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        const std::string script = (kInterop / "peer.mjs").string();
        std::vector<char*> argv{const_cast<char*>("node"), const_cast<char*>(script.c_str()), nullptr};
        const int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (rc != 0) {
            pid_ = -1;
            error = "node is missing (scripts/deps.sh installs it)";
        }
    }
    ~SdkPeer() {
        if (to_ >= 0) close(to_);  // the client ends at the end of its input
        if (pid_ > 0) {
            for (int i = 0; i < 100; ++i) {
                if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (pid_ > 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        if (from_ >= 0) close(from_);
    }
    SdkPeer(const SdkPeer&) = delete;
    SdkPeer& operator=(const SdkPeer&) = delete;

    // One command and its answer (30 s at most); none when the client is gone or silent.
    std::optional<json> ask(const json& command) {
        std::lock_guard lock(mu_);
        std::string line = command.dump();
        line += '\n';
        for (std::size_t sent = 0; sent < line.size();) {
            const ssize_t n = write(to_, line.data() + sent, line.size() - sent);
            if (n <= 0) return std::nullopt;
            sent += static_cast<std::size_t>(n);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string answer = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                auto parsed = json::parse(answer, nullptr, false);
                if (parsed.is_discarded()) return std::nullopt;
                return parsed;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            const ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::string error;

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string buffer_;
    std::mutex mu_;
};

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The process's context switches and CPU time per call since `start`, as counters of the case.
void report_usage(benchmark::State& state, const qel::bench::ProcessUsage& start) {
    const auto end = qel::bench::ProcessUsage::now();
    const auto calls = static_cast<double>(std::max<int64_t>(1, state.iterations()));
    state.counters["switches"] = (end.switches - start.switches) / calls;
    state.counters["cpu_us"] = (end.cpu_us - start.cpu_us) / calls;
}

double median_us(std::vector<int64_t>& v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return static_cast<double>(v[v.size() / 2]) / 1000.0;
}

// When the tool was entered and when it answered (steady clock, ns), for the stages of an invoke.
std::atomic<int64_t> g_tool_entered{0}, g_tool_answered{0};
// While set, the tool answers at once with the result the client gives for the benchmark's arguments.
std::atomic<bool> g_quick_tool{false};
constexpr std::string_view kQuickResult =
    R"({"content":[{"type":"text","text":"x,x-1"}],"structuredContent":{"hits":["x","x-1"]}})";

// Forwards each call to the SDK client's tools/call.
class SdkInvoker final : public mcp::ToolInvoker {
public:
    explicit SdkInvoker(SdkPeer& peer) : peer_(peer) {}
    rt::Task<mcp::InvokeOutcome> invoke(std::string tool_name, json arguments) override {
        g_tool_entered = now_ns();
        if (g_quick_tool) {
            auto quick = mcp::read_call_tool_result(kQuickResult);
            g_tool_answered = now_ns();
            if (!quick) co_return mcp::McpError::protocol(-1, quick.error().message);
            co_return std::move(*quick);
        }
        auto answer = peer_.ask(json{{"op", "call"}, {"name", tool_name}, {"arguments", std::move(arguments)}});
        if (!answer || !answer->contains("result")) co_return mcp::McpError::protocol(-1, "client failed");
        auto r = mcp::read_call_tool_result((*answer)["result"].dump());
        g_tool_answered = now_ns();
        if (!r) co_return mcp::McpError::protocol(-1, r.error().message);
        co_return std::move(*r);
    }

private:
    SdkPeer& peer_;
};

constexpr std::string_view kEchoService = "bench.gateway.echo";

const json kArguments{{"query", "x"}};

struct Setup {
    bench::MeshPair pair{2};
    SdkPeer peer;
    fs::path dir;
    std::optional<mcp::ToolPublication> publication;
    mcp::GatewayHandles handles;
    std::optional<zere::rpc::serve::ServeHandle> echo;
    std::optional<mcp::CapabilityId> cap;
    std::string error;

    Setup() {
        if (!pair.up()) {
            error = pair.error;
            return;
        }
        if (!peer.error.empty()) {
            error = peer.error;
            return;
        }
        // b publishes the server's tools, its invoker forwarding to the client.
        auto listed = peer.ask(json{{"op", "list"}});
        if (!listed || !listed->contains("tools")) {
            error = "the MCP client did not list the tools";
            return;
        }
        std::vector<mcp::Tool> tools;
        for (const auto& t : (*listed)["tools"]) {
            auto read = mcp::read_tool(t.dump());
            if (!read) {
                error = "tool: " + read.error().message;
                return;
            }
            tools.push_back(std::move(*read));
        }
        mcp::WrapConfig config;
        config.owner_origins = {pair.a->identity().origin_hash()};
        auto pub = rt::block_on(pair.rt_b->handle(), mcp::ServerPublisher::for_node(pair.b).publish_tools(
                                                         tools, std::make_shared<SdkInvoker>(peer), config, {}));
        if (!pub || !*pub) {
            error = "publish failed";
            return;
        }
        publication = std::move(**pub);
        // b also serves a bare echo, through the same serving path as the bridged tool.
        auto echo_handler =
            zere::rpc::unary_handler([](zere::rpc::RpcCallContext ctx) -> rt::Task<zere::rpc::UnaryOutcome> {
                zere::rpc::RpcResponse response;
                response.body = std::move(ctx.request.body);
                co_return response;
            });
        auto served =
            zere::rpc::serve::serve_rpc(zere::rpc::RpcNodeParts::of(*pair.b), std::string(kEchoService), echo_handler);
        if (!served) {
            error = "serve echo: " + served.error().to_string();
            return;
        }
        echo = std::move(*served);
        // a's gateway: the pin store on disk with the capability approved, nothing else granting.
        char tmpl[] = "/tmp/qel-bench-pins-XXXXXX";
        if (!mkdtemp(tmpl)) {
            error = "mkdtemp failed";
            return;
        }
        dir = tmpl;
        const fs::path pins = dir / "mcp-pins.json";
        cap = *mcp::CapabilityId::parse(std::to_string(pair.b->node_id()) + "/search");
        sdk::pins::PinStore store(pair.rt_a->handle(), pins);
        auto approved = rt::block_on(pair.rt_a->handle(), store.approve(*cap));
        if (!approved || !*approved) {
            error = "pin approve failed";
            return;
        }
        handles.pin_store_path = pins;
        handles.pins = std::make_shared<mcp::PinCache>(pins);
        handles.gateway = *mcp::ZereGateway::create(pair.a);
        handles.consent = std::make_shared<mcp::ConsentSets>();
        // A steady invoke finds the pin store as it was read last: the cache keeps a file's records
        // only once the file is older than the file system's clock can tell apart, so the approval
        // just written must settle first (else nearly every call measured reads the file again).
        std::this_thread::sleep_for(mcp::PinCache::kSettled + std::chrono::milliseconds(100));
        // The MCP client and server run warm before anything is measured: their first thousands of
        // calls run up to three times slower while the engine compiles their code, which counted
        // against whichever case ran first, and made a direct call of the first seconds the slower
        // reference (the ratio higher than the steady state's).
        const json warm{{"op", "call"}, {"name", "search"}, {"arguments", kArguments}};
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
             std::chrono::steady_clock::now() < until;)
            if (!peer.ask(warm)) {
                error = "the MCP client failed a warm-up call";
                return;
            }
        // b's announcement reaches a's index (the gateway keeps describe answers under it).
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!mcp::announcement_stamp(*pair.a, pair.b->node_id())) {
            if (std::chrono::steady_clock::now() > end) {
                error = "b's announcement did not reach a";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~Setup() {
        handles = {};
        echo.reset();
        publication.reset();
        if (!dir.empty()) fs::remove_all(dir);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

// The consent-gated invoke, with the medians of its stages: a -> b until the tool is entered, the
// tool (the MCP call, or nothing for the quick tool), b -> a from the tool's answer.
void gateway_invoke(benchmark::State& state, bool quick) {
    Setup& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    g_quick_tool = quick;
    std::vector<int64_t> there, tool, back, whole;
    const auto start = qel::bench::ProcessUsage::now();
    for (auto _ : state) {
        const int64_t t0 = now_ns();
        auto r = rt::block_on(s.pair.rt_a->handle(), mcp::invoke_text(s.handles, *s.cap, kArguments));
        const int64_t t1 = now_ns();
        if (!r || r->find(R"("status":"ok")") == std::string::npos || r->find("x-1") == std::string::npos) {
            g_quick_tool = false;
            return state.SkipWithError(("invoke failed: " + (r ? *r : std::string("no result"))).c_str());
        }
        benchmark::DoNotOptimize(r);
        there.push_back(g_tool_entered - t0);
        tool.push_back(g_tool_answered - g_tool_entered);
        back.push_back(t1 - g_tool_answered);
        whole.push_back(t1 - t0);
    }
    report_usage(state, start);
    g_quick_tool = false;
    state.counters["call_us"] = median_us(whole);
    state.counters["a_to_tool_us"] = median_us(there);
    state.counters["tool_us"] = median_us(tool);
    state.counters["tool_to_a_us"] = median_us(back);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_GatewayInvoke(benchmark::State& state) { gateway_invoke(state, false); }
void BM_GatewayInvokeQuickTool(benchmark::State& state) { gateway_invoke(state, true); }

// A bare unary round trip of the invoke's arguments a -> b -> a, driven as the invoke is.
void BM_RpcRoundTrip(benchmark::State& state) {
    Setup& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    const Bytes body = Bytes::from_string(json_write_compact(kArguments));
    std::vector<int64_t> took;
    const auto start = qel::bench::ProcessUsage::now();
    for (auto _ : state) {
        const int64_t t0 = now_ns();
        auto r = rt::block_on(s.pair.rt_a->handle(),
                              s.handles.gateway->rpc().call(s.pair.b->node_id(), std::string(kEchoService), body, {}));
        took.push_back(now_ns() - t0);
        if (!r || !*r || (*r)->body.size() != body.size()) return state.SkipWithError("echo failed");
        benchmark::DoNotOptimize(r);
    }
    report_usage(state, start);
    state.counters["round_trip_us"] = median_us(took);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_DirectMcpCall(benchmark::State& state) {
    Setup& s = setup();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    const json command{{"op", "call"}, {"name", "search"}, {"arguments", kArguments}};
    std::vector<int64_t> took;
    const auto start = qel::bench::ProcessUsage::now();
    for (auto _ : state) {
        const int64_t t0 = now_ns();
        auto r = s.peer.ask(command);
        took.push_back(now_ns() - t0);
        if (!r || !r->contains("result")) return state.SkipWithError("direct call failed");
        benchmark::DoNotOptimize(r);
    }
    report_usage(state, start);
    state.counters["call_us"] = median_us(took);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_GatewayInvoke)->UseRealTime();
BENCHMARK(BM_GatewayInvokeQuickTool)->UseRealTime();
BENCHMARK(BM_RpcRoundTrip)->UseRealTime();
BENCHMARK(BM_DirectMcpCall)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    qel::bench::RatioReporter reporter;
    reporter.compare({"mcp_gateway/steady_invoke", "BM_GatewayInvoke/real_time", "BM_DirectMcpCall/real_time",
                      "calls/s", "items_per_second", 0.5});
    reporter.compare({"mcp_gateway/quick_tool_vs_rpc", "BM_GatewayInvokeQuickTool/real_time",
                      "BM_RpcRoundTrip/real_time", "calls/s", "items_per_second", 0});
    reporter.compare({"mcp_gateway/rpc_vs_direct", "BM_RpcRoundTrip/real_time", "BM_DirectMcpCall/real_time", "calls/s",
                      "items_per_second", 0});
    return qel::bench::run_with(argc, argv, reporter, [] {});
}
