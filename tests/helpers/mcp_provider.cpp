// One mesh node that publishes a bridged tool, driven line by line over stdin/stdout, so that a test
// can kill a provider outright (SIGKILL) while another node's gateway depends on it.
//
//   mcp_provider <psk: 64 hex digits>
//   -> "node <addr> <public key hex> <node id>"
// Commands (one line each; every answer is one line, "ok ..." or "error <text>"):
//   accept <node id> [<node id> ...]   start answering one direct handshake from each (before start)
//   accepted                           wait for those handshakes (10 s)
//   start                              start the node and announce it
//   publish <name>                     publish the MCP tool <name> to any caller, as interchangeable with
//                                      other providers' tools of that id; its invoker echoes
//                                      "<name>:<arguments>" as text
//   quit                               shut down and exit

#include <array>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.hpp"
#include "base/json.hpp"
#include "helpers/handshake_commands.hpp"
#include "mcp/publisher.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/exit_reason.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/connect/connect.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"

using namespace qel;
using namespace qel::zere;

namespace {

class Echo final : public mcp::ToolInvoker {
public:
    rt::Task<mcp::InvokeOutcome> invoke(std::string name, nlohmann::json arguments) override {
        co_return mcp::text_result(name + ":" + json_write_compact(arguments), false);
    }
};

void answer(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

int main(int argc, char** argv) {
    qel::test::report_exit_reasons("mcp_provider");
    if (argc != 2) {
        std::cerr << "usage: mcp_provider <psk hex>\n";
        return 2;
    }
    auto psk_bytes = hex_decode(argv[1]);
    if (!psk_bytes || psk_bytes->size() != 32) {
        std::cerr << "the PSK must be 64 hexadecimal digits\n";
        return 2;
    }
    std::array<uint8_t, 32> psk{};
    std::copy(psk_bytes->begin(), psk_bytes->end(), psk.begin());
    std::shared_ptr<rt::Runtime> rt =
        *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "qel-provider"});
    auto made = node::ZereNode::create(EntityKeypair::generate(),
                                       node::ZereNodeConfig::defaults(SocketAddr::loopback_v4(0), psk), rt->handle());
    if (!made) {
        std::cerr << "node: " << made.error().to_string() << "\n";
        return 1;
    }
    std::shared_ptr<node::ZereNode> n = std::move(*made);
    answer("node " + n->local_addr().to_string() + " " + hex_encode(n->static_keypair().public_key()) + " " +
           std::to_string(n->node_id()));

    test::HandshakeCommands handshakes(*rt, n);
    std::vector<mcp::ToolPublication> publications;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (handshakes.handle(cmd, in, answer)) {
            continue;
        } else if (cmd == "start") {
            node::start_arc(n);
            auto r = rt::block_on(rt->handle(), announce::announce_capabilities(n->announce(), {}));
            answer(r && *r ? "ok" : "error announce failed");
        } else if (cmd == "publish") {
            std::string name;
            in >> name;
            mcp::WrapConfig config;
            config.allow_any_caller = true;
            mcp::LoweringContext ctx;
            ctx.substitutability = mcp::Substitutability::ProviderEquivalent;
            mcp::Tool tool;
            tool.name = name;
            auto p = rt::block_on(rt->handle(), mcp::ServerPublisher::for_node(n).publish_tools(
                                                    {tool}, std::make_shared<Echo>(), config, ctx));
            if (!p || !*p) {
                answer("error publish failed" + (p ? ": " + p->error().to_string() : std::string()));
                continue;
            }
            publications.push_back(std::move(**p));
            answer("ok");
        } else if (cmd == "quit") {
            break;
        } else if (!cmd.empty()) {
            answer("error unknown command " + cmd);
        }
    }
    publications.clear();
    (void)rt::block_on(rt->handle(), node::shutdown(*n));
    n.reset();
    rt->shutdown();
    return 0;
}
