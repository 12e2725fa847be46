// Ends by printing one FIGURE and one RATIO line per comparison (bench/ratio.hpp), which `make bench`
// gathers into its summary table.
// Channel publish fan-out beside the raw send of the same frames in the same run.
//
// One publisher node with 64 subscriber nodes on 127.0.0.1, each with a session to the publisher.
// Ours: publish_one of a 64- or 1400-byte payload on a channel whose roster holds 1, 8 or 64 of them
// (best effort, up to 32 sends in flight): the ACL, roster snapshot, per-subscriber guard check and
// one sealed frame per subscriber. Reference: the raw path of the same frames to the same sessions -
// take a builder from the session's pool, build and seal the packet, send it to the subscriber's
// address - one subscriber after another.
// Figure: messages (frames) per second. Ratio: publish / raw.
// The publish stream is opened beforehand without a credit window, so a receiver that never grants
// credit does not turn the measurement into a back-pressure count.

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "ratio.hpp"
#include "runtime/runtime.hpp"
#include "zere/channel/publish.hpp"
#include "zere/connect/connect.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/node/routing.hpp"
#include "zere/wire/packet_pool.hpp"
#include "zere/wire/protocol.hpp"
#include "zere/wire/session.hpp"
#include "zere/wire/transport.hpp"

using namespace qel;
using namespace qel::zere;

namespace {

constexpr size_t kMaxSubscribers = 64;

struct Mesh {
    std::shared_ptr<rt::Runtime> runtime;
    std::shared_ptr<node::ZereNode> publisher;
    std::vector<std::shared_ptr<node::ZereNode>> subscribers;
    channel::ChannelPublishState state;
    bool ok = false;

    Mesh() {
        runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
        std::array<uint8_t, 32> psk{};
        random_bytes(psk);
        auto make = [&]() -> std::shared_ptr<node::ZereNode> {
            auto made = node::ZereNode::create(EntityKeypair::generate(),
                                               node::ZereNodeConfig::defaults(SocketAddr::loopback_v4(0), psk),
                                               runtime->handle());
            return made ? std::move(*made) : nullptr;
        };
        publisher = make();
        if (!publisher) return;
        for (size_t i = 0; i < kMaxSubscribers; ++i) {
            auto s = make();
            if (!s) return;
            std::array<uint8_t, 32> key{};
            auto pk = s->static_keypair().public_key();
            std::copy(pk.begin(), pk.end(), key.begin());
            auto accepted = rt::spawn(runtime->handle(), connect::accept(*s, publisher->node_id()));
            auto connected =
                rt::block_on(runtime->handle(), connect::connect(*publisher, s->local_addr(), key, s->node_id()));
            if (!connected || !*connected || !accepted.join_blocking()) return;
            subscribers.push_back(std::move(s));
        }
        node::start_arc(publisher);
        for (auto& s : subscribers) node::start_arc(s);

        state.registry = std::make_shared<channel::ChannelConfigRegistry>();
        state.roster = std::make_shared<channel::ChannelRoster>();
        state.guard = std::make_shared<channel::AuthGuard>();
        state.subscriber_tokens = std::make_shared<channel::SubscriberTokenCache>();
        state.peer_subnets = publisher->peers()->peer_subnets;
        state.peer_entity_ids = publisher->peers()->peer_entity_ids;
        state.own_entity = publisher->identity().entity_id();
        state.clock = publisher->clock();
        state.send = channel::PublishSendContext::from_node(*publisher);
        ok = true;
    }
    ~Mesh() {
        for (auto& s : subscribers) (void)rt::block_on(runtime->handle(), node::shutdown(*s));
        if (publisher) (void)rt::block_on(runtime->handle(), node::shutdown(*publisher));
    }

    // The channel "bench/fanout<n>" with the first n subscribers admitted, its stream pre-opened
    // without a credit window on each of their sessions.
    channel::ChannelId channel_for(size_t n) {
        auto ch = *channel::ChannelId::parse("bench/fanout" + std::to_string(n));
        for (size_t i = 0; i < n; ++i) {
            const uint64_t id = subscribers[i]->node_id();
            state.guard->allow(id, ch.name());
            state.roster->add(ch, id);
            if (auto peer = publisher->peers()->peers->get(id); peer && peer->session)
                peer->session->streams().open(channel::publish_stream_id(ch.hash()), StreamConfig{0, 1, false, false});
        }
        return ch;
    }
};

Mesh& mesh() {
    static Mesh m;
    return m;
}

Bytes payload_of(size_t len) {
    std::vector<uint8_t> v(len);
    random_bytes(v);
    return Bytes(std::move(v));
}

void BM_Publish(benchmark::State& st) {
    Mesh& m = mesh();
    if (!m.ok) {
        st.SkipWithError("mesh setup failed");
        return;
    }
    const size_t fanout = static_cast<size_t>(st.range(0));
    const auto ch = m.channel_for(fanout);
    const Bytes payload = payload_of(static_cast<size_t>(st.range(1)));
    channel::PublishOptions opts;  // best effort, fire and forget, 32 in flight
    uint64_t frames = 0;
    for (auto _ : st) {
        auto r = rt::block_on(m.runtime->handle(), channel::publish_one(m.state, ch, opts, payload));
        if (!r || !*r || (*r)->delivered != fanout) {
            st.SkipWithError("publish failed");
            return;
        }
        frames += fanout;
    }
    st.SetItemsProcessed(static_cast<int64_t>(frames));
}

// The same frames, built, sealed and sent straight to the same sessions.
rt::Task<bool> raw_round(std::vector<std::pair<std::shared_ptr<Session>, SocketAddr>> targets,
                         std::shared_ptr<Transport> transport, uint64_t stream_id, Bytes payload) {
    const Bytes events[1] = {payload};
    for (auto& [session, addr] : targets) {
        Bytes packet;
        {
            PooledBuilder builder = session->pool().acquire();
            auto built = builder->build_subprotocol(stream_id, 0, events, 0, 0);
            if (!built) co_return false;
            packet = std::move(*built);
        }
        auto sent = co_await transport->send_to(std::move(packet), addr);
        if (!sent) co_return false;
    }
    co_return true;
}

void BM_RawSealedSend(benchmark::State& st) {
    Mesh& m = mesh();
    if (!m.ok) {
        st.SkipWithError("mesh setup failed");
        return;
    }
    const size_t fanout = static_cast<size_t>(st.range(0));
    const auto ch = m.channel_for(fanout);
    std::vector<std::pair<std::shared_ptr<Session>, SocketAddr>> targets;
    for (size_t i = 0; i < fanout; ++i) {
        auto peer = m.publisher->peers()->peers->get(m.subscribers[i]->node_id());
        if (!peer || !peer->session) {
            st.SkipWithError("no session");
            return;
        }
        targets.emplace_back(peer->session, peers::path_addr(peer->path));
    }
    const Bytes payload = payload_of(static_cast<size_t>(st.range(1)));
    const auto transport = m.publisher->routing()->transport;
    uint64_t frames = 0;
    for (auto _ : st) {
        auto ok = rt::block_on(m.runtime->handle(),
                               raw_round(targets, transport, channel::publish_stream_id(ch.hash()), payload));
        if (!ok || !*ok) {
            st.SkipWithError("send failed");
            return;
        }
        frames += fanout;
    }
    st.SetItemsProcessed(static_cast<int64_t>(frames));
}

}  // namespace

BENCHMARK(BM_Publish)->ArgsProduct({{1, 8, 64}, {64, 1400}})->MinTime(0.3)->UseRealTime();
BENCHMARK(BM_RawSealedSend)->ArgsProduct({{1, 8, 64}, {64, 1400}})->MinTime(0.3)->UseRealTime();

int main(int argc, char** argv) {
    qel::bench::RatioReporter reporter;
    for (const char* fanout : {"1", "8", "64"}) {
        for (const char* size : {"64", "1400"}) {
            const std::string s = std::string("/") + fanout + "/" + size;
            reporter.compare({std::string("publish/fanout") + fanout + "/" + size,
                              "BM_Publish" + s + "/min_time:0.300/real_time",
                              "BM_RawSealedSend" + s + "/min_time:0.300/real_time", "msgs/s"});
        }
    }
    return qel::bench::run_with(argc, argv, reporter, [] {});
}
