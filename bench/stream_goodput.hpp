#pragma once
// Stream goodput between two started, connected nodes: one side sends events of one size over a
// reliable stream with send_with_retry, the other polls its inbound shard until every event is in.
// The stream and relay benchmarks share it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "zere/inbound/poll.hpp"
#include "zere/node/node.hpp"
#include "zere/receive/dispatcher.hpp"
#include "zere/streams/send.hpp"

namespace qel::bench {

inline constexpr size_t kPacketsPerBatch = 8;
// Each iteration stops short of this, so a stalled run ends instead of hanging the program.
inline constexpr auto kIterationBound = std::chrono::seconds(30);

// Events of `len` bytes that one packet holds (framed as 4 + len each, 8108 bytes at most).
inline size_t events_per_packet(size_t len) { return 8108 / (4 + len); }

inline rt::Task<void> send_all(zere::streams::StreamSendContext ctx, zere::StreamHandle handle, size_t len,
                               size_t count, size_t batch, std::shared_ptr<std::string> failure) {
    const std::vector<uint8_t> body(len, 0x5a);
    for (size_t sent = 0; sent < count;) {
        std::vector<Bytes> events;
        events.reserve(std::min(batch, count - sent));
        for (size_t k = 0; k < batch && sent < count; ++k, ++sent)
            events.push_back(Bytes::copy_from(std::span<const uint8_t>(body)));
        auto r = co_await zere::streams::send_with_retry(ctx, handle, std::move(events), 100000);
        if (!r) {
            *failure = r.error().to_string();
            co_return;
        }
    }
}

// Runs the benchmark's iterations, each moving `count` events of `len` bytes from `a` to `b` on
// `stream` (256 KiB window). Returns the events moved; on a failure the benchmark is marked skipped
// with the reason and 0 is returned.
inline size_t run_stream_goodput(benchmark::State& st, rt::Runtime& runtime, zere::node::ZereNode& a,
                                 zere::node::ZereNode& b, uint64_t stream, size_t len, size_t count) {
    using namespace qel::zere;
    const StreamConfig config{262144, 1, true, false};
    const auto ctx = streams::StreamSendContext::from_node(a);
    auto rx_open = streams::open_stream(streams::StreamSendContext::from_node(b), a.node_id(), stream, config, 4096);
    auto handle = streams::open_stream(ctx, b.node_id(), stream, config, 4096);
    if (!rx_open || !handle) {
        st.SkipWithError("stream did not open");
        return 0;
    }
    const auto shard = static_cast<uint16_t>(receive::inbound_shard_index(stream, b.config().num_shards));
    const size_t batch = events_per_packet(len) * kPacketsPerBatch;
    size_t events = 0;
    for (auto _ : st) {
        auto failure = std::make_shared<std::string>();
        auto sending = rt::spawn(runtime.handle(), send_all(ctx, *handle, len, count, batch, failure));
        size_t got = 0;
        const auto end = std::chrono::steady_clock::now() + kIterationBound;
        while (got < count && std::chrono::steady_clock::now() < end) {
            auto polled = inbound::poll_shard(*b.streams(), shard, 4096);
            got += polled.events.size();  // the stream is alone on its shard
            if (polled.events.empty()) std::this_thread::yield();
        }
        (void)rt::block_on(runtime.handle(), std::move(sending).join());
        if (!failure->empty() || got < count) {
            st.SkipWithError(failure->empty() ? "transfer did not finish in time" : failure->c_str());
            return 0;
        }
        events += count;
    }
    return events;
}

}  // namespace qel::bench
