// Packets that fit the path: over a route whose MTU is 1500 (Ethernet), a blob answer and a stream of
// small events travel in datagrams the kernel never fragments, so the loss of one frame can never
// leave a datagram's other fragments in the receiving host's reassembly memory (where, over a lossy
// path, they pile up until every fragmented datagram is dropped for up to 30 s). Events larger than
// a datagram of the path still arrive whole, in a packet of their own.
//
// Two started nodes on 127.0.0.1 inside a network namespace of the test's own whose loopback MTU is
// 1500; the kernel's count of datagrams that needed reassembly (`ReasmReqds` of /proc/net/snmp, read
// in that namespace) tells whether anything was fragmented. Needs the right to make a network
// namespace (root); skips without it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "crypto/blake3.hpp"
#include "platform/fd.hpp"
#include "runtime/runtime.hpp"
#include "zere/blob/node_link.hpp"
#include "zere/identity/entity_keypair.hpp"
#include "zere/inbound/poll.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/receive/dispatcher.hpp"
#include "zere/streams/control.hpp"
#include "zere/streams/path_room.hpp"
#include "zere/streams/send.hpp"
#include "zere/streams/senders.hpp"

#include "zere/lifecycle/lifecycle_support.hpp"

namespace qel::zere::streams {
namespace {

using node::ZereNode;

// A network namespace of this test: made by a thread of its own, entered by the threads that run in
// it (a thread keeps the namespace it entered, and the runtime's workers the one of the thread that
// made them).
class Namespace {
public:
    Namespace() {
        std::thread([this] {
            if (::unshare(CLONE_NEWNET) != 0) {
                why_ = std::string("cannot make a network namespace: ") + std::strerror(errno);
                return;
            }
            fd_.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
            // Loopback up, with the MTU of an Ethernet path.
            platform::UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            ifreq ifr{};
            std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
            ifr.ifr_mtu = 1500;
            if (!s || ::ioctl(s.get(), SIOCSIFMTU, &ifr) != 0) why_ = "cannot set the loopback MTU";
            ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
            if (why_.empty() && ::ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) why_ = "cannot bring loopback up";
        }).join();
        if (why_.empty() && !fd_) why_ = "cannot open the namespace";
    }
    const std::string& unavailable() const { return why_; }

    // Runs `f` on a thread inside the namespace.
    template <typename F>
    void run(F f) {
        std::thread([&] {
            if (::setns(fd_.get(), CLONE_NEWNET) == 0) f();
        }).join();
    }

    // Datagrams that arrived fragmented in the namespace so far.
    uint64_t reassembled() {
        uint64_t n = 0;
        run([&] {
            std::ifstream in("/proc/thread-self/net/snmp");
            std::string names, values;
            while (std::getline(in, names) && std::getline(in, values)) {
                if (names.rfind("Ip:", 0) != 0) continue;
                std::istringstream ns(names), vs(values);
                std::string name, value;
                while (ns >> name && vs >> value)
                    if (name == "ReasmReqds") n = std::stoull(value);
            }
        });
        return n;
    }

private:
    platform::UniqueFd fd_;
    std::string why_;
};

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i * 13) ^ (i >> 9));
    return v;
}

class PathRoom : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ns_.unavailable().empty()) GTEST_SKIP() << ns_.unavailable();
        ns_.run([this] {
            rt_ = node::test::make_runtime(2);
            for (auto [n, seed_byte] : {std::pair{&a_, uint8_t{0x5a}}, std::pair{&b_, uint8_t{0x5b}}}) {
                std::array<uint8_t, 32> seed{};
                seed.fill(seed_byte);
                auto made =
                    ZereNode::create(EntityKeypair::from_seed(seed), node::test::loopback_config(), rt_->handle());
                if (!made) return;
                *n = std::move(*made);
                std::weak_ptr<ZereNode> weak = *n;
                (void)install_stream_control(**n, [weak](uint64_t stream_id) {
                    if (auto node = weak.lock()) blob::on_transfer_stream_reset(*node, stream_id);
                });
            }
        });
        ASSERT_TRUE(a_ && b_);
        ASSERT_TRUE(node::test::pair_nodes(*rt_, *a_, *b_));
        node::start(*a_);
        node::start(*b_);
    }
    void TearDown() override {
        for (auto* n : {&a_, &b_})
            if (*n) (void)rt::block_on(rt_->handle(), node::shutdown(**n));
        a_.reset();
        b_.reset();
        if (rt_) rt_->shutdown();
    }

    Namespace ns_;
    std::shared_ptr<rt::Runtime> rt_;
    std::shared_ptr<ZereNode> a_, b_;
};

TEST(PathRoomRule, RoomOfAnMtu) {
    struct Case {
        int mtu;
        bool v6;
        uint32_t room;
    };
    const Case cases[] = {
        {1500, false, 1500 - 20 - 8 - 18 - 84},
        {1500, true, 1500 - 40 - 8 - 18 - 84},
        {9000, false, 8108},  // a jumbo frame takes the largest packet
        {65536, false, 8108},
        {576, false, kMinPathRoom},
    };
    for (const Case& c : cases) EXPECT_EQ(payload_room_for_mtu(c.mtu, c.v6), c.room) << c.mtu << (c.v6 ? " v6" : "");
}

TEST_F(PathRoom, BlobAnswersAndSmallEventsLeaveUnfragmentedLargeEventsStillArrive) {
    // A blob answer of 1 MiB from A to B.
    auto store = std::make_shared<blob::MemoryChunkStore>();
    blob::serve_blob_transfer(*a_, store);
    blob::serve_blob_transfer(*b_, std::make_shared<blob::MemoryChunkStore>());
    const blob::Hash32 h = store->put(Bytes(pattern(1 << 20)));
    uint64_t before = ns_.reassembled();
    auto fetched = rt::block_on(rt_->handle(), blob::fetch_blob(*b_, h, a_->node_id()));
    ASSERT_TRUE(fetched && *fetched) << (fetched && !*fetched ? fetched->error().to_string() : "");
    EXPECT_EQ(crypto::blake3_hash((**fetched).span()), h);
    EXPECT_EQ(ns_.reassembled() - before, 0u) << "blob answer";

    // Streams from A to B: 1 KiB events (seven would share an 8 KiB packet) and 8000-byte ones.
    struct Case {
        const char* name;
        size_t event_len;
        bool fragmented;
    };
    const Case cases[] = {{"1 KiB events", 1024, false}, {"8000-byte events", 8000, true}};
    uint64_t stream_id = 0x7a00;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++stream_id;
        const StreamConfig config{65536, 1, true, false};
        const auto ctx = StreamSendContext::from_node(*a_);
        ASSERT_TRUE(open_stream(StreamSendContext::from_node(*b_), a_->node_id(), stream_id, config, 4096));
        auto handle = open_stream(ctx, b_->node_id(), stream_id, config, 4096);
        ASSERT_TRUE(handle);
        constexpr size_t kEvents = 512;
        before = ns_.reassembled();
        auto sending =
            rt::spawn(rt_->handle(), [](StreamSendContext ctx, StreamHandle h, size_t len) -> rt::Task<bool> {
                for (size_t i = 0; i < kEvents; i += 8) {
                    std::vector<Bytes> events;
                    for (size_t k = 0; k < 8; ++k) {
                        // Each event starts with its index (the shard may hand out packets out of order).
                        std::vector<uint8_t> body(len, static_cast<uint8_t>(i + k));
                        const auto index = static_cast<uint32_t>(i + k);
                        std::memcpy(body.data(), &index, sizeof index);
                        events.push_back(Bytes(std::move(body)));
                    }
                    if (!co_await send_with_retry(ctx, h, std::move(events), 1'000'000)) co_return false;
                }
                co_return true;
            }(ctx, *handle, c.event_len));
        const auto shard = static_cast<uint16_t>(receive::inbound_shard_index(stream_id, b_->config().num_shards));
        size_t got = 0;
        bool exact = true;
        std::vector<bool> seen(kEvents, false);
        // Above the kit's bound: every event over the narrow path, paced by its room.
        ASSERT_TRUE(node::test::eventually(
            [&] {
            for (auto& e : inbound::poll_shard(*b_->streams(), shard, 1024).events) {
                uint32_t index = 0;
                if (e.raw.size() == c.event_len) std::memcpy(&index, e.raw.data(), sizeof index);
                exact = exact && e.raw.size() == c.event_len && index < kEvents && !seen[index] &&
                        e.raw[c.event_len - 1] == static_cast<uint8_t>(index);
                if (index < kEvents) seen[index] = true;
                ++got;
            }
            return got >= kEvents;
            },
            std::chrono::seconds(30)))
            << got;
        auto sent = sending.join_blocking();
        ASSERT_TRUE(sent && *sent);
        EXPECT_TRUE(exact);
        const uint64_t fragmented = ns_.reassembled() - before;
        if (c.fragmented)
            EXPECT_GT(fragmented, 0u);
        else
            EXPECT_EQ(fragmented, 0u);
        close_stream(ctx, b_->node_id(), stream_id);
    }
}

}  // namespace
}  // namespace qel::zere::streams
