// Ends by printing one FIGURE and one RATIO line per comparison (bench/ratio.hpp), which `make bench`
// gathers into its summary table.
// The encrypted UDP bus link on loopback with 64-byte events: events/s from one bus to another (a
// producer thread ingests without pause, with at most a window of events in flight, while the
// benchmark thread polls the other side), the same through the two adapters alone, and as the
// reference the same event bytes packed into 8 KB datagrams and moved by plain sendto/recvfrom
// between two sockets.
// Ratios: bus to bus, and adapter to adapter, over the raw UDP reference.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/random.hpp"
#include "bus/adapter/qel/qel_adapter.hpp"
#include "bus/event_bus.hpp"
#include "crypto/noise.hpp"
#include "platform/net.hpp"
#include "ratio.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace {

using namespace qel;
using namespace qel::bus;
using platform::SocketAddr;

constexpr size_t kEventBytes = 64;
constexpr uint64_t kWindow = 50000;  // events ingested and not yet polled on the other side
constexpr size_t kEventsPerRound = 10000;

uint16_t free_port() {
    auto s = platform::bind_udp(SocketAddr::loopback_v4(0));
    return s ? s->local.port() : 0;
}

struct Link {
    std::shared_ptr<rt::Runtime> runtime;
    std::shared_ptr<QelAdapter> sender, receiver;        // the initiator sends
    std::shared_ptr<EventBus> sender_bus, receiver_bus;  // only when built with buses
    bool ok = false;

    ~Link() {
        if (runtime) {
            if (sender_bus) (void)rt::block_on(*runtime, EventBus::shutdown(std::move(sender_bus)));
            if (receiver_bus) (void)rt::block_on(*runtime, EventBus::shutdown(std::move(receiver_bus)));
            if (sender) (void)rt::block_on(*runtime, sender->shutdown());
            if (receiver) (void)rt::block_on(*runtime, receiver->shutdown());
            runtime->shutdown();
        }
    }
};

std::unique_ptr<Link> make_link(bool with_buses) {
    auto link = std::make_unique<Link>();
    rt::RuntimeOptions o;
    o.worker_threads = 4;
    link->runtime = *rt::Runtime::create(o);

    const auto kp = crypto::noise_generate_static_keypair();
    std::array<uint8_t, 32> psk;
    random_bytes(psk);
    const uint16_t port = free_port();
    QelAdapterConfig r, i;
    r.role = QelAdapterConfig::Role::Responder;
    r.bind_addr = SocketAddr::loopback_v4(port).to_string();
    r.peer_addr = "127.0.0.1:9";
    r.psk = psk;
    QelAdapterConfig::StaticKeypair pair;
    std::copy(kp.private_key().begin(), kp.private_key().end(), pair.secret.begin());
    std::copy(kp.public_key().begin(), kp.public_key().end(), pair.public_key.begin());
    r.static_keypair = pair;
    i.bind_addr = "127.0.0.1:0";
    i.peer_addr = r.bind_addr;
    i.psk = psk;
    i.peer_static_pubkey = pair.public_key;
    r.reliability = i.reliability = QelAdapterConfig::Reliability::Light;
    link->receiver = *QelAdapter::create(r);
    link->sender = *QelAdapter::create(i);

    if (with_buses) {
        auto cfg = [] {
            return *EventBusConfigBuilder().num_shards(2).ring_buffer_capacity(1 << 16).disable_scaling().build();
        };
        auto rb = rt::spawn(*link->runtime, EventBus::create_with_adapter(cfg(), link->receiver));
        auto sb = rt::spawn(*link->runtime, EventBus::create_with_adapter(cfg(), link->sender));
        auto rr = rb.join_blocking();
        auto sr = sb.join_blocking();
        if (!rr || !*rr || !sr || !*sr) return link;
        link->receiver_bus = **rr;
        link->sender_bus = **sr;
    } else {
        auto rj = rt::spawn(*link->runtime, link->receiver->init());
        auto sj = rt::spawn(*link->runtime, link->sender->init());
        auto rr = rj.join_blocking();
        auto sr = sj.join_blocking();
        if (!rr || !*rr || !sr || !*sr) return link;
    }
    link->ok = true;
    return link;
}

Bytes event_bytes(uint64_t n) {
    std::string s(kEventBytes, 'e');
    const std::string num = std::to_string(n);
    s.replace(0, num.size(), num);
    return Bytes::from_string(std::move(s));
}

// Waits (bounded) until `want` events have been polled through `poll`; the count that came.
template <class Poll>
size_t receive(rt::Runtime& runtime, size_t want, Poll poll) {
    size_t got = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got < want && std::chrono::steady_clock::now() < deadline) {
        const size_t n = poll();
        got += n;
        if (n == 0) (void)rt::block_on(runtime, rt::sleep(std::chrono::microseconds(200)));
    }
    return got;
}

void BM_UdpLink_BusToBus(benchmark::State& state) {
    auto link = make_link(true);
    if (!link->ok) {
        state.SkipWithError("link set-up failed");
        return;
    }
    // In flight: ingested (and stored) on one side, not yet polled on the other, less what was written
    // off as lost.
    std::atomic<int64_t> ingested{0}, received{0}, written_off{0};
    auto in_flight = [&] { return ingested.load() - received.load() - written_off.load(); };
    std::atomic<bool> stop{false};
    // The events are made once and ingested again and again (a copy shares their bytes), so that the
    // producer's own allocations stay out of what is measured.
    std::vector<RawEvent> events;
    for (uint64_t k = 0; k < 4096; ++k) events.push_back(RawEvent::make(event_bytes(k)));
    std::thread producer([&] {
        uint64_t counter = 0;
        std::vector<RawEvent> batch;
        while (!stop.load(std::memory_order_relaxed)) {
            if (in_flight() > static_cast<int64_t>(kWindow)) {
                std::this_thread::yield();
                continue;
            }
            batch.clear();
            for (size_t k = 0; k < 1000; ++k) batch.push_back(events[(counter + k) & 4095]);
            counter += 1000;
            ingested.fetch_add(static_cast<int64_t>(link->sender_bus->ingest_batch(std::move(batch))));
            batch = {};
        }
    });
    std::optional<std::string> cursor;
    uint64_t lost = 0;
    auto idle_since = std::chrono::steady_clock::now();
    auto heard = idle_since;
    bool dead = false;
    for (auto _ : state) {
        uint64_t got = 0;
        while (got < kEventsPerRound && !dead) {
            ConsumeRequest req;
            req.cursor = cursor;
            req.limit = 4096;
            auto page = rt::block_on(*link->runtime, link->receiver_bus->poll(req));
            const size_t n = page && *page ? (*page)->events.size() : 0;
            if (n != 0) {
                if ((*page)->next_id) cursor = (*page)->next_id;
                got += n;
                received.fetch_add(static_cast<int64_t>(n));
                idle_since = heard = std::chrono::steady_clock::now();
                continue;
            }
            if (std::chrono::steady_clock::now() - heard > std::chrono::seconds(10)) dead = true;
            // Nothing for a while: what is in flight was lost (a datagram the receiver's buffer had no
            // room for); it is written off so that the producer goes on.
            if (std::chrono::steady_clock::now() - idle_since > std::chrono::milliseconds(200)) {
                written_off.fetch_add(std::max<int64_t>(in_flight(), 0));
                ++lost;
                idle_since = std::chrono::steady_clock::now();
            }
            std::this_thread::yield();
        }
    }
    stop.store(true);
    producer.join();
    if (dead) state.SkipWithError("nothing arrived for 10 s");
    state.SetItemsProcessed(static_cast<int64_t>(received.load()));
    state.counters["stalls"] = static_cast<double>(lost);
}

void BM_UdpLink_AdapterToAdapter(benchmark::State& state) {
    auto link = make_link(false);
    if (!link->ok) {
        state.SkipWithError("link set-up failed");
        return;
    }
    uint64_t counter = 0, delivered = 0, lost = 0;
    for (auto _ : state) {
        // Ten batches of 1000, as the bus's batch task would hand them over.
        for (size_t b = 0; b < kEventsPerRound / 1000; ++b) {
            auto batch = std::make_shared<EventBatch>();
            batch->shard_id = static_cast<uint16_t>(b % 2);
            for (size_t k = 0; k < 1000; ++k) batch->events.push_back(Event{event_bytes(counter++), 0, 0});
            (void)rt::block_on(*link->runtime, link->sender->on_batch(batch));
        }
        const size_t got = receive(*link->runtime, kEventsPerRound, [&] {
            auto page = rt::block_on(*link->runtime, link->receiver->poll_shard(0, std::nullopt, 4096));
            return page && *page ? (*page)->events.size() : size_t{0};
        });
        delivered += got;
        lost += kEventsPerRound - std::min(got, kEventsPerRound);
    }
    state.SetItemsProcessed(static_cast<int64_t>(delivered));
    state.counters["lost"] = static_cast<double>(lost);
}

// Reference: the same event bytes, 4-byte framed and packed 8108 payload bytes to a datagram, moved
// between two plain loopback sockets with no sealing, no runtime and no bus.
void BM_UdpLink_RawUdpReference(benchmark::State& state) {
    platform::SocketOptions opts;
    opts.recv_buffer_bytes = 8 << 20;
    opts.send_buffer_bytes = 8 << 20;
    opts.nonblocking = false;
    auto a = platform::bind_udp(SocketAddr::loopback_v4(0), opts);
    auto b = platform::bind_udp(SocketAddr::loopback_v4(0), opts);
    if (!a || !b) {
        state.SkipWithError("bind failed");
        return;
    }
    constexpr size_t kPerDatagram = 8108 / (4 + kEventBytes);
    std::vector<uint8_t> datagram(68 + kPerDatagram * (4 + kEventBytes) + 16, 0x5a);
    std::vector<uint8_t> buf(8192);
    uint64_t delivered = 0;
    for (auto _ : state) {
        size_t sent_events = 0;
        while (sent_events < kEventsPerRound) {
            // Sends in groups of 16 datagrams, then takes them in, so the receive buffer never overflows.
            int in_group = 0;
            for (; in_group < 16 && sent_events < kEventsPerRound; ++in_group) {
                // Frame the events as the link does: copy each one behind its length.
                size_t off = 68;
                for (size_t k = 0; k < kPerDatagram; ++k) {
                    const uint32_t len = kEventBytes;
                    std::memcpy(datagram.data() + off, &len, 4);
                    std::memset(datagram.data() + off + 4, 'e', kEventBytes);
                    off += 4 + kEventBytes;
                }
                ::sendto(a->fd.get(), datagram.data(), datagram.size(), 0, b->local.sockaddr_ptr(),
                         b->local.sockaddr_len());
                sent_events += kPerDatagram;
            }
            for (int k = 0; k < in_group; ++k) benchmark::DoNotOptimize(::recv(b->fd.get(), buf.data(), buf.size(), 0));
        }
        delivered += sent_events;
    }
    state.SetItemsProcessed(static_cast<int64_t>(delivered));
}

}  // namespace

BENCHMARK(BM_UdpLink_BusToBus)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_UdpLink_AdapterToAdapter)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_UdpLink_RawUdpReference)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

int main(int argc, char** argv) {
    qel::bench::RatioReporter reporter;
    reporter.compare({"udp_adapter/bus_to_bus", "BM_UdpLink_BusToBus/min_time:2.000/real_time",
                      "BM_UdpLink_RawUdpReference/min_time:2.000/real_time", "events/s", "items_per_second", 0.3});
    reporter.compare({"udp_adapter/adapter_to_adapter", "BM_UdpLink_AdapterToAdapter/min_time:2.000/real_time",
                      "BM_UdpLink_RawUdpReference/min_time:2.000/real_time", "events/s"});
    return qel::bench::run_with(argc, argv, reporter, [] {});
}
