// The WAN benchmark's single transfers: 64 MiB as a blob fetch and as one reliable stream, and 16 RPC
// calls of 1 MiB, each ours beside TCP with its RATIO line, with what QEL_WAN_DEBUG samples of each.

#include "wan.hpp"

namespace qel::bench::wan {

namespace {

// With QEL_WAN_DEBUG, the chunk streams of a blob fetch, sampled every 2 ms: for each, when the
// requester's end appeared (its request leaves right after), when the first and the last bytes were
// consumed, and its credit (the requester's grown window) and the holder's congestion window at its
// first and last sample; then how many chunk streams moved bytes at once over the fetch.
class ChunkTrace {
public:
    explicit ChunkTrace(Mesh& m) : m_(m) {
        if (!std::getenv("QEL_WAN_DEBUG")) return;
        t0_ = Clock::now();
        thread_ = std::thread([this] { run(); });
    }
    ~ChunkTrace() { finish(); }
    void finish() {
        if (!thread_.joinable()) return;
        stop_.store(true);
        thread_.join();
        report();
    }

private:
    struct Chunk {
        double opened = -1, first = -1, last = -1, holder_seen = -1;
        uint64_t consumed = 0, growth_first = 0, growth_last = 0, sent = 0;
        double cwnd_first = 0, cwnd_last = 0, cwnd_max = 0;
        size_t flight_max = 0;
        uint32_t credit_min = UINT32_MAX;
        double ssthresh_last = 0;
        uint64_t timer_losses = 0, delivery_losses = 0, probes = 0, spurious = 0;
        double first_timer_loss = -1;  // when the holder's first timer loss showed
        double srtt_first = -1;        // the holder's round-trip estimate once it sent (ms; -1: none)
    };
    double now() const { return std::chrono::duration<double, std::milli>(Clock::now() - t0_).count(); }
    void run() {
        using namespace qel::zere;
        while (!stop_.load()) {
            const double t = now();
            auto rx = streams::peer_session(streams::StreamSendContext::from_node(*m_.a), m_.b->node_id());
            auto tx = streams::peer_session(streams::StreamSendContext::from_node(*m_.b), m_.a->node_id());
            size_t moving = 0;
            if (rx)
                rx->streams().for_each([&](uint64_t id, const std::shared_ptr<StreamState>& s) {
                    if (!blob::is_transfer_stream_id(id)) return;
                    Chunk& c = chunks_[id];
                    if (c.opened < 0) c.opened = t;
                    const uint64_t consumed = s->rx_consumed.load();
                    const uint64_t growth = s->rx_growth.load();
                    if (consumed > 0 && c.first < 0) {
                        c.first = t;
                        c.growth_first = growth;
                    }
                    if (consumed > c.consumed) {
                        c.last = t;
                        ++moving;
                    }
                    c.consumed = consumed;
                    c.growth_last = growth;
                });
            if (tx)
                tx->streams().for_each([&](uint64_t id, const std::shared_ptr<StreamState>& s) {
                    if (!blob::is_transfer_stream_id(id)) return;
                    auto it = chunks_.find(id);
                    if (it == chunks_.end()) return;
                    Chunk& c = it->second;
                    std::lock_guard lock(s->mutex);
                    auto* r = dynamic_cast<ReliableStream*>(s->reliability.get());
                    if (!r) return;
                    const double cwnd = r->congestion_window();
                    if (c.holder_seen < 0) {
                        c.holder_seen = t;
                        c.cwnd_first = cwnd;
                    }
                    if (c.srtt_first < 0 && s->tx_bytes_sent.load() > 0)
                        if (const auto srtt = r->smoothed_rtt())
                            c.srtt_first = std::chrono::duration<double, std::milli>(*srtt).count();
                    c.cwnd_last = cwnd;
                    c.cwnd_max = std::max(c.cwnd_max, cwnd);
                    c.flight_max = std::max(c.flight_max, r->in_flight_count());
                    c.credit_min = std::min(c.credit_min, s->tx_credit_remaining.load());
                    c.sent = s->tx_bytes_sent.load();
                    c.ssthresh_last = std::min(r->slow_start_threshold(), 99999.0);
                    if (r->timer_losses() > 0 && c.first_timer_loss < 0) c.first_timer_loss = t;
                    c.timer_losses = r->timer_losses();
                    c.delivery_losses = r->delivery_losses();
                    c.probes = r->tail_probes() + r->short_probes();
                    c.spurious = r->spurious_timeouts();
                });
            if (moving > 0) busy_[moving] += 2.0;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    void report() {
        std::vector<std::pair<uint64_t, Chunk>> all(chunks_.begin(), chunks_.end());
        std::sort(all.begin(), all.end(), [](auto& x, auto& y) { return x.second.opened < y.second.opened; });
        for (auto& [id, c] : all)
            std::fprintf(
                stderr,
                "chunk %#lx open %.0f first %.0f (+%.0f) last %.0f (%.0f ms) consumed %lu growth %lu->%lu "
                "holder srtt %.0f cwnd %.0f->%.0f max %.0f ssthresh %.0f flight max %zu credit min %u losses timer %lu "
                "(first %.0f) deliveries %lu probes %lu spurious %lu\n",
                static_cast<unsigned long>(id), c.opened, c.first, c.first - c.opened, c.last, c.last - c.first,
                static_cast<unsigned long>(c.consumed), static_cast<unsigned long>(c.growth_first),
                static_cast<unsigned long>(c.growth_last), c.srtt_first, c.cwnd_first, c.cwnd_last, c.cwnd_max,
                c.ssthresh_last, c.flight_max, c.credit_min, static_cast<unsigned long>(c.timer_losses),
                c.first_timer_loss, static_cast<unsigned long>(c.delivery_losses), static_cast<unsigned long>(c.probes),
                static_cast<unsigned long>(c.spurious));
        for (auto& [n, ms] : busy_) std::fprintf(stderr, "chunks moving at once %zu: %.0f ms\n", n, ms);
    }

    Mesh& m_;
    Clock::time_point t0_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::map<uint64_t, Chunk> chunks_;
    std::map<size_t, double> busy_;
};

rt::Task<void> send_all(zere::streams::StreamSendContext ctx, zere::StreamHandle h, size_t bytes, size_t event_len,
                        std::shared_ptr<std::string> failure) {
    const std::vector<uint8_t> body(event_len, 0x5a);
    // About 64 KB per call whatever the event size.
    const size_t per_call = std::max<size_t>(1, 64000 / event_len);
    for (size_t sent = 0; sent < bytes;) {
        std::vector<Bytes> events;
        for (size_t k = 0; k < per_call && sent < bytes; ++k, sent += body.size())
            events.push_back(Bytes::copy_from(std::span<const uint8_t>(body)));
        auto r = co_await zere::streams::send_with_retry(ctx, h, std::move(events), 1'000'000);
        if (!r) {
            *failure = r.error().to_string();
            co_return;
        }
    }
}

// With QEL_WAN_DEBUG, every 100 ms of a stream case: what holds the sender back at that moment (its
// congestion window against what it has in flight, its credit, how slow start ended).
void sample_stream(Mesh& m, uint64_t stream, uint64_t delivered, Clock::duration at) {
    auto tx = streams::peer_session(streams::StreamSendContext::from_node(*m.a), m.b->node_id());
    auto st = tx ? tx->streams().get(stream) : nullptr;
    if (!st) return;
    std::lock_guard lock(st->mutex);
    auto* r = static_cast<ReliableStream*>(st->reliability.get());
    std::fprintf(
        stderr,
        "t %5.2f s delivered %6.1f MB cwnd %6.1f ssthresh %6.1f pipe %3lu lost %3lu in flight %4zu "
        "credit %7u backpressure %4lu spurious timeouts %lu delay exits %lu losses resent %lu cuts %lu (queue %lu) min "
        "rtt %.1f ms\n",
        std::chrono::duration<double>(at).count(), static_cast<double>(delivered) / 1e6, r->congestion_window(),
        std::min(r->slow_start_threshold(), 99999.0), static_cast<unsigned long>(r->pipe()),
        static_cast<unsigned long>(r->lost_count()), r->in_flight_count(), st->tx_credit_remaining.load(),
        static_cast<unsigned long>(st->backpressure_events.load()), static_cast<unsigned long>(r->spurious_timeouts()),
        static_cast<unsigned long>(r->congestion()->delay_exits()),
        static_cast<unsigned long>(r->congestion()->tolerated_losses()),
        static_cast<unsigned long>(r->congestion()->congestion_events()),
        static_cast<unsigned long>(r->congestion()->queue_cuts()),
        std::chrono::duration<double, std::milli>(r->congestion()->min_rtt().value_or(Clock::duration{})).count());
    std::fprintf(stderr,
                 "        srtt %.1f ms rto %.1f ms lost by timer %lu by deliveries %lu resent %lu tail probes %lu",
                 std::chrono::duration<double, std::milli>(r->smoothed_rtt().value_or(Clock::duration{})).count(),
                 std::chrono::duration<double, std::milli>(r->rto()).count(),
                 static_cast<unsigned long>(r->timer_losses()), static_cast<unsigned long>(r->delivery_losses()),
                 static_cast<unsigned long>(r->resends()), static_cast<unsigned long>(r->tail_probes()));
    // The receiver's side: its grown window, the holes it holds, what it refused, what waits unpolled.
    auto rx_session = streams::peer_session(streams::StreamSendContext::from_node(*m.b), m.a->node_id());
    auto rs = rx_session ? rx_session->streams().get(stream) : nullptr;
    if (!rs) {
        std::fprintf(stderr, "\n");
        return;
    }
    std::lock_guard rx_lock(rs->mutex);
    auto* rr = static_cast<ReliableStream*>(rs->reliability.get());
    std::fprintf(stderr, " | rx growth %lu ranges %zu refused beyond %lu gaps %lu unpolled %lu\n",
                 static_cast<unsigned long>(rs->rx_growth.load()), rr->received_ranges(64).size(),
                 static_cast<unsigned long>(rr->refused_beyond_window()),
                 static_cast<unsigned long>(rr->refused_too_many_gaps()),
                 static_cast<unsigned long>(rs->inbound_bytes.load()));
}

// With QEL_WAN_DEBUG, after each call of the RPC case: every reliable stream that sent something, on
// both nodes (the request stream on A, the reply stream on B): its window, what ended its growth, its
// losses and how they were found, its credit and waits for it.
void trace_reliable_streams(const zere::node::ZereNode& from, const zere::node::ZereNode& to, const char* side) {
    auto session = streams::peer_session(streams::StreamSendContext::from_node(from), to.node_id());
    if (!session) return;
    session->streams().for_each([&](uint64_t id, const std::shared_ptr<StreamState>& st) {
        if (!st->reliable || st->tx_seq.load() == 0) return;
        std::lock_guard lock(st->mutex);
        auto* r = static_cast<ReliableStream*>(st->reliability.get());
        if (!r) return;
        auto ms = [](std::optional<Clock::duration> d) {
            return std::chrono::duration<double, std::milli>(d.value_or(Clock::duration{})).count();
        };
        const auto& c = r->congestion();
        std::fprintf(
            stderr,
            "  %s %#lx: sent %lu cwnd %.1f ssthresh %.1f in flight %zu credit %u/%u backpressure %lu "
            "grants %lu | resent %lu (timer %lu, deliveries %lu, probes %lu) spurious %lu | losses "
            "tolerated %lu cuts %lu (queue %lu) delay exits %lu | srtt %.1f min %.1f rto %.1f ms\n",
            side, static_cast<unsigned long>(id), static_cast<unsigned long>(st->tx_seq.load()), r->congestion_window(),
            std::min(r->slow_start_threshold(), 99999.0), r->in_flight_count(), st->tx_credit_remaining.load(),
            st->tx_window, static_cast<unsigned long>(st->backpressure_events.load()),
            static_cast<unsigned long>(st->credit_grants_received.load()), static_cast<unsigned long>(r->resends()),
            static_cast<unsigned long>(r->timer_losses()), static_cast<unsigned long>(r->delivery_losses()),
            static_cast<unsigned long>(r->tail_probes()), static_cast<unsigned long>(r->spurious_timeouts()),
            static_cast<unsigned long>(c->tolerated_losses()), static_cast<unsigned long>(c->congestion_events()),
            static_cast<unsigned long>(c->queue_cuts()), static_cast<unsigned long>(c->delay_exits()),
            ms(c->smoothed_rtt()), ms(c->min_rtt()), ms(c->rto()));
    });
}

}  // namespace

std::optional<double> mesh_blob(Mesh& m, const std::vector<uint8_t>& data, uint64_t round) {
    using namespace qel::dataforts;
    auto cut = chunk_payload_fixed(data);
    std::vector<ManifestChunk> chunks;
    for (const auto& c : cut->chunks) chunks.push_back({c.hash, c.size});
    auto ref = *BlobRef::manifest("mesh://wan/" + std::to_string(round), std::move(chunks), data.size());
    auto holder = ZereBlobAdapter::create(redex::Redex::create(), "holder");
    holder->attach(*m.b);
    auto stored = rt::block_on(m.rt_b->handle(), holder->store(ref, Bytes::copy_from(data)));
    if (!stored || !*stored) return std::nullopt;
    auto reader = ZereBlobAdapter::create(redex::Redex::create(), "reader");
    reader->attach(*m.a);
    ReadOptions opts;
    opts.holders = {m.b->node_id()};
    opts.cache_remote = false;
    ChunkTrace trace(m);
    const auto t0 = Clock::now();
    auto got = rt::block_on(m.rt_a->handle(), reader->fetch(ref, opts));
    const auto d = Clock::now() - t0;
    trace.finish();
    if (std::getenv("QEL_WAN_DEBUG") && got && !*got)
        std::fprintf(stderr, "blob fetch failed after %.1f s: %s\n", std::chrono::duration<double>(d).count(),
                     got->error().to_string().c_str());
    if (!got || !*got || (*got)->size() != data.size()) return std::nullopt;
    return rate(data.size(), d);
}

std::optional<double> mesh_stream(Mesh& m, uint64_t stream, size_t event_len) {
    using namespace qel::zere;
    const StreamConfig config{65536, 1, true, false};
    const auto ctx = streams::StreamSendContext::from_node(*m.a);
    auto rx = streams::open_stream(streams::StreamSendContext::from_node(*m.b), m.a->node_id(), stream, config, 4096);
    auto h = streams::open_stream(ctx, m.b->node_id(), stream, config, 4096);
    if (!rx || !h) return std::nullopt;
    if (const char* e = std::getenv("QEL_WAN_STREAM_EVENT")) event_len = std::strtoul(e, nullptr, 10);
    if (event_len == 0)
        event_len = streams::peer_payload_room(*m.a->peers(), m.b->node_id(), m.a->clock()->monotonic_ns()) - 4;
    std::printf("wan: one stream of %zu-byte events\n", event_len);
    const auto shard = static_cast<uint16_t>(receive::inbound_shard_index(stream, m.b->config().num_shards));
    const size_t events = (kBytes + event_len - 1) / event_len;
    auto failure = std::make_shared<std::string>();
    const auto t0 = Clock::now();
    auto sending = rt::spawn(m.rt_a->handle(), send_all(ctx, *h, kBytes, event_len, failure));
    size_t got = 0;
    auto next_sample = t0;
    while (got < events && Clock::now() - t0 < kTransferBound) {
        auto polled = inbound::poll_shard(*m.b->streams(), shard, 4096);
        got += polled.events.size();
        if (std::getenv("QEL_WAN_DEBUG") && Clock::now() >= next_sample) {
            next_sample += std::chrono::milliseconds(100);
            sample_stream(m, stream, got * event_len, Clock::now() - t0);
        }
        if (polled.events.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto d = Clock::now() - t0;
    if (std::getenv("QEL_WAN_DEBUG")) {
        auto session = streams::peer_session(ctx, m.b->node_id());
        if (auto st = session ? session->streams().get(stream) : nullptr) {
            std::lock_guard lock(st->mutex);
            auto* r = static_cast<ReliableStream*>(st->reliability.get());
            std::fprintf(stderr,
                         "stream %#lx: got %zu/%zu, credit %u, backpressure %lu, grants %lu, cwnd %.1f, "
                         "ssthresh %.1f, rto %ld us, in flight %zu, resent %lu, lost by timer %lu, by later "
                         "deliveries %lu\n",
                         static_cast<unsigned long>(stream), got, events, st->tx_credit_remaining.load(),
                         static_cast<unsigned long>(st->backpressure_events.load()),
                         static_cast<unsigned long>(st->credit_grants_received.load()), r->congestion_window(),
                         r->slow_start_threshold(),
                         static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(r->rto()).count()),
                         r->in_flight_count(), static_cast<unsigned long>(r->resends()),
                         static_cast<unsigned long>(r->timer_losses()),
                         static_cast<unsigned long>(r->delivery_losses()));
        }
        auto rx = streams::peer_session(streams::StreamSendContext::from_node(*m.b), m.a->node_id());
        if (auto st = rx ? rx->streams().get(stream) : nullptr)
            std::fprintf(stderr, "receiver: window %u, consumed %lu, received %lu\n", st->rx_window.load(),
                         static_cast<unsigned long>(st->rx_consumed.load()),
                         static_cast<unsigned long>(st->rx_received.load()));
    }
    if (got < events) sending.abort();
    (void)rt::block_on(m.rt_a->handle(), std::move(sending).join());
    streams::close_stream(ctx, m.b->node_id(), stream);
    return rate(std::min(got * event_len, kBytes), d);
}

std::optional<double> mesh_rpc(Mesh& m, const std::vector<uint8_t>& body) {
    auto client = rpc::ZereRpc::for_node(*m.a);
    const bool debug = std::getenv("QEL_WAN_DEBUG") != nullptr;
    const auto t0 = Clock::now();
    for (size_t i = 0; i < kCalls; ++i) {
        const auto c0 = Clock::now();
        auto r = rt::block_on(m.rt_a->handle(),
                              client.call(m.b->node_id(), "echo", Bytes::copy_from(std::span<const uint8_t>(body))));
        if (!r || !*r || (*r)->body.size() != body.size()) return std::nullopt;
        if (debug) {
            std::fprintf(stderr, "rpc call %zu: %.1f ms\n", i,
                         std::chrono::duration<double, std::milli>(Clock::now() - c0).count());
            trace_reliable_streams(*m.a, *m.b, "a->b");
            trace_reliable_streams(*m.b, *m.a, "b->a");
        }
    }
    if (debug)
        for (auto [node, side] : {std::pair{m.a.get(), "a"}, std::pair{m.b.get(), "b"}}) {
            const auto parts = rpc::RpcNodeParts::of(*node);
            if (!parts.rpc || !parts.rpc->reassembly) continue;
            const auto st = parts.rpc->reassembly->stats();
            std::fprintf(
                stderr,
                "rpc reassembly %s: completed %lu held %lu refused overlap %lu malformed %lu caps %lu/%lu/%lu "
                "late %lu expired %lu\n",
                side, static_cast<unsigned long>(st.completed), static_cast<unsigned long>(st.held),
                static_cast<unsigned long>(st.refused_overlap), static_cast<unsigned long>(st.refused_malformed),
                static_cast<unsigned long>(st.refused_call_cap), static_cast<unsigned long>(st.refused_peer_cap),
                static_cast<unsigned long>(st.refused_total_cap), static_cast<unsigned long>(st.refused_late),
                static_cast<unsigned long>(st.expired));
        }
    return rate(2 * kCalls * body.size(), Clock::now() - t0);
}

// Before each of ours the hosts hold no fragments an earlier case left behind; ours and the reference
// alternate (the stream's reference first), so that a noisy moment does not fall on one side only.
void blob_case(const Path& path, Mesh& m, const std::vector<uint8_t>& data, const Setting& s) {
    drain_reassembly(path);
    auto counts = kernel_counts(path);
    auto blob = mesh_blob(m, data, s.round);
    debug_kernel("blob/" + s.tag + " ours", counts, path);
    counts = kernel_counts(path);
    auto blob_tcp = tcp_transfer(path, data, kBytes, 0);
    debug_kernel("blob/" + s.tag + " tcp", counts, path);
    qel::bench::print_ratio("wan/blob_fetch_64MiB/" + s.tag, blob, blob_tcp, "bytes/s", s.target);
}

std::optional<double> stream_case(const Path& path, Mesh& m, const std::vector<uint8_t>& data, const Setting& s) {
    auto counts = kernel_counts(path);
    auto stream_tcp = tcp_transfer(path, data, kBytes, 0);
    debug_kernel("stream/" + s.tag + " tcp", counts, path);
    drain_reassembly(path);
    counts = kernel_counts(path);
    auto stream = mesh_stream(m, 0x5a00 + s.round, s.loss == 0 ? 8000 : 0);
    debug_kernel("stream/" + s.tag + " ours", counts, path);
    qel::bench::print_ratio("wan/stream_64MiB/" + s.tag, stream, stream_tcp, "bytes/s", s.target);
    return stream_tcp;
}

void rpc_case(const Path& path, Mesh& m, const std::vector<uint8_t>& data, const Setting& s) {
    const std::vector<uint8_t> body(data.begin(), data.begin() + kCallBytes);
    drain_reassembly(path);
    auto counts = kernel_counts(path);
    auto calls = mesh_rpc(m, body);
    debug_kernel("rpc/" + s.tag + " ours", counts, path);
    counts = kernel_counts(path);
    auto calls_tcp = tcp_transfer(path, data, kCallBytes, kCalls);
    debug_kernel("rpc/" + s.tag + " tcp", counts, path);
    qel::bench::print_ratio("wan/rpc_16x1MiB/" + s.tag, calls, calls_tcp, "bytes/s", s.target);
}

}  // namespace qel::bench::wan
