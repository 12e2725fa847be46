#pragma once
// Stream goodput between two started, connected nodes: one side sends events of one size over a
// reliable stream with send_with_retry, in batches copied as the C ABI's sends copy a caller's
// payloads (copy_batch), the other polls its inbound shard until every event is in.
// The stream and relay benchmarks share it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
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

// The bytes one shared block of a batch holds at most, as qel_zere_send copies a caller's payloads.
inline constexpr size_t kCopyBlock = size_t{64} * 1024;

// `n` events of `body`, copied the way the C ABI's sends copy a caller's payloads (the batch form of
// the API): consecutive events share one block of at most kCopyBlock bytes, each event a slice of it,
// so a batch of many small events costs one allocation per block instead of one per event.
inline std::vector<Bytes> copy_batch(std::span<const uint8_t> body, size_t n) {
    std::vector<Bytes> events;
    events.reserve(n);
    const size_t per_block = std::max<size_t>(1, kCopyBlock / std::max<size_t>(1, body.size()));
    for (size_t done = 0; done < n;) {
        const size_t in_block = std::min(per_block, n - done);
        auto block = std::make_shared_for_overwrite<uint8_t[]>(std::max<size_t>(1, in_block * body.size()));
        for (size_t k = 0; k < in_block; ++k, ++done) {
            uint8_t* at = block.get() + k * body.size();
            if (!body.empty()) std::memcpy(at, body.data(), body.size());
            events.push_back(Bytes::share(block, at, body.size()));
        }
    }
    return events;
}

inline rt::Task<void> send_all(zere::streams::StreamSendContext ctx, zere::StreamHandle handle, size_t len,
                               size_t count, size_t batch, std::shared_ptr<std::string> failure) {
    const std::vector<uint8_t> body(len, 0x5a);
    for (size_t sent = 0; sent < count;) {
        const size_t n = std::min(batch, count - sent);
        std::vector<Bytes> events = copy_batch(body, n);
        sent += n;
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
