#pragma once
// What the UDP bus adapter's tests share: keys, loopback ports, a linked pair's settings, batches and
// their texts, and the fixture UdpLink that makes adapters on a runtime of its own and links them.
// The tests live in namespace qel::bus::udp_test, so that these helpers stay apart from those of the
// other adapter tests in a unity batch.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/random.hpp"
#include "bus/adapter/qel/qel_adapter.hpp"
#include "crypto/noise.hpp"
#include "platform/net.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/wait.hpp"

namespace qel::bus::udp_test {

using namespace std::chrono_literals;
using platform::SocketAddr;
using qel::test::eventually;
using qel::test::nothing_within;
using qel::test::wait_until;

inline std::array<uint8_t, 32> random_key() {
    std::array<uint8_t, 32> k;
    random_bytes(k);
    return k;
}

inline QelAdapterConfig::StaticKeypair make_keypair() {
    const auto kp = crypto::noise_generate_static_keypair();
    QelAdapterConfig::StaticKeypair out;
    std::copy(kp.private_key().begin(), kp.private_key().end(), out.secret.begin());
    std::copy(kp.public_key().begin(), kp.public_key().end(), out.public_key.begin());
    return out;
}

// A loopback port that was free a moment ago.
inline uint16_t free_port() {
    auto s = platform::bind_udp(SocketAddr::loopback_v4(0));
    EXPECT_TRUE(s);
    return s ? s->local.port() : 0;
}

inline std::string loopback(uint16_t port) { return SocketAddr::loopback_v4(port).to_string(); }

inline QelAdapterConfig initiator_config() {
    QelAdapterConfig c;
    c.bind_addr = "127.0.0.1:0";
    c.peer_addr = "127.0.0.1:9";
    c.psk = random_key();
    c.peer_static_pubkey = random_key();
    return c;
}

// A linked pair's settings: short timings so the suite stays fast.
struct PairConfig {
    QelAdapterConfig responder, initiator;
};

inline PairConfig pair_config(QelAdapterConfig::Reliability reliability = QelAdapterConfig::Reliability::None) {
    PairConfig p;
    const auto psk = random_key();
    const auto kp = make_keypair();
    const uint16_t rport = free_port();
    p.responder.role = QelAdapterConfig::Role::Responder;
    p.responder.bind_addr = loopback(rport);
    p.responder.peer_addr = "127.0.0.1:9";  // the responder learns its peer from the handshake
    p.responder.psk = psk;
    p.responder.static_keypair = kp;
    p.initiator.role = QelAdapterConfig::Role::Initiator;
    p.initiator.bind_addr = "127.0.0.1:0";
    p.initiator.peer_addr = loopback(rport);
    p.initiator.psk = psk;
    p.initiator.peer_static_pubkey = kp.public_key;
    for (auto* c : {&p.responder, &p.initiator}) {
        c->reliability = reliability;
        c->heartbeat_interval = Duration::from_millis(50);
        c->session_timeout = Duration::from_millis(2000);
        c->handshake_timeout = Duration::from_millis(3000);
        c->handshake_retries = 3;
    }
    return p;
}

inline std::shared_ptr<EventBatch> batch_of(uint16_t shard, std::vector<std::string> texts) {
    auto b = std::make_shared<EventBatch>();
    b->shard_id = shard;
    for (auto& t : texts) b->events.push_back(Event{Bytes::copy_from(std::string_view(t)), 0, shard});
    return b;
}

inline std::vector<std::string> texts_of(const std::vector<StoredEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(e.raw.as_string_view());
    return out;
}

class UdpLink : public ::testing::Test {
protected:
    void SetUp() override {
        rt::RuntimeOptions o;
        o.worker_threads = 2;
        runtime_ = *rt::Runtime::create(o);
    }
    void TearDown() override {
        for (auto& a : adapters_) (void)run(a->shutdown());
        adapters_.clear();
        runtime_->shutdown();
    }

    template <class T>
    T run(rt::Task<T> task) {
        auto r = rt::block_on(*runtime_, std::move(task));
        EXPECT_TRUE(r.has_value());
        if constexpr (!std::is_void_v<T>) return std::move(*r);
    }

    std::shared_ptr<QelAdapter> make(QelAdapterConfig c) {
        auto a = QelAdapter::create(std::move(c));
        EXPECT_TRUE(a) << (a ? "" : a.error().to_string());
        if (!a) return nullptr;
        adapters_.push_back(*a);
        return *a;
    }

    // Runs both inits at once (each waits for the other) and returns their outcomes.
    std::pair<AdapterResult, AdapterResult> init_both(const std::shared_ptr<QelAdapter>& responder,
                                                      const std::shared_ptr<QelAdapter>& initiator) {
        auto r = rt::spawn(*runtime_, responder->init());
        auto i = rt::spawn(*runtime_, initiator->init());
        auto ri = r.join_blocking();
        auto ii = i.join_blocking();
        EXPECT_TRUE(ri && ii);
        return {ri ? *ri : AdapterResult{}, ii ? *ii : AdapterResult{}};
    }

    std::pair<std::shared_ptr<QelAdapter>, std::shared_ptr<QelAdapter>> linked(PairConfig p) {
        auto responder = make(std::move(p.responder));
        auto initiator = make(std::move(p.initiator));
        auto [r, i] = init_both(responder, initiator);
        EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
        EXPECT_TRUE(i) << (i ? "" : i.error().to_string());
        return {responder, initiator};
    }

    // Polls shard `shard` until `count` events have come (or ten seconds have passed).
    std::vector<StoredEvent> collect(Adapter& a, uint16_t shard, size_t count) {
        std::vector<StoredEvent> got;
        (void)wait_until(
            [&] {
            auto page = run(a.poll_shard(shard, std::nullopt, 1000));
            if (!page) return true;
            for (auto& e : page->events) got.push_back(std::move(e));
            return got.size() >= count;
            },
            10s);
        return got;
    }

    std::shared_ptr<rt::Runtime> runtime_;
    std::vector<std::shared_ptr<QelAdapter>> adapters_;
};

}  // namespace qel::bus::udp_test
