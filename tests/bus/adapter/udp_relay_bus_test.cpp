// The encrypted UDP bus adapter on longer paths: through a relay that loses and duplicates packets,
// two buses linked by it, a bus polling a link, and junk datagrams at a handshake.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <set>

#include "bus/event_bus.hpp"
#include "udp_link.hpp"
#include "zere/wire/protocol.hpp"
#include "zere/wire/transport.hpp"

namespace qel::bus::udp_test {

// ---- through a relay that loses and duplicates packets ----

// Forwards datagrams between an initiator (whoever sends first) and a responder, letting a filter
// drop or duplicate packets on their way to the responder.
struct Relay {
    enum class Action { Forward, Drop, Duplicate };
    std::shared_ptr<zere::Transport> socket;
    SocketAddr responder;
    std::function<Action(const zere::QelHeader&)> to_responder;

    rt::Task<void> run() {
        std::optional<SocketAddr> initiator;
        for (;;) {
            auto d = co_await socket->recv();
            if (!d) continue;
            if (d->source == responder) {
                if (initiator) co_await socket->send_to(d->data, *initiator);
                continue;
            }
            initiator = d->source;
            auto p = zere::QelHeader::parse(d->data, d->source);
            const Action a = p && to_responder ? to_responder(p->header) : Action::Forward;
            if (a == Action::Drop) continue;
            co_await socket->send_to(d->data, responder);
            if (a == Action::Duplicate) co_await socket->send_to(d->data, responder);
        }
    }
};

TEST_F(UdpLink, LostAndDuplicatedPacketsThroughALossyPath) {
    // Every mode delivers all 299 packets that arrived. For the reliable modes this is the mended fault
    // of OneLostPacketDoesNotStallTheStream: they once stalled behind the lost packet 7 and dropped
    // everything from packet 136 on; now they give up the hole (sequences_skipped 1).
    for (auto mode : {QelAdapterConfig::Reliability::None, QelAdapterConfig::Reliability::Light,
                      QelAdapterConfig::Reliability::Full}) {
        auto p = pair_config(mode);
        auto relay_sock = zere::Transport::bind(runtime_->handle(), {SocketAddr::loopback_v4(0)});
        ASSERT_TRUE(relay_sock);
        auto relay = std::make_shared<Relay>();
        relay->socket = *relay_sock;
        relay->responder = *SocketAddr::parse(p.initiator.peer_addr);
        relay->to_responder = [](const zere::QelHeader& h) {
            if (h.is_handshake() || h.is_heartbeat()) return Relay::Action::Forward;
            if (h.sequence() == 7) return Relay::Action::Drop;  // lost for good: nothing resends it
            if (h.sequence() == 3) return Relay::Action::Duplicate;
            return Relay::Action::Forward;
        };
        auto relay_task = rt::spawn(*runtime_, relay->run());
        p.initiator.peer_addr = (*relay_sock)->local_addr().to_string();
        auto [responder, initiator] = linked(std::move(p));

        // 300 packets, one event each, well beyond the reorder window of the lost one.
        constexpr int kPackets = 300;
        for (int i = 0; i < kPackets; ++i) ASSERT_TRUE(run(initiator->on_batch(batch_of(1, {std::to_string(i)}))));
        auto got = collect(*responder, 0, kPackets - 1);
        ASSERT_EQ(got.size(), size_t{kPackets - 1});
        for (int i = 0, j = 0; i < kPackets; ++i) {
            if (i == 7) continue;
            EXPECT_EQ(got[j++].raw.as_string_view(), std::to_string(i));
        }
        // The duplicate failed the replay check, in every mode.
        EXPECT_GE(responder->counters().datagrams_dropped, 1u);
        if (mode != QelAdapterConfig::Reliability::None) {
            EXPECT_EQ(responder->counters().sequences_skipped, 1u);
        }
        relay_task.abort();
        (void)relay_task.join_blocking();
        for (auto& a : adapters_) (void)run(a->shutdown());
        adapters_.clear();
    }
}

// ---- two buses ----

TEST_F(UdpLink, TwoBusesCarryEventsBothWays) {
    auto p = pair_config(QelAdapterConfig::Reliability::Light);
    auto ra = make(std::move(p.responder));
    auto ia = make(std::move(p.initiator));
    auto bus_config = [] { return *EventBusConfigBuilder().num_shards(2).ring_buffer_capacity(4096).build(); };
    auto rb = rt::spawn(*runtime_, EventBus::create_with_adapter(bus_config(), ra));
    auto ib = rt::spawn(*runtime_, EventBus::create_with_adapter(bus_config(), ia));
    auto rbus_r = rb.join_blocking();
    auto ibus_r = ib.join_blocking();
    ASSERT_TRUE(rbus_r && *rbus_r) << (rbus_r && !*rbus_r ? rbus_r->error().to_string() : "");
    ASSERT_TRUE(ibus_r && *ibus_r) << (ibus_r && !*ibus_r ? ibus_r->error().to_string() : "");
    auto rbus = **rbus_r, ibus = **ibus_r;

    constexpr int kEvents = 500;
    for (int i = 0; i < kEvents; ++i) {
        ASSERT_TRUE(ibus->ingest_raw(RawEvent::make(Bytes::copy_from(std::string_view("i" + std::to_string(i))))));
        ASSERT_TRUE(rbus->ingest_raw(RawEvent::make(Bytes::copy_from(std::string_view("r" + std::to_string(i))))));
    }
    auto drain = [&](EventBus& bus, char prefix) {
        std::set<std::string> seen;
        std::optional<std::string> cursor;
        (void)wait_until(
            [&] {
            ConsumeRequest req;
            req.cursor = cursor;
            req.limit = 200;
            auto page = run(bus.poll(req));
            if (!page) {
                ADD_FAILURE() << "poll failed";
                return true;
            }
            for (auto& e : page->events) {
                EXPECT_EQ(e.raw.as_string_view().front(), prefix);
                seen.emplace(e.raw.as_string_view());
            }
            if (page->next_id) cursor = page->next_id;
            return seen.size() >= kEvents;
            },
            20s, 5ms);
        return seen.size();
    };
    // Two sending shards feed one inbound shard: paging with the cursor must not pass over any event.
    EXPECT_EQ(drain(*rbus, 'i'), size_t{kEvents});
    EXPECT_EQ(drain(*ibus, 'r'), size_t{kEvents});
    EXPECT_TRUE(run(ra->is_healthy()));
    EXPECT_TRUE(run(EventBus::shutdown(std::move(ibus))));
    EXPECT_TRUE(run(EventBus::shutdown(std::move(rbus))));
}

// ---- a bus polling a link ----

TEST_F(UdpLink, MergedPollsHandOutEveryQueuedEventExactlyOnce) {
    // Mended fault: the merge asked each shard for twice (three times with a filter) its share of the
    // page and cut the rest, but this adapter's polls consume what they return, so the cut events were
    // gone (1000 queued, polls of 10 on one shard: 500 lost). Paging with the cursor must now return
    // every queued event once, whatever the shard count, limit and filter.
    constexpr int kEvents = 600;
    auto even = Filter::from_text(R"({"path": "even", "value": true})");
    ASSERT_TRUE(even);
    for (uint16_t shards : {1, 4}) {
        auto p = pair_config();
        p.responder.num_shards = shards;
        auto [responder, initiator] = linked(std::move(p));
        auto c = *EventBusConfigBuilder().num_shards(shards).ring_buffer_capacity(1024).build();
        auto built = run(EventBus::create_with_adapter(c, responder));
        ASSERT_TRUE(built) << built.error().to_string();
        auto bus = *built;
        uint64_t queued = 0;
        for (uint64_t limit : {1, 7, 10, 250}) {
            for (bool filtered : {false, true}) {
                SCOPED_TRACE(::testing::Message()
                             << "shards " << shards << " limit " << limit << " filter " << filtered);
                // Uneven queues: five streams land on the inbound shards by stream id modulo the count.
                std::vector<std::vector<std::string>> per_stream(5);
                for (int i = 0; i < kEvents; ++i) {
                    per_stream[(i * 7) % 5].push_back(fmt::format(R"({{"n":{},"even":{}}})", i, i % 2 == 0));
                    if (per_stream[(i * 7) % 5].size() == 37 || i == kEvents - 1)
                        for (uint16_t s = 0; s < 5; ++s)
                            if (!per_stream[s].empty()) {
                                ASSERT_TRUE(run(initiator->on_batch(batch_of(s, per_stream[s]))));
                                per_stream[s].clear();
                            }
                }
                queued += kEvents;
                (void)eventually([&] { return responder->counters().events_delivered >= queued; }, 10s);
                ASSERT_EQ(responder->counters().events_delivered, queued);

                std::map<int, int> seen;
                ConsumeRequest req;
                req.limit = limit;
                if (filtered) req.filter = *even;
                for (int polls = 0; polls < 4 * kEvents; ++polls) {
                    auto page = run(bus->poll(req));
                    ASSERT_TRUE(page) << page.error().to_string();
                    ASSERT_LE(page->events.size(), limit);
                    for (const auto& e : page->events)
                        ++seen[nlohmann::json::parse(e.raw.as_string_view())["n"].get<int>()];
                    req.cursor = page->next_id;
                    if (!page->has_more && page->events.empty()) break;
                }
                const int expected = filtered ? kEvents / 2 : kEvents;
                EXPECT_EQ(seen.size(), size_t(expected));
                for (const auto& [n, times] : seen) {
                    EXPECT_EQ(times, 1) << "event " << n;
                    if (filtered) {
                        EXPECT_EQ(n % 2, 0) << "event " << n;
                    }
                }
            }
        }
        ASSERT_TRUE(run(EventBus::shutdown(std::move(bus))));
        for (auto& a : adapters_) (void)run(a->shutdown());
        adapters_.clear();
    }
}

TEST_F(UdpLink, OversizedEventThroughABusCostsOnlyItself) {
    auto p = pair_config();
    auto ra = make(std::move(p.responder));
    auto ia = make(std::move(p.initiator));
    auto bus_config = [] { return *EventBusConfigBuilder().num_shards(1).ring_buffer_capacity(4096).build(); };
    auto rb = rt::spawn(*runtime_, EventBus::create_with_adapter(bus_config(), ra));
    auto ib = rt::spawn(*runtime_, EventBus::create_with_adapter(bus_config(), ia));
    auto rbus_r = rb.join_blocking();
    auto ibus_r = ib.join_blocking();
    ASSERT_TRUE(rbus_r && *rbus_r && ibus_r && *ibus_r);
    auto rbus = **rbus_r, ibus = **ibus_r;

    // Mended fault: 100 small events and one of 9000 bytes used to arrive as nothing at all, with 101
    // counted dropped. The small ones arrive; exactly one is dropped.
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(ibus->ingest_raw(RawEvent::make(Bytes::from_string(std::to_string(i)))));
        if (i == 50) {
            ASSERT_TRUE(ibus->ingest_raw(RawEvent::make(Bytes(std::vector<uint8_t>(9000, 'x')))));
        }
    }
    ASSERT_TRUE(run(ibus->flush()));
    EXPECT_EQ(ibus->stats().events_dropped, 1u);
    EXPECT_EQ(ibus->stats().events_delivered, 100u);

    std::set<std::string> got;
    ConsumeRequest req;
    req.limit = 1000;
    (void)wait_until(
        [&] {
        auto page = run(rbus->poll(req));
        if (!page) {
            ADD_FAILURE() << "poll failed";
            return true;
        }
        for (const auto& e : page->events) got.emplace(e.raw.as_string_view());
        req.cursor = page->next_id;
        return got.size() >= 100;
        },
        10s);
    EXPECT_EQ(got.size(), 100u);
    EXPECT_TRUE(run(EventBus::shutdown(std::move(ibus))));
    EXPECT_TRUE(run(EventBus::shutdown(std::move(rbus))));
}

TEST_F(UdpLink, JunkHandshakeDatagramsDoNotEndTheResponderAttempt) {
    // Mended fault: a datagram with the handshake flag that failed read_message ended the responder's
    // attempt, so four junk datagrams (no key needed) made init fail. They are dropped now and the
    // responder keeps waiting for its initiator until the deadline.
    auto p = pair_config();
    p.responder.handshake_retries = 3;
    auto responder = make(p.responder);
    auto initiator = make(p.initiator);
    auto r = rt::spawn(*runtime_, responder->init());
    ASSERT_TRUE(eventually([&] { return responder->local_addr().has_value(); }, 10s));

    auto junk_sock = zere::Transport::bind(runtime_->handle(), {SocketAddr::loopback_v4(0)});
    ASSERT_TRUE(junk_sock);
    std::vector<uint8_t> junk(48);
    for (int i = 0; i < 4; ++i) {
        random_bytes(junk);
        const Bytes packet = zere::PacketBuilder::for_handshake(zere::Key32{})->build_handshake(junk);
        ASSERT_TRUE(run((*junk_sock)->send_to(packet, *responder->local_addr())));
    }
    (void)eventually([&] { return responder->counters().datagrams_dropped >= 4; }, 2s);

    auto i = rt::spawn(*runtime_, initiator->init());
    auto ri = r.join_blocking();
    auto ii = i.join_blocking();
    ASSERT_TRUE(ri && ii);
    ASSERT_TRUE(*ri) << ri->error().to_string();
    ASSERT_TRUE(*ii) << ii->error().to_string();
    EXPECT_EQ(responder->counters().datagrams_dropped, 4u);
    ASSERT_TRUE(run(initiator->on_batch(batch_of(0, {"through"}))));
    EXPECT_EQ(texts_of(collect(*responder, 0, 1)), (std::vector<std::string>{"through"}));
}

}  // namespace qel::bus::udp_test
