// The mesh C interface's stream path against the node's own: two nodes in this process, created,
// connected and started through the C exports. Each round sends one batch of events (64 B or 1 KiB)
// from A and drains it on B. Ours: qel_zere_send + qel_zere_recv_shard (payload copies, JSON and
// base64 on the way out). Reference: streams::send_on_stream + inbound::poll_shard on the same pair,
// in the same run. Also the release of one receive page the size send_recv/64 hands out (476 events,
// about 75 KB): written by the exports' heap copy and given back with qel_free_string, against the
// same copy given back with std::free. Ends by printing one FIGURE and one RATIO line per payload
// size and one for the page release (bench/ratio.hpp).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ffi/frame.hpp"
#include "ffi/zere/handle.hpp"
#include "qel.h"
#include "ratio.hpp"
#include "runtime/runtime.hpp"
#include "zere/inbound/poll.hpp"
#include "zere/receive/dispatcher.hpp"
#include "zere/streams/send.hpp"

namespace {

using namespace qel;

constexpr const char* kPsk = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr auto kRoundBound = std::chrono::seconds(10);

// Events of `len` bytes in one round: what four packets carry, well inside the 256 KiB window.
size_t round_events(size_t len) { return (8108 / (4 + len)) * 4; }

struct Pair {
    ZereHandle* a = nullptr;
    ZereHandle* b = nullptr;
    bool ok = false;

    Pair() {
        a = make();
        b = make();
        if (!a || !b) return;
        char* key = nullptr;
        uint64_t len = 0;
        if (qel_zere_public_key_hex(b, &key, &len) != 0) return;
        const std::string addr = b->node->local_addr().to_string();
        int32_t accepted = -1;
        std::thread t([&] {
            char* text = nullptr;
            uint64_t n = 0;
            accepted = qel_zere_accept(b, qel_zere_node_id(a), &text, &n);
            if (accepted == 0) qel_free_string(text);
        });
        const int32_t connected = qel_zere_connect(a, addr.c_str(), key, qel_zere_node_id(b));
        t.join();
        qel_free_string(key);
        if (connected != 0 || accepted != 0) return;
        ok = qel_zere_start(a) == 0 && qel_zere_start(b) == 0;
    }
    ~Pair() {
        for (ZereHandle* h : {a, b}) {
            if (!h) continue;
            (void)qel_zere_shutdown(h);
            qel_zere_free(h);
        }
    }

    static ZereHandle* make() {
        for (int attempt = 0; attempt < 20; ++attempt) {
            // A port the system just handed out, released for the node to take.
            const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
            if (fd < 0) continue;
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t sl = sizeof sa;
            const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                               ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl) == 0;
            ::close(fd);
            if (!bound) continue;
            const uint16_t port = ntohs(sa.sin_port);
            const std::string json =
                "{\"bind_addr\":\"127.0.0.1:" + std::to_string(port) + "\",\"psk_hex\":\"" + kPsk + "\"}";
            ZereHandle* h = nullptr;
            if (qel_zere_new(json.c_str(), &h) == 0) return h;
        }
        return nullptr;
    }
};

Pair& pair() {
    static Pair p;
    return p;
}

size_t count_events(const char* json) {
    size_t n = 0;
    for (const char* p = json; (p = std::strstr(p, "\"payload_b64\"")) != nullptr; ++p) ++n;
    return n;
}

void BM_CabiSendRecv(benchmark::State& st) {
    const size_t len = static_cast<size_t>(st.range(0));
    const uint64_t stream_id = 100 + len;  // shard (100 + len) mod 4, alone on it
    Pair& p = pair();
    StreamHandle* s = nullptr;
    if (!p.ok || qel_zere_open_stream(p.a, qel_zere_node_id(p.b), stream_id,
                                      "{\"reliability\":\"reliable\",\"window_bytes\":262144}", &s) != 0) {
        st.SkipWithError("nodes or stream not ready");
        return;
    }
    const size_t n = round_events(len);
    const std::vector<uint8_t> body(len, 0x5a);
    const std::vector<const uint8_t*> ptrs(n, body.data());
    const std::vector<uint64_t> lens(n, len);
    const auto shard = static_cast<uint16_t>(stream_id % 4);
    size_t moved = 0;
    for (auto _ : st) {
        if (qel_zere_send_blocking(s, ptrs.data(), lens.data(), n, p.a) != 0) {
            st.SkipWithError("send failed");
            break;
        }
        size_t got = 0;
        const auto end = std::chrono::steady_clock::now() + kRoundBound;
        while (got < n && std::chrono::steady_clock::now() < end) {
            char* text = nullptr;
            uint64_t tlen = 0;
            if (qel_zere_recv_shard(p.b, shard, 4096, &text, &tlen) != 0) break;
            const size_t k = count_events(text);
            qel_free_string(text);
            got += k;
            if (k == 0) std::this_thread::yield();
        }
        if (got < n) {
            st.SkipWithError("events did not arrive");
            break;
        }
        moved += n;
    }
    qel_zere_stream_free(s);
    st.SetItemsProcessed(static_cast<int64_t>(moved));
}

rt::Task<Result<void, zere::streams::StreamSendError>> send_batch(zere::streams::StreamSendContext ctx,
                                                                  zere::StreamHandle h, std::vector<Bytes> events) {
    auto r = co_await zere::streams::send_with_retry(std::move(ctx), h, std::move(events), 4096);
    co_return r;
}

void BM_NodeSendPoll(benchmark::State& st) {
    const size_t len = static_cast<size_t>(st.range(0));
    const uint64_t stream_id = 200 + len;
    Pair& p = pair();
    if (!p.ok) {
        st.SkipWithError("nodes not ready");
        return;
    }
    auto& a = *p.a->node;
    auto& b = *p.b->node;
    const auto ctx = zere::streams::StreamSendContext::from_node(a);
    const zere::StreamConfig config{262144, 1, true, false};
    auto handle = zere::streams::open_stream(ctx, b.node_id(), stream_id, config, 4096);
    if (!handle) {
        st.SkipWithError("stream did not open");
        return;
    }
    const auto& runtime = ffi::family_runtime(ffi::Family::Zere);
    const size_t n = round_events(len);
    const std::vector<uint8_t> body(len, 0x5a);
    const auto shard = static_cast<uint16_t>(zere::receive::inbound_shard_index(stream_id, b.config().num_shards));
    size_t moved = 0;
    for (auto _ : st) {
        std::vector<Bytes> events;
        events.reserve(n);
        for (size_t i = 0; i < n; ++i) events.push_back(Bytes::copy_from(std::span<const uint8_t>(body)));
        auto sent = rt::block_on(runtime, send_batch(ctx, *handle, std::move(events)));
        if (!sent || !*sent) {
            st.SkipWithError("send failed");
            break;
        }
        size_t got = 0;
        const auto end = std::chrono::steady_clock::now() + kRoundBound;
        while (got < n && std::chrono::steady_clock::now() < end) {
            auto polled = zere::inbound::poll_shard(*b.streams(), shard, 4096);
            got += polled.events.size();
            if (polled.events.empty()) std::this_thread::yield();
        }
        if (got < n) {
            st.SkipWithError("events did not arrive");
            break;
        }
        moved += n;
    }
    st.SetItemsProcessed(static_cast<int64_t>(moved));
}

// A page of the shape qel_zere_recv_shard writes, with send_recv/64's events.
std::string sample_page() {
    const std::string payload(88, 'W');  // 64 bytes in base64
    std::string page = "[";
    for (size_t i = 0; i < round_events(64); ++i) {
        if (i != 0) page += ',';
        page += "{\"id\":\"" + std::to_string(i / 119) + ":" + std::to_string(i % 119) + "\",\"payload_b64\":\"" +
                payload + "\",\"insertion_ts\":" + std::to_string(1767000000000000000ULL + i) + ",\"shard_id\":0}";
    }
    return page + "]";
}

void BM_CabiFreePage(benchmark::State& st) {
    const std::string page = sample_page();
    for (auto _ : st) {
        char* s = ffi::heap_c_string(page);
        benchmark::DoNotOptimize(s);
        qel_free_string(s);
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
    st.counters["page_bytes"] = static_cast<double>(page.size());
}

void BM_FreePageReference(benchmark::State& st) {
    const std::string page = sample_page();
    for (auto _ : st) {
        char* s = ffi::heap_c_string(page);
        benchmark::DoNotOptimize(s);
        std::free(s);
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations()));
}

}  // namespace

BENCHMARK(BM_CabiFreePage)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_FreePageReference)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_CabiSendRecv)->Arg(64)->Arg(1024)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_NodeSendPoll)->Arg(64)->Arg(1024)->MinTime(1.0)->UseRealTime();

int main(int argc, char** argv) {
    qel::bench::RatioReporter reporter;
    for (const char* size : {"64", "1024"}) {
        const std::string s = std::string("/") + size;
        reporter.compare({"cabi_mesh/send_recv" + s, "BM_CabiSendRecv" + s + "/min_time:1.000/real_time",
                          "BM_NodeSendPoll" + s + "/min_time:1.000/real_time", "events/s"});
    }
    reporter.compare({"cabi_mesh/free_page", "BM_CabiFreePage/min_time:1.000/real_time",
                      "BM_FreePageReference/min_time:1.000/real_time", "pages/s"});
    return qel::bench::run_with(argc, argv, reporter, [] {});
}
