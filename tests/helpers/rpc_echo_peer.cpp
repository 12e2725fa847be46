// One mesh node that serves or calls a unary "echo", driven line by line over stdin/stdout: the C++
// side of bench/python_rpc.py, which runs two of these as the reference for Python callers and
// handlers between two processes.
//
//   rpc_echo_peer <psk: 64 hex digits>
//   -> "node <addr> <public key hex> <node id>"
// Commands (one line each; every answer is one line, "ok ..." or "error <text>"):
//   accept <node id>                        answer one direct handshake (before start)
//   connect <addr> <public key hex> <node id>
//   start                                   start the node and announce it (no capabilities)
//   wait_peer <node id>                     until that node's announcement is in the index (10 s)
//   serve                                   serve "echo" (the answer is the request's body)
//   call <node id> <bytes> <callers> <ms> [service]
//                                           closed-loop echo calls for <ms> ("echo" unless named):
//                                           "ok <calls> <seconds>"
//   quit                                    shut down and exit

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

#include "../../bench/mesh_pair.hpp"
#include "base/hex.hpp"
#include "base/random.hpp"
#include "runtime/runtime.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/connect/connect.hpp"
#include "zere/folds/capability_queries.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/serve_loop/serve_loop.hpp"
#include "zere/rpc/server/rpc_server.hpp"

using namespace qel;
using namespace qel::zere;
namespace cap = qel::zere::capability;

namespace {

rt::Task<rpc::UnaryOutcome> echo(rpc::RpcCallContext ctx) {
    rpc::RpcResponse response;
    response.body = ctx.request.body;
    co_return rpc::UnaryOutcome{std::move(response)};
}

std::optional<std::array<uint8_t, 32>> key32(const std::string& text) {
    auto bytes = hex_decode(text);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    std::array<uint8_t, 32> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

void answer(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: rpc_echo_peer <psk hex>\n";
        return 2;
    }
    auto psk = key32(argv[1]);
    if (!psk) {
        std::cerr << "the PSK must be 64 hexadecimal digits\n";
        return 2;
    }
    auto runtime = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "qel-peer"});
    if (!runtime) {
        std::cerr << "runtime: " << runtime.error().to_string() << "\n";
        return 1;
    }
    std::shared_ptr<rt::Runtime> rt = std::move(*runtime);
    auto made = node::ZereNode::create(EntityKeypair::generate(),
                                       node::ZereNodeConfig::defaults(SocketAddr::loopback_v4(0), *psk), rt->handle());
    if (!made) {
        std::cerr << "node: " << made.error().to_string() << "\n";
        return 1;
    }
    std::shared_ptr<node::ZereNode> n = std::move(*made);
    answer("node " + n->local_addr().to_string() + " " + hex_encode(n->static_keypair().public_key()) + " " +
           std::to_string(n->node_id()));

    std::optional<rpc::serve::RpcServiceHandle> served;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "accept") {
            uint64_t id = 0;
            in >> id;
            auto r = rt::block_on(rt->handle(), connect::accept(*n, id));
            answer(r && *r ? "ok" : "error accept failed");
        } else if (cmd == "connect") {
            std::string addr, key;
            uint64_t id = 0;
            in >> addr >> key >> id;
            auto a = SocketAddr::parse(addr);
            auto k = key32(key);
            if (!a || !k) {
                answer("error bad address or key");
                continue;
            }
            auto r = rt::block_on(rt->handle(), connect::connect(*n, *a, *k, id));
            answer(r && *r ? "ok" : "error connect failed");
        } else if (cmd == "start") {
            node::start_arc(n);
            auto r = rt::block_on(rt->handle(), announce::announce_capabilities(n->announce(), cap::CapabilitySet{}));
            answer(r ? "ok" : "error announce failed");
        } else if (cmd == "wait_peer") {
            uint64_t id = 0;
            in >> id;
            bool seen = false;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!seen && std::chrono::steady_clock::now() < end) {
                for (uint64_t x : cap::find_nodes(*n, cap::CapabilityFilter{})) seen = seen || x == id;
                // The poll step of the capability table (a helper process of the benchmarks: no kit there).
                if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            answer(seen ? "ok" : "error peer not seen");
        } else if (cmd == "serve") {
            auto s = rpc::serve::serve_service(rpc::RpcNodeParts::of(*n), "echo", rpc::unary_handler(echo));
            if (!s) {
                answer("error serve: " + s.error().to_string());
                continue;
            }
            served.emplace(std::move(*s));
            answer("ok");
        } else if (cmd == "call") {
            uint64_t target = 0, bytes = 0, callers = 0, ms = 0;
            std::string service = "echo";
            in >> target >> bytes >> callers >> ms >> service;
            std::vector<uint8_t> raw(bytes);
            random_bytes(raw);
            const auto t0 = std::chrono::steady_clock::now();
            auto sample = bench::echo_round(rt->handle(), rpc::ZereRpc::for_node(*n), target, service,
                                            Bytes::copy_from(std::span<const uint8_t>(raw)), callers,
                                            std::chrono::milliseconds(ms), [] { return rpc::CallOptions{}; });
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (sample.failed)
                answer("error " + sample.error);
            else
                answer("ok " + std::to_string(sample.latencies_ns.size()) + " " + std::to_string(s));
        } else if (cmd == "quit") {
            break;
        } else if (!cmd.empty()) {
            answer("error unknown command " + cmd);
        }
    }
    served.reset();
    (void)rt::block_on(rt->handle(), node::shutdown(*n));
    n.reset();
    rt->shutdown();
    return 0;
}
