#include "netns/node_driver.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "runtime/runtime.hpp"
#include "support/wait.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/capability/sets.hpp"
#include "zere/capability/tags.hpp"
#include "zere/connect/connect.hpp"
#include "zere/connect/routed_handshake.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/inbound/poll.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/receive/dispatcher.hpp"
#include "zere/streams/send.hpp"
#include "zere/support/seeds.hpp"
#include "zere/traversal/classify.hpp"
#include "zere/traversal/component.hpp"
#include "zere/traversal/connect_direct.hpp"

namespace qel::zere::netns {

namespace {

using traversal::TraversalComponent;

std::optional<std::array<uint8_t, 32>> key_of(const std::string& hex) {
    auto bytes = hex_decode(hex);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    std::array<uint8_t, 32> k{};
    std::copy(bytes->begin(), bytes->end(), k.begin());
    return k;
}

std::vector<uint8_t> pattern_event(uint64_t stream, size_t i) {
    std::vector<uint8_t> e(512);
    for (size_t j = 0; j < e.size(); ++j) e[j] = static_cast<uint8_t>((stream * 131 + i * 31 + j * 7) & 0xFF);
    return e;
}

uint64_t fnv(uint64_t h, std::span<const uint8_t> d) {
    for (uint8_t b : d) h = (h ^ b) * 0x100000001B3ULL;
    return h;
}

struct Driver {
    std::shared_ptr<rt::Runtime> runtime;
    std::shared_ptr<node::ZereNode> node;
    std::optional<rt::JoinHandle<Result<SocketAddr, node::NodeError>>> accepting;

    std::shared_ptr<TraversalComponent> layer() const { return node->traversal(); }

    template <class T>
    T run(rt::Task<T> t) {
        auto r = rt::block_on(runtime->handle(), std::move(t));
        if (!r) throw std::runtime_error("runtime refused");
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }

    std::string answer(const std::string& line) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "info") {
            auto pk = node->static_keypair().public_key();
            return "ok " + std::to_string(node->node_id()) + " " + node->local_addr().to_string() + " " +
                   hex_encode(std::span<const uint8_t>(pk.data(), pk.size()));
        }
        if (cmd == "accept") {
            uint64_t id = 0;
            in >> id;
            accepting = rt::spawn(runtime->handle(), connect::accept(*node, id));
            return "ok";
        }
        if (cmd == "accepted") {
            if (!accepting) return "err no accept";
            auto r = accepting->join_blocking();
            accepting.reset();
            if (!r || !*r) return "err " + (r ? (*r).error().to_string() : std::string("join"));
            return "ok " + (*r)->to_string();
        }
        if (cmd == "connect" || cmd == "via") {
            std::string addr, key;
            uint64_t id = 0;
            in >> addr >> key >> id;
            auto a = SocketAddr::parse(addr);
            auto k = key_of(key);
            if (!a || !k) return "err bad arguments";
            auto r = cmd == "connect" ? run(connect::connect(*node, *a, *k, id))
                                      : run(connect::connect_via_with_retries(*node, *a, *k, id));
            return r ? "ok" : "err " + r.error().to_string();
        }
        if (cmd == "start") {
            node::start_arc(node);
            return "ok";
        }
        if (cmd == "classify") {
            run(traversal::reclassify_nat(layer()));
            auto reflex = layer()->own_reflex_addr();
            return "ok " + std::string(traversal::nat_type_text(layer()->own_nat_type())) + " " +
                   (reflex ? reflex->to_string() : "-");
        }
        if (cmd == "advert") {
            uint64_t id = 0;
            std::string tag, addr, extra;
            in >> id >> tag >> addr >> extra;
            traversal::PeerAdvert advert;
            advert.tags.push_back(tag);
            if (extra == "relay-capable") advert.tags.push_back(extra);
            if (addr != "-") {
                auto a = SocketAddr::parse(addr);
                if (!a) return "err bad address";
                advert.reflex_addr = *a;
            }
            layer()->adverts.insert(id, std::move(advert));
            return "ok";
        }
        if (cmd == "auto") {
            uint64_t id = 0;
            std::string key;
            in >> id >> key;
            auto k = key_of(key);
            if (!k) return "err bad key";
            auto r = run(traversal::connect_direct_auto(layer(), id, *k));
            return r ? "ok" : "err " + r.error().to_string();
        }
        if (cmd == "path") {
            uint64_t id = 0;
            in >> id;
            auto p = node->peers()->peers->with(id, [](const peers::PeerInfo& i) {
                if (auto* d = std::get_if<peers::DirectPath>(&i.path)) return "direct " + d->addr.to_string();
                return "relayed " + peers::path_addr(i.path).to_string();
            });
            return "ok " + p.value_or("none");
        }
        if (cmd == "close") {
            uint64_t id = 0, stream = 0;
            in >> id >> stream;
            streams::close_stream(streams::StreamSendContext::from_node(*node), id, stream);
            return "ok";
        }
        if (cmd == "announce") {
            std::string tag;
            in >> tag;
            auto parsed = capability::Tag::parse(tag);
            if (!parsed) return "err bad tag";
            capability::CapabilitySet set;
            set.add_tag(std::move(*parsed));
            auto r = run(announce::announce_capabilities(node->announce(), std::move(set)));
            return r ? "ok" : "err " + r.error().to_string();
        }
        if (cmd == "bound") {
            uint64_t id = 0;
            in >> id;
            return node->peers()->peer_entity_ids->contains(id) ? "ok yes" : "ok no";
        }
        if (cmd == "stats") return "ok " + layer()->traversal_stats->snapshot().dump();
        if (cmd == "routed") return "ok " + std::to_string(node->receive()->counters.routed.load());
        if (cmd == "send" || cmd == "recv") {
            uint64_t id = 0, stream = 0, n = 0;
            in >> id >> stream >> n;
            const auto ctx = streams::StreamSendContext::from_node(*node);
            const StreamConfig config{1 << 20, 1, true, false};
            auto handle = streams::open_stream(ctx, id, stream, config, 4096);
            if (!handle) return "err " + handle.error().to_string();
            if (cmd == "send") {
                std::vector<Bytes> events;
                for (size_t i = 0; i < n; ++i) {
                    auto e = pattern_event(stream, i);
                    events.push_back(Bytes::copy_from(std::span<const uint8_t>(e)));
                }
                auto r = run(streams::send_with_retry(ctx, *handle, std::move(events), 1000));
                return r ? "ok" : "err " + r.error().to_string();
            }
            const auto shard = static_cast<uint16_t>(receive::inbound_shard_index(stream, node->config().num_shards));
            // Event ids are "<packet sequence>:<index>"; ordered numerically.
            std::map<std::pair<uint64_t, uint64_t>, Bytes> got;
            (void)qel::test::wait_until(
                [&] {
                auto polled = inbound::poll_shard(*node->streams(), shard, 256);
                for (auto& e : polled.events) {
                    const auto colon = e.id.find(':');
                    got.emplace(std::pair{std::stoull(e.id.substr(0, colon)), std::stoull(e.id.substr(colon + 1))},
                                std::move(e.raw));
                }
                return got.size() >= n;
                },
                std::chrono::seconds(10), std::chrono::milliseconds(2));
            if (got.size() < n) return "err received " + std::to_string(got.size());
            // Received in order: equal to the sent pattern event by event.
            uint64_t h = 0xcbf29ce484222325ULL, expected = h;
            size_t i = 0;
            for (const auto& [key, raw] : got) {
                h = fnv(h, raw.span());
                expected = fnv(expected, pattern_event(stream, i++));
            }
            return h == expected ? "ok exact" : "err content differs";
        }
        return "err unknown command";
    }
};

[[noreturn]] void child_main(const DriverOptions& o, int in_fd, int out_fd) {
    FILE* in = fdopen(in_fd, "r");
    FILE* out = fdopen(out_fd, "w");
    auto reply = [&](const std::string& s) {
        std::fprintf(out, "%s\n", s.c_str());
        std::fflush(out);
    };
    const std::string path = "/run/netns/" + o.netns;
    const int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
        reply("err setns " + path);
        _exit(1);
    }
    ::close(ns);
    try {
        Driver d;
        rt::RuntimeOptions ro;
        ro.worker_threads = 2;
        d.runtime = *rt::Runtime::create(ro);
        auto bind = SocketAddr::parse(o.bind_addr);
        if (!bind) {
            reply("err bad bind address");
            _exit(1);
        }
        auto cfg = node::ZereNodeConfig::defaults(*bind, node::test::test_psk());
        cfg.auto_direct_upgrade = o.auto_upgrade;
        auto made = node::ZereNode::create(node::test::seeded_keypair(o.seed), std::move(cfg), d.runtime->handle());
        if (!made) {
            reply("err " + made.error().to_string());
            _exit(1);
        }
        d.node = *made;
        reply("ok ready");
        char* line = nullptr;
        size_t cap = 0;
        while (getline(&line, &cap, in) > 0) {
            std::string l(line);
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
            if (l == "quit") break;
            reply(d.answer(l));
        }
        (void)rt::block_on(d.runtime->handle(), node::shutdown(*d.node));
        reply("ok bye");
    } catch (const std::exception& e) {
        reply(std::string("err ") + e.what());
    }
    _exit(0);
}

}  // namespace

NodeProcess::NodeProcess(const DriverOptions& options) {
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0) return;
    if (::pipe2(up, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(down[1]);
        ::close(up[0]);
        child_main(options, down[0], up[1]);
    }
    ::close(down[0]);
    ::close(up[1]);
    to_child_ = down[1];
    from_child_ = up[0];
    if (pid_ > 0 && call("").rfind("ok ready", 0) != 0) {
        // The first line is the child's own greeting; anything else means it did not come up.
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

NodeProcess::~NodeProcess() {
    if (pid_ > 0) {
        (void)call("quit");
        // Bounded: a child that does not leave within 3 s is killed.
        if (qel::test::wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(3),
                                  std::chrono::milliseconds(10)))
            pid_ = -1;
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
}

std::string NodeProcess::call(const std::string& command) {
    if (pid_ <= 0) return "err driver gone";
    if (!command.empty()) {
        const std::string line = command + "\n";
        if (::write(to_child_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "err driver gone";
    }
    // Each command answers within 30 s (the longest is a punch with its fallback).
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string out = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return out;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "err driver timeout";
        pollfd p{from_child_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(from_child_, buf, sizeof buf);
        if (n <= 0) return "err driver gone";
        buffer_.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace qel::zere::netns
