// Claims of a peer's id between real processes on loopback, on the system clock: node a in the test
// process, its peers (and the holder of the mesh key that makes the claims) in children of this
// program, each driven line by line over its standard input; a child's answers are the lines of its
// output that begin with "@ ". A claim of a live peer's id leaves its session and calls working; a
// claim of a dead peer's id leaves it failed; a claim during a re-dial leaves the pair whole soon
// after the heal; made-up ids leave room for an honest new peer. A node that moved during a long cut
// (its address behind a NAT changed) rejoins after the heal.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/announce/completion.hpp"
#include "zere/capability/sets.hpp"
#include "zere/connect/redial.hpp"
#include "zere/connect/routed_handshake.hpp"
#include "zere/folds/folds.hpp"
#include "zere/maintenance/liveness_component.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/peers/peer_lives.hpp"
#include "zere/peers/peers.hpp"
#include "zere/rpc/client/zere_rpc.hpp"
#include "zere/rpc/node_parts.hpp"
#include "zere/rpc/serve_loop/serve_loop.hpp"
#include "zere/rpc/server/rpc_server.hpp"

#include "support/exit_reason.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"
#include "zere/connect/hostile_peer.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/support/loopback_socket.hpp"
#include "zere/support/nodes.hpp"

namespace qel::zere::connect::claim_processes {
namespace {

using namespace std::chrono_literals;
using node::ZereNode;
using node::test::eventually;

constexpr std::string_view kChildFlag = "--claim-child=";
constexpr auto kProcessHeartbeat = 250ms;

rt::Task<rpc::UnaryOutcome> echo_body(rpc::RpcCallContext ctx);

// The nodes of these tests: heartbeats every 250 ms, failed after 1.5 s of silence, evicted after 3 s;
// started, serving "echo" (the handle goes to `served`) and then announced, as a started node is: its
// entity's signature is what proves it to a peer that holds it for failed and took its new session
// only as a claim of its id.
std::shared_ptr<ZereNode> make_process_node(rt::Runtime& runtime, uint8_t seed_byte,
                                            std::optional<rpc::serve::ServeHandle>& served,
                                            const std::function<void(node::ZereNodeConfig&)>& tweak = {}) {
    node::BuildHooks hooks;
    hooks.eviction_timeout = node::Duration::from_secs(3);
    auto n = node::test::make_seeded_node(
        seed_byte, runtime.handle(),
        [&](node::ZereNodeConfig& cfg) {
        cfg.heartbeat_interval = node::Duration::from_millis(250);
        cfg.session_timeout = node::Duration::from_millis(1500);
        if (tweak) tweak(cfg);
        },
        rt::system_node_clock(), std::move(hooks));
    if (!n) return nullptr;
    node::start_arc(n);
    auto s = rpc::serve::serve_service(rpc::RpcNodeParts::of(*n), "echo", rpc::unary_handler(echo_body));
    EXPECT_TRUE(s);
    if (s) served.emplace(std::move(*s));
    auto announced =
        rt::block_on(runtime.handle(), announce::announce_capabilities(n->announce(), capability::CapabilitySet{}));
    EXPECT_TRUE(announced && *announced);
    return n;
}

rt::Task<rpc::UnaryOutcome> echo_body(rpc::RpcCallContext ctx) {
    rpc::RpcResponse response;
    response.body = ctx.request.body;
    co_return rpc::UnaryOutcome{std::move(response)};
}

// An echo call of `from` to `to` with a deadline of `deadline`: "ok", or the error's text.
std::string echo_call(const ZereNode& from, uint64_t to, std::chrono::milliseconds deadline = 5s) {
    rpc::CallOptions options;
    options.deadline_ns = rt::NodeClock::deadline_after(from.clock()->monotonic_ns(), deadline);
    auto rpc = rpc::ZereRpc::for_node(from);
    auto r = rt::block_on(from.runtime(), rpc.call(to, "echo", Bytes::copy_from(std::string_view("claim")), options));
    if (!r) return "the call did not end";
    if (!*r) return r->error().to_string();
    return "ok";
}

uint64_t session_of(const ZereNode& on, uint64_t peer) {
    return on.peers()->peers->with(peer, [](const peers::PeerInfo& p) { return p.session_id(); }).value_or(0);
}

std::optional<std::array<uint8_t, 32>> key_from_hex(const std::string& text) {
    auto bytes = hex_decode(text);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    std::array<uint8_t, 32> key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

// The children's side: "node <seed> [<port> [<heartbeat ms>]]" runs a node (on that port, with heartbeats
// that far apart and a session time-out of three of them, when given; "@ node <port> <id> <key hex>"), then the
// commands "dial <port> <key hex> <id>", "call <id>", "session <id>", "indexed <id>": the index's entries of the node);
// "claimant" is a holder of the mesh key
// ("claim <port> <key hex> <target id> <claimed id> <ms>": a routed handshake under the claimed id,
// tried again while unanswered, and its heartbeats every 100 ms for <ms>; "madeup <port> <key hex> <target id>
// <sockets> <each>": handshakes under made-up ids, <each> from each of <sockets> addresses, their heartbeats every 100
// ms for <ms>).
void run_claim_child(const std::string& role) {
    auto say = [](const std::string& line) { std::cout << "@ " << line << std::endl; };
    std::istringstream role_in(role);
    std::string kind;
    unsigned seed = 0, port_wanted = 0, beat_ms = 0;
    role_in >> kind >> seed >> port_wanted >> beat_ms;  // the last two may be missing (0)
    qel::test::report_exit_reasons("claim child");
    auto runtime = node::test::make_runtime(2);
    std::shared_ptr<ZereNode> n;
    std::optional<rpc::serve::ServeHandle> served;
    if (kind == "node") {
        n = make_process_node(*runtime, static_cast<uint8_t>(seed), served, [&](node::ZereNodeConfig& cfg) {
            if (port_wanted != 0) cfg.bind_addr = SocketAddr::loopback_v4(static_cast<uint16_t>(port_wanted));
            if (beat_ms != 0) {
                cfg.heartbeat_interval = node::Duration::from_millis(beat_ms);
                cfg.session_timeout = node::Duration::from_millis(3ULL * beat_ms);
            }
        });
        if (!n || !served) return say("error no node");
        say(fmt::format("node {} {} {}", n->local_addr().port(), n->node_id(),
                        hex_encode(n->static_keypair().public_key())));
    } else {
        say("claimant");
    }
    test::HostilePeer claimant;
    std::vector<std::thread> beating;
    std::atomic<bool> stop{false};
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, key_hex;
        in >> cmd;
        uint64_t port = 0, id = 0;
        if (cmd == "dial" && n) {
            in >> port >> key_hex >> id;
            auto key = key_from_hex(key_hex);
            auto r = rt::block_on(runtime->handle(),
                                  connect_via_with_retries(*n, SocketAddr::loopback_v4(static_cast<uint16_t>(port)),
                                                           key.value_or(std::array<uint8_t, 32>{}), id));
            say(r && *r ? "ok" : "error dial");
        } else if (cmd == "call" && n) {
            in >> id;
            say(echo_call(*n, id));
        } else if (cmd == "session" && n) {
            in >> id;
            say(std::to_string(session_of(*n, id)));
        } else if (cmd == "indexed" && n) {
            in >> id;
            say(std::to_string(folds::CapabilityIndex::entries_of(*n->folds()->capability_index, id).size()));
        } else if (cmd == "claim") {
            uint64_t claimed = 0, ms = 0;
            in >> port >> key_hex >> id >> claimed >> ms;
            const auto to = SocketAddr::loopback_v4(static_cast<uint16_t>(port));
            // Tried again while unanswered: a node dialling the claimed id drops a crossing handshake.
            std::optional<crypto::SessionKeys> keys;
            for (int attempt = 0; attempt < 20 && !keys; ++attempt) {
                auto hello = claimant.hello(claimed, key_from_hex(key_hex).value_or(std::array<uint8_t, 32>{}), id);
                claimant.send(hello.frame, to);
                keys = claimant.finish(hello, 300ms);
            }
            if (!keys) {
                say("error unanswered");
                continue;
            }
            std::shared_ptr<Session> session = Session::create(*keys, 4);
            claimant.heartbeat(*session, to);
            say(fmt::format("claimed {}", session->session_id()));
            beating.emplace_back([&claimant, &stop, session, to, ms] {
                const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
                while (!stop && std::chrono::steady_clock::now() < end) {
                    claimant.heartbeat(*session, to);
                    // The claimant's heartbeat period, as a live peer's (a pace, not a poll).
                    std::this_thread::sleep_for(100ms);
                }
            });
        } else if (cmd == "madeup") {
            uint64_t sockets = 0, each = 0, ms = 0;
            in >> port >> key_hex >> id >> sockets >> each >> ms;
            const auto key = key_from_hex(key_hex).value_or(std::array<uint8_t, 32>{});
            const auto to = SocketAddr::loopback_v4(static_cast<uint16_t>(port));
            // Each made-up peer beats from the moment it is made, so none falls silent while the
            // refused handshakes wait out their answer.
            struct Made {
                std::mutex mu;
                std::vector<std::pair<std::shared_ptr<test::HostilePeer>, std::shared_ptr<Session>>> peers;
            };
            auto made = std::make_shared<Made>();
            beating.emplace_back([&stop, made, to, ms] {
                const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
                while (!stop && std::chrono::steady_clock::now() < end) {
                    {
                        std::lock_guard lock(made->mu);
                        for (auto& [from, session] : made->peers) from->heartbeat(*session, to);
                    }
                    // The made-up peers' heartbeat period, as live peers' (a pace, not a poll).
                    std::this_thread::sleep_for(100ms);
                }
            });
            uint64_t next = 0x7e57'0000'0000'0100ULL;
            size_t count = 0;
            for (uint64_t k = 0; k < sockets; ++k) {
                auto from = std::make_shared<test::HostilePeer>();
                for (uint64_t i = 0; i < each; ++i) {
                    auto hello = from->hello(next++, key, id);
                    from->send(hello.frame, to);
                    if (auto keys = from->finish(hello, 1s)) {
                        auto session = Session::create(*keys, 4);
                        from->heartbeat(*session, to);
                        std::lock_guard lock(made->mu);
                        made->peers.emplace_back(from, std::move(session));
                        ++count;
                    }
                }
            }
            say(fmt::format("made {}", count));
        } else if (cmd == "quit") {
            break;
        } else {
            say("error unknown command");
        }
    }
    qel::test::ending(std::cin.bad()   ? "reading the input failed: shutting down"
                      : std::cin.eof() ? "end of input: shutting down"
                                       : "told to quit: shutting down");
    stop = true;
    for (auto& t : beating) t.join();
    served.reset();
    if (n) (void)rt::block_on(runtime->handle(), node::shutdown(*n));
}

// The test program run as one of those children.
TEST(ClaimProcessChild, Run) {
    for (const std::string& arg : ::testing::internal::GetArgvs())
        if (arg.starts_with(kChildFlag)) return run_claim_child(arg.substr(kChildFlag.size()));
    GTEST_SKIP() << "runs only as a child of the claim tests";
}

// A child of the claim tests, killed when it goes.
class ClaimChild {
public:
    explicit ClaimChild(const std::string& role)
        : child_("/proc/self/exe",
                 {"--gtest_filter=ClaimProcessChild.Run", std::string(kChildFlag) + role, "--gtest_brief=1"},
                 {.input = true, .output = true}) {
        std::istringstream first(next(20s));
        std::string what, key;
        unsigned port = 0;
        first >> what >> port >> id_ >> key;
        port_ = static_cast<uint16_t>(port);
        key_hex_ = key;
        ready_ = what == "node" || what == "claimant";
    }
    bool ready() const { return ready_; }
    uint64_t id() const { return id_; }
    pid_t pid() const { return child_.pid(); }
    void kill() { child_.kill(); }
    // "<port> <key hex> <id>" of the child's node, as a dial names it.
    SocketAddr addr() const { return SocketAddr::loopback_v4(port_); }
    std::array<uint8_t, 32> key() const { return key_from_hex(key_hex_).value_or(std::array<uint8_t, 32>{}); }
    bool send(const std::string& line) { return child_.write_line(line); }
    // The child's next answer (nothing within `bound`: "(no answer)").
    std::string next(std::chrono::milliseconds bound = 30s) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            auto line = child_.read_line(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now() + 1ms));
            if (!line) break;
            if (line->starts_with("@ ")) return line->substr(2);
        }
        return "(no answer)";
    }
    std::string ask(const std::string& line) { return send(line) ? next() : "(child gone: " + child_.state() + ")"; }

private:
    qel::test::ChildProcess child_;
    uint16_t port_ = 0;
    uint64_t id_ = 0;
    std::string key_hex_;
    bool ready_ = false;
};

class ClaimProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        a_ = make_process_node(*rt_, 0x61, served_, [this](node::ZereNodeConfig& cfg) {
            if (tweak_) tweak_(cfg);
        });
        ASSERT_TRUE(a_ && served_);
    }
    void TearDown() override {
        served_.reset();
        if (a_) (void)rt::block_on(rt_->handle(), node::shutdown(*a_));
    }
    // a as a dial names it.
    std::string a_target() const {
        return fmt::format("{} {} {}", a_->local_addr().port(), hex_encode(a_->static_keypair().public_key()),
                           a_->node_id());
    }
    // A child node that dials a, and both ends' calls answered.
    ::testing::AssertionResult joined(ClaimChild& b) {
        if (!b.ready()) return ::testing::AssertionFailure() << "the child did not come up";
        if (auto r = b.ask("dial " + a_target()); r != "ok") return ::testing::AssertionFailure() << "dial: " << r;
        return calls_answer(b);
    }
    ::testing::AssertionResult calls_answer(ClaimChild& b) {
        if (!eventually([&] { return session_of(*a_, b.id()) != 0; }))
            return ::testing::AssertionFailure() << "a holds no session";
        if (auto r = echo_call(*a_, b.id()); r != "ok") return ::testing::AssertionFailure() << "a -> b: " << r;
        if (auto r = b.ask(fmt::format("call {}", a_->node_id())); r != "ok")
            return ::testing::AssertionFailure() << "b -> a: " << r;
        return ::testing::AssertionSuccess();
    }
    std::string claim(ClaimChild& claimant, uint64_t claimed, std::chrono::milliseconds heartbeats) {
        return claimant.ask(fmt::format("claim {} {} {}", a_target(), claimed, heartbeats.count()));
    }

    std::function<void(node::ZereNodeConfig&)> tweak_;
    std::shared_ptr<rt::Runtime> rt_ = node::test::make_runtime(4);
    std::shared_ptr<ZereNode> a_;
    std::optional<rpc::serve::ServeHandle> served_;
};

// A key holder that claims a live peer's id, proves the claimed session and keeps it beating: the
// peer's session stays at both ends and calls go on both ways, for longer than the session time-out.
TEST_F(ClaimProcesses, ClaimOfALivePeersIdLeavesItsSessionAndCallsWorking) {
    ClaimChild b("node 113");
    ASSERT_TRUE(joined(b));
    const uint64_t at_a = session_of(*a_, b.id());
    const std::string at_b = b.ask(fmt::format("session {}", a_->node_id()));
    ClaimChild claimant("claimant");
    ASSERT_TRUE(claimant.ready());
    ASSERT_TRUE(claim(claimant, b.id(), 4s).starts_with("claimed"));
    const auto end = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < end) {
        ASSERT_EQ(echo_call(*a_, b.id()), "ok") << "a -> b during the claim";
        ASSERT_EQ(b.ask(fmt::format("call {}", a_->node_id())), "ok") << "b -> a during the claim";
        std::this_thread::sleep_for(kProcessHeartbeat);  // calls spread over the claim's heartbeats
    }
    EXPECT_EQ(session_of(*a_, b.id()), at_a) << "the claim replaced the live peer's session";
    EXPECT_EQ(b.ask(fmt::format("session {}", a_->node_id())), at_b);
}

// A claim of a killed peer's id, its heartbeats accepted, leaves the peer failed: a call to it ends at
// once with the peer's failure instead of waiting out its deadline.
TEST_F(ClaimProcesses, ClaimOfADeadPeersIdLeavesItFailed) {
    ClaimChild b("node 114");
    ASSERT_TRUE(joined(b));
    const uint64_t b_id = b.id();
    b.kill();
    const auto& board = *a_->peers()->peer_lives;
    ASSERT_TRUE(eventually([&] { return board.failure_of(b_id).has_value(); }, 15s));
    ClaimChild claimant("claimant");
    ASSERT_TRUE(claimant.ready());
    const auto& counters = a_->receive()->counters;
    const uint64_t accepted = counters.heartbeats_accepted.load();
    ASSERT_TRUE(claim(claimant, b_id, 4s).starts_with("claimed"));
    ASSERT_TRUE(eventually([&] { return counters.heartbeats_accepted.load() >= accepted + 5; }, 10s));
    EXPECT_TRUE(board.failure_of(b_id).has_value()) << "a claim cleared a dead peer's failure";
    const auto t0 = std::chrono::steady_clock::now();
    const std::string r = echo_call(*a_, b_id, 5s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_NE(r, "ok");
    EXPECT_NE(r.find("failed"), std::string::npos) << r;
    EXPECT_LT(took, 2s) << "the call waited on the claimed session: " << r;
}

// a dialled b; b stops (SIGSTOP) until a evicted it and re-dials it; a key holder claims b's id
// meanwhile. Once b runs again the pair is whole within a few heartbeats: one session at both ends,
// calls answered both ways.
TEST_F(ClaimProcesses, ClaimDuringARedialLeavesThePairWholeAfterTheHeal) {
    ClaimChild b("node 115");
    ASSERT_TRUE(b.ready());
    auto dialled = rt::block_on(rt_->handle(), connect_via_with_retries(*a_, b.addr(), b.key(), b.id()));
    ASSERT_TRUE(dialled && *dialled);
    ASSERT_TRUE(calls_answer(b));
    ASSERT_EQ(::kill(b.pid(), SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] { return a_->liveness()->redials->redialling(b.id()); }, 15s));
    ClaimChild claimant("claimant");
    ASSERT_TRUE(claimant.ready());
    ASSERT_TRUE(claim(claimant, b.id(), 2s).starts_with("claimed"));
    ASSERT_EQ(::kill(b.pid(), SIGCONT), 0);
    const auto healed = std::chrono::steady_clock::now();
    auto whole = [&] {
        const uint64_t s = session_of(*a_, b.id());
        return s != 0 && b.ask(fmt::format("session {}", a_->node_id())) == std::to_string(s);
    };
    ASSERT_TRUE(eventually(whole, 20s)) << "a holds " << session_of(*a_, b.id()) << ", b holds "
                                        << b.ask(fmt::format("session {}", a_->node_id()));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - healed);
    EXPECT_LT(took, 20 * kProcessHeartbeat) << "whole " << took.count() << " ms after the heal";
    EXPECT_TRUE(calls_answer(b));
}

// A NAT in front of node `inner` on loopback, towards one peer: `inner` reaches the peer through
// `inside()` (which stands for the peer) and the peer sees `inner` at `outside()`, where it can dial it.
// `move()` gives the NAT a new outside port (the old one closes: what the peer sends there is lost), as
// a rebinding or a new uplink does; while `cut` is set everything is dropped both ways.
class MovingNat {
public:
    MovingNat(SocketAddr inner, SocketAddr peer)
        : inner_(inner),
          peer_(peer),
          inside_(SOCK_NONBLOCK),
          outside_(std::make_unique<test::LoopbackSocket>(SOCK_NONBLOCK)) {
        thread_ = std::thread([this] { run(); });
    }
    ~MovingNat() {
        stop_.store(true);
        thread_.join();
    }
    MovingNat(const MovingNat&) = delete;
    MovingNat& operator=(const MovingNat&) = delete;

    SocketAddr inside() const { return inside_.addr; }
    SocketAddr outside() const {
        std::lock_guard lock(mu_);
        return outside_->addr;
    }
    void move() {
        auto fresh = std::make_unique<test::LoopbackSocket>(SOCK_NONBLOCK);
        std::lock_guard lock(mu_);
        outside_ = std::move(fresh);
        inbound.store(0);
    }
    std::atomic<bool> cut{false};
    // Datagrams the peer sent to the current outside port, handed on to `inner`.
    std::atomic<uint64_t> inbound{0};

private:
    static void forward(const test::LoopbackSocket& from, const test::LoopbackSocket& out, const SocketAddr& to,
                        bool drop, std::vector<uint8_t>& buf, std::atomic<uint64_t>* count = nullptr) {
        for (;;) {
            const ssize_t n = ::recv(from.fd, buf.data(), buf.size(), 0);
            if (n < 0) return;
            if (drop) continue;
            (void)::sendto(out.fd, buf.data(), static_cast<size_t>(n), 0, to.sockaddr_ptr(), to.sockaddr_len());
            if (count) count->fetch_add(1);
        }
    }
    void run() {
        std::vector<uint8_t> buf(9000);
        while (!stop_.load()) {
            std::lock_guard lock(mu_);
            pollfd fds[2] = {{inside_.fd, POLLIN, 0}, {outside_->fd, POLLIN, 0}};
            (void)::poll(fds, 2, 2);
            const bool drop = cut.load();
            forward(inside_, *outside_, peer_, drop, buf);
            forward(*outside_, inside_, inner_, drop, buf, &inbound);
        }
    }

    SocketAddr inner_, peer_;
    test::LoopbackSocket inside_;
    mutable std::mutex mu_;
    std::unique_ptr<test::LoopbackSocket> outside_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// b dials a through a NAT in front of a, so a answered b's handshake and holds no static key of b from
// it. A cut long enough for both ends to fail and evict the other; a's NAT moves meanwhile, so b's
// re-dial goes to an address that is gone. After the heal a dials b with the key of b's signed
// announcement and the pair is whole within a few heartbeats: one session at both ends, calls
// answered both ways.
TEST_F(ClaimProcesses, AMemberThatDialledNobodyAndMovedDuringACutRejoinsAfterTheHeal) {
    ClaimChild b("node 117");
    ASSERT_TRUE(b.ready());
    MovingNat nat(SocketAddr::loopback_v4(a_->local_addr().port()), b.addr());
    ASSERT_EQ(b.ask(fmt::format("dial {} {} {}", nat.outside().port(), hex_encode(a_->static_keypair().public_key()),
                                a_->node_id())),
              "ok");
    ASSERT_TRUE(calls_answer(b));
    ASSERT_TRUE(eventually(
        [&] { return announce::announced_static_key(*a_->folds()->capability_index, b.id()) == b.key(); }, 10s))
        << "b's signed announcement did not reach a";

    nat.cut.store(true);
    const std::string a_on_b = fmt::format("session {}", a_->node_id());
    ASSERT_TRUE(eventually([&] { return !a_->peers()->peers->contains(b.id()) && b.ask(a_on_b) == "0"; }, 20s))
        << "a holds " << session_of(*a_, b.id()) << ", b holds " << b.ask(a_on_b);
    nat.move();
    nat.cut.store(false);
    const auto healed = std::chrono::steady_clock::now();
    auto whole = [&] {
        const uint64_t s = session_of(*a_, b.id());
        return s != 0 && b.ask(a_on_b) == std::to_string(s);
    };
    ASSERT_TRUE(eventually(whole, 20s)) << "a holds " << session_of(*a_, b.id()) << ", b holds " << b.ask(a_on_b);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - healed);
    EXPECT_LT(took, 12 * kProcessHeartbeat) << "whole " << took.count() << " ms after the heal";
    // Calls answer both ways soon after: the first one may still meet b holding a for failed, until the
    // signed announcement a sent on the new session has proven it there.
    std::string why;
    EXPECT_TRUE(eventually(
        [&] {
        auto r = calls_answer(b);
        why = r.message();
        return static_cast<bool>(r);
        },
        20s))
        << why;
}

// A hub and two members that dialled it, each a process of its own. a joins the running hub with a
// `connect` and finds both members' services within three heartbeat intervals (the hub hands it what
// it holds). A member killed leaves the index of a (which called it over a session of its own) and of
// the hub within the session time-out, plus the heartbeat pass that finds it.
TEST_F(ClaimProcesses, AJoinerFindsEveryServiceAndAKilledMemberLeavesEveryIndex) {
    ClaimChild hub("node 121");
    ClaimChild b("node 122");
    ClaimChild c("node 123");
    ASSERT_TRUE(hub.ready() && b.ready() && c.ready());
    const std::string dial_hub = fmt::format("dial {} {} {}", hub.addr().port(), hex_encode(hub.key()), hub.id());
    ASSERT_EQ(b.ask(dial_hub), "ok");
    ASSERT_EQ(c.ask(dial_hub), "ok");
    ASSERT_TRUE(eventually([&] { return hub.ask(fmt::format("indexed {}", b.id())) != "0"; }, 10s));
    ASSERT_TRUE(eventually([&] { return hub.ask(fmt::format("indexed {}", c.id())) != "0"; }, 10s));

    const auto& index = *a_->folds()->capability_index;
    const auto serves_echo = [&](uint64_t of) {
        for (const folds::IndexedEntry& e : folds::CapabilityIndex::entries_of(index, of))
            if (std::find(e.content.tags.begin(), e.content.tags.end(), "qrpc:echo") != e.content.tags.end())
                return true;
        return false;
    };
    ASSERT_FALSE(serves_echo(b.id()) || serves_echo(c.id()));
    const auto joining = std::chrono::steady_clock::now();
    auto joined = rt::block_on(rt_->handle(), connect(*a_, hub.addr(), hub.key(), hub.id()));
    ASSERT_TRUE(joined && *joined) << (joined ? joined->error().to_string() : "the connect did not end");
    ASSERT_TRUE(eventually([&] { return serves_echo(b.id()) && serves_echo(c.id()); }, 10s))
        << "a finds b: " << serves_echo(b.id()) << ", c: " << serves_echo(c.id());
    const auto found =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - joining);
    EXPECT_LE(found, 3 * kProcessHeartbeat) << "found " << found.count() << " ms after the connect began";

    // a calls b over a session of its own; then b is killed.
    auto to_b = rt::block_on(rt_->handle(), connect_via_with_retries(*a_, b.addr(), b.key(), b.id()));
    ASSERT_TRUE(to_b && *to_b);
    ASSERT_TRUE(calls_answer(b));
    const uint64_t b_id = b.id();
    b.kill();
    const auto killed = std::chrono::steady_clock::now();
    const std::string hub_holds_b = fmt::format("indexed {}", b_id);
    ASSERT_TRUE(eventually([&] { return !serves_echo(b_id) && hub.ask(hub_holds_b) == "0"; }, 20s))
        << "a holds it: " << serves_echo(b_id) << ", the hub holds " << hub.ask(hub_holds_b);
    const auto gone = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
    // The verdict comes at the session time-out of these nodes (1.5 s) after the last packet heard from
    // b, which was before the kill. What the bound allows beyond it is this test's own pace of
    // observation, not the nodes': each look asks the hub's process over its pipe, and a loaded machine
    // runs that process, and the receive loops that take b's last packets, late. One heartbeat is far
    // above that and far below the interval the old pass-paced verdict came late by.
    constexpr auto kObservationPace = kProcessHeartbeat;
    EXPECT_LE(gone, 1500ms + kObservationPace) << "gone " << gone.count() << " ms after the kill";
    EXPECT_TRUE(serves_echo(c.id())) << "the living member left a's index too";
}

// Heartbeats 30 s apart at every node: no heartbeat pass and no session time-out comes into a test.
class ClaimProcessesAtLongBeats : public ClaimProcesses {
protected:
    ClaimProcessesAtLongBeats() {
        tweak_ = [](node::ZereNodeConfig& cfg) {
            cfg.heartbeat_interval = node::Duration::from_millis(kLongBeat.count());
            cfg.session_timeout = node::Duration::from_millis(3 * kLongBeat.count());
        };
    }
    static constexpr std::chrono::milliseconds kLongBeat{30'000};
    // A child node with the long heartbeats, on `port` (0: any).
    static std::string long_beat_node(unsigned seed, uint16_t port = 0) {
        return fmt::format("node {} {} {}", seed, port, kLongBeat.count());
    }
};

// b is killed and started again as a new process (same identity and port, a new static key) that dials
// only the hub; a, which had dialled b and still holds that session, dials the new key as soon as the
// hub's relay of the new life's signed announcement reaches its index, and the pair is whole again: no
// heartbeat pass of a's (30 s away) comes into it.
TEST_F(ClaimProcessesAtLongBeats, AMemberRestartedWithANewKeyIsWholeAgainWithoutDiallingTheOthers) {
    ClaimChild hub(long_beat_node(118));
    ClaimChild b(long_beat_node(119));
    ASSERT_TRUE(hub.ready() && b.ready());
    const std::string dial_hub = fmt::format("dial {} {} {}", hub.addr().port(), hex_encode(hub.key()), hub.id());
    ASSERT_EQ(b.ask(dial_hub), "ok");
    auto to_hub = rt::block_on(rt_->handle(), connect_via_with_retries(*a_, hub.addr(), hub.key(), hub.id()));
    ASSERT_TRUE(to_hub && *to_hub);
    // a calls b's service over a session of its own, as a caller does.
    auto to_b = rt::block_on(rt_->handle(), connect_via_with_retries(*a_, b.addr(), b.key(), b.id()));
    ASSERT_TRUE(to_b && *to_b);
    ASSERT_TRUE(calls_answer(b));
    const auto& index = *a_->folds()->capability_index;
    ASSERT_TRUE(eventually([&] { return announce::announced_static_key(index, b.id()) == b.key(); }, 10s));

    const uint64_t b_id = b.id();
    const auto old_key = b.key();
    const uint16_t port = b.addr().port();
    b.kill();
    ClaimChild again(long_beat_node(119, port));
    ASSERT_TRUE(again.ready());
    ASSERT_EQ(again.id(), b_id);
    ASSERT_NE(again.key(), old_key);
    ASSERT_EQ(again.ask(dial_hub), "ok");
    // The hub takes the new life's session (and relays what it announced with it) once it has probed
    // the old one.
    ASSERT_TRUE(eventually([&] { return announce::announced_static_key(index, b_id) == again.key(); }, 20s));
    const auto arrived = std::chrono::steady_clock::now();
    const std::string a_on_b = fmt::format("session {}", a_->node_id());
    auto whole = [&] {
        const uint64_t s = session_of(*a_, b_id);
        return s != 0 && again.ask(a_on_b) == std::to_string(s);
    };
    ASSERT_TRUE(eventually(whole, 10s)) << "a holds " << session_of(*a_, b_id) << ", b holds " << again.ask(a_on_b);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - arrived);
    EXPECT_LT(took, kLongBeat / 6) << "whole " << took.count() << " ms after a's index named the new key";
    EXPECT_EQ(a_->liveness()->redials->counters.new_key.load(), 1u);
    // Calls answer both ways soon after: the first one may come before the signed announcement a sent
    // on the new session has proven it to b.
    std::string why;
    EXPECT_TRUE(eventually(
        [&] {
        auto r = calls_answer(again);
        why = r.message();
        return static_cast<bool>(r);
        },
        20s))
        << why;
}

// A key holder making sessions under made-up ids from several addresses fills a's table of answered
// peers; an honest new peer still gets in, and calls go both ways.
class ClaimProcessesAtASmallCap : public ClaimProcesses {
protected:
    ClaimProcessesAtASmallCap() {
        tweak_ = [](node::ZereNodeConfig& cfg) {
            cfg.max_answered_sessions = 8;
            cfg.max_answered_sessions_per_source = 4;
        };
    }
};

TEST_F(ClaimProcessesAtASmallCap, MadeUpIdsLeaveRoomForAnHonestNewPeer) {
    ClaimChild insider("claimant");
    ASSERT_TRUE(insider.ready());
    // Their heartbeats keep the made-up peers alive while the new peer comes.
    const std::string made = insider.ask(fmt::format("madeup {} 12 1 20000", a_target()));
    ASSERT_TRUE(made.starts_with("made")) << made;
    EXPECT_EQ(a_->peers()->peers->size(), 8u) << made;
    ClaimChild c("node 116");
    ASSERT_TRUE(joined(c));
    EXPECT_EQ(a_->peers()->peers->size(), 8u);
}

}  // namespace
}  // namespace qel::zere::connect::claim_processes
