// The WAN benchmark's cases that share the path, with their FIGURE and RATIO lines: flows started
// together (on one session or two) and their goodputs, the same over TCP, and small echo calls while a
// bulk flow runs.

#include "wan.hpp"

namespace qel::bench::wan {

namespace {

// With QEL_WAN_DEBUG: what the flow's two ends count (its congestion state, credit, refusals).
void debug_flow(Flow& f) {
    if (!std::getenv("QEL_WAN_DEBUG")) return;
    using namespace qel::zere;
    auto tx = streams::peer_session(streams::StreamSendContext::from_node(*f.mesh->a), f.mesh->b->node_id());
    if (auto st = tx ? tx->streams().get(f.stream) : nullptr) {
        std::lock_guard lock(st->mutex);
        auto* r = static_cast<ReliableStream*>(st->reliability.get());
        const auto us = [](auto d) {
            return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
        };
        std::fprintf(stderr,
                     "flow %#lx sender: cwnd %.1f ssthresh %.1f rto %ld us srtt %ld us in flight %zu spurious %lu "
                     "backpressure %lu grants %lu credit %u resent %lu lost by timer %lu by later deliveries %lu\n",
                     static_cast<unsigned long>(f.stream), r->congestion_window(), r->slow_start_threshold(),
                     us(r->rto()), r->smoothed_rtt() ? us(*r->smoothed_rtt()) : -1L, r->in_flight_count(),
                     static_cast<unsigned long>(r->spurious_timeouts()),
                     static_cast<unsigned long>(st->backpressure_events.load()),
                     static_cast<unsigned long>(st->credit_grants_received.load()), st->tx_credit_remaining.load(),
                     static_cast<unsigned long>(r->resends()), static_cast<unsigned long>(r->timer_losses()),
                     static_cast<unsigned long>(r->delivery_losses()));
    }
    auto rx = streams::peer_session(streams::StreamSendContext::from_node(*f.mesh->b), f.mesh->a->node_id());
    if (auto st = rx ? rx->streams().get(f.stream) : nullptr) {
        std::lock_guard lock(st->mutex);
        auto* r = static_cast<ReliableStream*>(st->reliability.get());
        std::fprintf(
            stderr, "flow %#lx receiver: window %u consumed %lu out of order %lu refused beyond %lu gaps %lu\n",
            static_cast<unsigned long>(f.stream), st->rx_window.load(),
            static_cast<unsigned long>(st->rx_consumed.load()), static_cast<unsigned long>(r->accepted_out_of_order()),
            static_cast<unsigned long>(r->refused_beyond_window()),
            static_cast<unsigned long>(r->refused_too_many_gaps()));
    }
}

// With QEL_WAN_DEBUG, every 250 ms of a case that shares the path: each flow's congestion state (how
// far it got, its window, what its losses did to it, the raises the session's share rule made) and
// its credit, so that a flow that stays small shows why (a small credit left with the pipe under
// the window: the receive window, not the congestion window, holds it).
void sample_flows(const std::vector<Flow*>& flows, Clock::duration at) {
    using namespace qel::zere;
    for (Flow* f : flows) {
        auto tx = streams::peer_session(streams::StreamSendContext::from_node(*f->mesh->a), f->mesh->b->node_id());
        auto st = tx ? tx->streams().get(f->stream) : nullptr;
        if (!st) continue;
        std::lock_guard lock(st->mutex);
        auto* r = static_cast<ReliableStream*>(st->reliability.get());
        const auto& c = *r->congestion();
        const auto ms = [](std::optional<Clock::duration> d) {
            return d ? std::chrono::duration<double, std::milli>(*d).count() : -1.0;
        };
        std::fprintf(stderr,
                     "t %5.2f s flow %#lx delivered %6.1f MB cwnd %7.1f ssthresh %7.1f pipe %4lu lost %3lu credit %8u "
                     "backpressure %4lu tolerated %4lu cuts %3lu (queue %lu) timer losses %4lu delivery losses %4lu "
                     "probes %lu/%lu srtt %.1f min %.1f ms share raises %lu\n",
                     std::chrono::duration<double>(at).count(), static_cast<unsigned long>(f->stream),
                     static_cast<double>(f->received.load()) / 1e6, r->congestion_window(),
                     std::min(r->slow_start_threshold(), 99999.0), static_cast<unsigned long>(r->pipe()),
                     static_cast<unsigned long>(r->lost_count()), st->tx_credit_remaining.load(),
                     static_cast<unsigned long>(st->backpressure_events.load()),
                     static_cast<unsigned long>(c.tolerated_losses()),
                     static_cast<unsigned long>(c.congestion_events()), static_cast<unsigned long>(c.queue_cuts()),
                     static_cast<unsigned long>(r->timer_losses()), static_cast<unsigned long>(r->delivery_losses()),
                     static_cast<unsigned long>(r->short_probes()), static_cast<unsigned long>(r->tail_probes()),
                     ms(c.smoothed_rtt()), ms(c.min_rtt()), static_cast<unsigned long>(c.share_raises()));
    }
}

// Takes what the flows' receivers hold, adding each event's bytes to the flow its first byte names;
// whether anything was taken.
bool drain_flows(const std::vector<Flow*>& flows) {
    bool any = false;
    for (size_t i = 0; i < flows.size(); ++i) {
        bool polled_before = false;
        for (size_t j = 0; j < i; ++j)
            polled_before |= flows[j]->mesh == flows[i]->mesh && flows[j]->shard == flows[i]->shard;
        if (polled_before) continue;
        auto page = inbound::poll_shard(*flows[i]->mesh->b->streams(), flows[i]->shard, 4096);
        any |= !page.events.empty();
        for (const auto& e : page.events)
            for (Flow* f : flows)
                if (f->mesh == flows[i]->mesh && e.raw.size() > 0 && e.raw[0] == f->mark)
                    f->received.fetch_add(e.raw.size(), std::memory_order_relaxed);
    }
    return any;
}

// Round trips in seconds of one 64 B echo call after another, `calls` of them or, with `until`, as
// long as it returns false (at most the transfer bound). A failed call counts with the time it took.
std::vector<double> small_calls(Mesh& m, size_t calls, const std::function<bool(size_t)>& until, size_t& failures) {
    auto client = rpc::ZereRpc::for_node(*m.a);
    const std::vector<uint8_t> body(64, 0x64);
    std::vector<double> out;
    const auto t0 = Clock::now();
    while ((until ? !until(out.size()) : out.size() < calls) && Clock::now() - t0 < kTransferBound) {
        rpc::CallOptions options;
        options.deadline_ns = m.a->clock()->monotonic_ns() + 10'000'000'000ull;
        const auto c0 = Clock::now();
        auto r = rt::block_on(m.rt_a->handle(), client.call(m.b->node_id(), "echo",
                                                            Bytes::copy_from(std::span<const uint8_t>(body)), options));
        out.push_back(std::chrono::duration<double>(Clock::now() - c0).count());
        if (!r || !*r || (*r)->body.size() != body.size()) ++failures;
    }
    return out;
}

}  // namespace

rt::Task<void> send_flow(zere::streams::StreamSendContext ctx, zere::StreamHandle h, size_t event_len, uint8_t mark,
                         size_t at_least, std::shared_ptr<FlowState> st) {
    std::vector<uint8_t> body(event_len, 0x5a);
    body[0] = mark;
    for (size_t sent = 0; (sent < at_least || st->more) && !st->stop;) {
        std::vector<Bytes> events;
        for (size_t k = 0; k < 32 && (sent < at_least || st->more); ++k, sent += event_len)
            events.push_back(Bytes::copy_from(std::span<const uint8_t>(body)));
        auto r = co_await zere::streams::send_with_retry(ctx, h, std::move(events), 1'000'000);
        if (!r) {
            st->failure = r.error().to_string();
            break;
        }
    }
    st->done = true;
}

std::optional<std::vector<double>> share_path(const std::vector<Flow*>& flows, size_t each) {
    const bool debug = std::getenv("QEL_WAN_DEBUG") != nullptr;
    auto kernel = [&](const char* when) {
        if (!debug) return;
        for (const char* h : {"a", "b"})
            std::fprintf(stderr, "%s host %s: udp rcvbuf errors %lu, reassembly fails %lu, fragments %lu\n", when, h,
                         static_cast<unsigned long>(snmp(flows[0]->mesh->path_ns(h), "Udp:", "RcvbufErrors")),
                         static_cast<unsigned long>(snmp(flows[0]->mesh->path_ns(h), "Ip:", "ReasmFails")),
                         static_cast<unsigned long>(snmp(flows[0]->mesh->path_ns(h), "Ip:", "ReasmReqds")));
    };
    kernel("before");
    for (Flow* f : flows) f->start(each);
    const auto t0 = Clock::now();
    std::optional<Clock::duration> first;
    std::vector<uint64_t> at_first(flows.size(), 0);
    bool noted = false;
    auto last_arrival = t0;
    auto next_sample = t0;
    for (;;) {
        const bool any = drain_flows(flows);
        if (debug && Clock::now() >= next_sample) {
            next_sample += std::chrono::milliseconds(250);
            sample_flows(flows, Clock::now() - t0);
        }
        if (any) last_arrival = Clock::now();
        bool all = true, ended = true;
        for (size_t i = 0; i < flows.size(); ++i) {
            const uint64_t got = flows[i]->received.load();
            all &= got >= each;
            ended &= flows[i]->state->done.load();
            if (!first && got >= each) first = Clock::now() - t0;
        }
        if (first && !noted) {
            for (size_t i = 0; i < flows.size(); ++i) at_first[i] = flows[i]->received.load();
            noted = true;
        }
        // Every sender gave up (or is through) and nothing came for a second: nothing more will.
        if (!first && Clock::now() - t0 > kShareBound) {
            first = Clock::now() - t0;
            for (size_t i = 0; i < flows.size(); ++i) at_first[i] = flows[i]->received.load();
            noted = true;
            break;
        }
        if (all || (ended && Clock::now() - last_arrival > std::chrono::seconds(1)) ||
            Clock::now() - t0 > kTransferBound)
            break;
        if (!any) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto elapsed = first.value_or(Clock::now() - t0);
    if (!first)
        for (size_t i = 0; i < flows.size(); ++i) at_first[i] = flows[i]->received.load();
    kernel("after");
    if (debug) {
        std::fprintf(stderr, "links of the taps' namespace (drops):\n");
        const std::string& a = flows[0]->mesh->path_ns("a");
        (void)std::system(("ip -n " + a.substr(0, a.size() - 1) + "n -s -o link show >&2").c_str());
    }
    for (Flow* f : flows) debug_flow(*f);
    for (Flow* f : flows) {
        if (!f->state->failure.empty())
            std::printf("wan: flow %#lx delivered %lu of %zu bytes%s%s\n", static_cast<unsigned long>(f->stream),
                        static_cast<unsigned long>(f->received.load()), each, f->state->failure.empty() ? "" : ": ",
                        f->state->failure.c_str());
        f->finish();
    }
    std::vector<double> out;
    for (uint64_t got : at_first) {
        auto r = rate(got, elapsed);
        if (!r) return std::nullopt;
        out.push_back(*r);
    }
    return out;
}

std::optional<std::vector<double>> tcp_share_path(const Path& path, const std::vector<uint8_t>& data, size_t each) {
    const int lfd = tcp_listener(path);
    if (lfd < 0) return std::nullopt;
    std::array<std::atomic<uint64_t>, 2> got{};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < 2; ++i)
        threads.emplace_back([&] {
            const int c = ::accept(lfd, nullptr, nullptr);
            if (c < 0) return failed.store(true);
            std::vector<uint8_t> buf(1u << 20);
            size_t n = 0;
            std::atomic<uint64_t>* mine = nullptr;
            while (n < each) {
                const ssize_t r = ::read(c, buf.data(), buf.size());
                if (r <= 0) {
                    failed = true;
                    break;
                }
                // The first bytes name the connection (its index), so the counts go to the right one.
                if (!mine) mine = &got[buf[0] == 1 ? 1 : 0];
                n += static_cast<size_t>(r);
                mine->store(n);
            }
            ::close(c);
        });
    std::vector<int> fds;
    for (size_t i = 0; i < 2; ++i) fds.push_back(tcp_client(path));
    const auto t0 = Clock::now();
    std::vector<std::thread> writers;
    for (size_t i = 0; i < 2; ++i)
        writers.emplace_back([&, i] {
            std::vector<uint8_t> first(data.begin(), data.begin() + 1024);
            first[0] = static_cast<uint8_t>(i);
            if (fds[i] < 0 || !write_all(fds[i], first.data(), first.size()) ||
                !write_all(fds[i], data.data() + first.size(), each - first.size()))
                failed = true;
        });
    std::optional<Clock::duration> first;
    std::vector<double> out;
    while (!failed && Clock::now() - t0 < kShareBound) {
        if (got[0] >= each || got[1] >= each) {
            first = Clock::now() - t0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const auto d = first.value_or(Clock::now() - t0);
    for (auto& g : got) out.push_back(rate(g.load(), d).value_or(0));
    for (int fd : fds)
        if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    for (auto& w : writers) w.join();
    ::shutdown(lfd, SHUT_RDWR);
    for (auto& th : threads) th.join();
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    ::close(lfd);
    if (failed && !first) return std::nullopt;
    return out;
}

std::pair<std::optional<double>, std::optional<double>> slower_faster(const std::optional<std::vector<double>>& g) {
    if (!g || g->empty()) return {std::nullopt, std::nullopt};
    return {*std::min_element(g->begin(), g->end()), *std::max_element(g->begin(), g->end())};
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

std::optional<DuringBulk> rpc_during_bulk(Mesh& m, uint64_t stream, size_t event) {
    DuringBulk out;
    size_t idle_failures = 0;
    out.idle = small_calls(m, kSmallCalls, {}, idle_failures);
    Flow flow;
    if (!flow.open(m, stream, 0xb1, event)) return std::nullopt;
    flow.state->more = true;
    std::atomic<bool> stop_rx{false};
    std::thread rx([&] {
        const std::vector<Flow*> flows{&flow};
        while (!stop_rx)
            if (!drain_flows(flows)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    const auto t0 = Clock::now();
    flow.start(kBytes);
    // The calls start once the bulk flow is under way (its first MiB delivered).
    while (flow.received.load() < (1u << 20) && !flow.state->done && Clock::now() - t0 < kTransferBound)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    out.during = small_calls(
        m, 0,
        [&](size_t done) {
        if (done >= kSmallCalls) {
            flow.state->more = false;
            if (Clock::now() - t0 > kShareBound) flow.state->stop = true;
        }
        return flow.state->done.load();
        },
        out.failures);
    const auto d = Clock::now() - t0;
    const uint64_t moved = flow.received.load();
    flow.state->more = false;
    flow.finish();
    stop_rx = true;
    rx.join();
    out.bulk_rate = rate(moved, d);
    if (!flow.state->failure.empty()) std::printf("wan: bulk flow failed: %s\n", flow.state->failure.c_str());
    return out;
}

namespace {

// The flows' events: 8000 bytes as in the one-stream case, over a lossy path what one packet takes
// unfragmented.
size_t flow_event(const Setting& s) { return s.loss == 0 ? 8000 : 0; }

}  // namespace

// Two bulk streams from A to B on the one session, 32 MiB each, started together.
void two_streams_case(const Path& path, Mesh& m, const std::vector<uint8_t>& data, const Setting& s,
                      std::optional<double> stream_tcp) {
    drain_reassembly(path, kLeftoverBound);
    Flow one, two;
    std::optional<std::vector<double>> goodputs;
    if (one.open(m, 0x6a00 + 4 * s.round, 0xf1, flow_event(s)) &&
        two.open(m, 0x6a01 + 4 * s.round, 0xf2, flow_event(s)))
        goodputs = share_path({&one, &two}, kBytes / 2);
    auto [slower, faster] = slower_faster(goodputs);
    qel::bench::print_ratio("wan/two_streams_fairness/" + s.tag, slower, faster, "bytes/s", 0.5);
    auto [tcp_slower, tcp_faster] = slower_faster(tcp_share_path(path, data, kBytes / 2));
    print_figure("wan/two_tcp_fairness/" + s.tag, tcp_slower, tcp_faster, "bytes/s");
    if (goodputs && stream_tcp)
        print_figure("wan/two_streams_total_vs_tcp/" + s.tag, (*goodputs)[0] + (*goodputs)[1], stream_tcp, "bytes/s");
}

// The same over two sessions: a second pair of nodes on the same hosts.
void two_sessions_case(const Path& path, Mesh& m, std::unique_ptr<Mesh>& second, const Setting& s) {
    if (!second) second = std::make_unique<Mesh>(path);
    drain_reassembly(path, kLeftoverBound);
    Flow one, two;
    std::optional<std::vector<double>> goodputs;
    if (second->error.empty() && one.open(m, 0x6a02 + 4 * s.round, 0xf1, flow_event(s)) &&
        two.open(*second, 0x6a03 + 4 * s.round, 0xf2, flow_event(s)))
        goodputs = share_path({&one, &two}, kBytes / 2);
    auto [slower, faster] = slower_faster(goodputs);
    print_figure("wan/two_sessions_fairness/" + s.tag, slower, faster, "bytes/s");
}

// 64 B echo calls, one at a time, while a 64 MiB stream runs on the same session.
void rpc_during_bulk_case(const Path& path, Mesh& m, const Setting& s) {
    const std::string during = "rpc64_during_bulk/" + s.tag;
    drain_reassembly(path, kLeftoverBound);
    const double rtt = s.rtt_ms / 1000.0;
    auto got = rpc_during_bulk(m, 0x7a00 + s.round, flow_event(s));
    std::optional<double> p50, p99, idle50, idle99;
    if (got && got->during.size() >= kSmallCalls) {
        p50 = percentile(got->during, 0.5);
        p99 = percentile(got->during, 0.99);
    }
    if (got && !got->idle.empty()) {
        idle50 = percentile(got->idle, 0.5);
        idle99 = percentile(got->idle, 0.99);
    }
    if (got) {
        const auto slow = std::count_if(got->during.begin(), got->during.end(), [&](double v) { return v > 2 * rtt; });
        std::printf(
            "wan: %s: %zu calls during the bulk flow (%zu failed, %ld over twice the round "
            "trip), bulk %.3g bytes/s\n",
            during.c_str(), got->during.size(), got->failures, static_cast<long>(slow), got->bulk_rate.value_or(0));
    }
    print_figure("wan/rpc64_idle_p50/" + s.tag, idle50, rtt, "s");
    print_figure("wan/rpc64_idle_p99/" + s.tag, idle99, 2 * rtt, "s");
    print_figure("wan/rpc64_p50_during_bulk/" + s.tag, p50, rtt, "s");
    qel::bench::print_ratio("wan/rpc64_p99_during_bulk/" + s.tag, p99, 2 * rtt, "s", 1.0, true);
}

}  // namespace qel::bench::wan
