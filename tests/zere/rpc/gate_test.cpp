// The callee-side capability gate, the recent-call table, the capability denial and the serve side's
// response sending helpers (frame hash insertion, upload credit batching).

#include <algorithm>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "rpc/server_support.hpp"
#include "runtime/node_clock.hpp"
#include "zere/folds/sweeper.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/rpc/metrics.hpp"
#include "zere/rpc/server/gate.hpp"

namespace qel::zere::rpc::test {
namespace {

using node::test::eventually;

constexpr uint64_t kOwnNode = 0x0A;
constexpr std::string_view kService = "echo";
constexpr std::string_view kTag = "qrpc:echo";

struct Entry {
    std::vector<std::string> tags;
    std::vector<uint64_t> nodes;
    std::vector<std::array<uint8_t, 16>> subnets;
    std::vector<std::array<uint8_t, 32>> groups;
};

struct GateFixture : ::testing::Test {
    std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
    std::shared_ptr<folds::CapabilityFold> fold =
        folds::make_fold<folds::CapabilityState, folds::TagPostings>(nullptr, clock);
    std::shared_ptr<peers::PeerEntityMap> entities = std::make_shared<peers::PeerEntityMap>();
    ServiceMetrics metrics;
    RecentCallTable recent;

    GateNode gate_node() const { return GateNode{kOwnNode, fold, entities}; }

    // Upserts this node's own index entries (record keys 1, 2, ...), as its announcements would.
    void announce(const std::vector<Entry>& entries, uint64_t publisher = kOwnNode) {
        uint64_t key = 1;
        for (const Entry& e : entries) {
            folds::CapabilityIndexEntry r;
            r.envelope.kind = 1;
            r.envelope.node_id = publisher;
            r.envelope.seq = 1;
            r.payload.key = key++;
            r.payload.tags = e.tags;
            r.payload.allowed_nodes = e.nodes;
            r.payload.allowed_subnets = e.subnets;
            r.payload.allowed_groups = e.groups;
            ASSERT_TRUE(folds::CapabilityIndex::upsert(*fold, std::move(r)));
        }
    }

    CapabilityGateOutcome gate(uint64_t sender_node, const InboundFrame& frame) {
        InboundFrame f = frame;
        f.sender_node_id = sender_node;
        return check_capability_auth(gate_node(), &recent, f, kService, kTag, &metrics);
    }
};

InboundFrame echo_request(uint64_t call = 1, std::vector<RpcHeader> headers = {}, std::string_view body = "hi") {
    return request_frame(call, make_request(kService, body, 0, 0, std::move(headers)));
}

const char* outcome_name(const CapabilityGateOutcome& o) {
    if (std::holds_alternative<GatePass>(o)) return "pass";
    if (std::holds_alternative<GateRefused>(o)) return "refused";
    return "not-for-service";
}

TEST_F(GateFixture, FrameHeaderCheck) {
    EXPECT_TRUE(check_request_frame_header(echo_request(), kService, &metrics));
    EXPECT_FALSE(check_request_frame_header(request_frame(1, make_request("other", "x")), kService, &metrics));
    // A name length of 0, or one longer than the rest of the frame, is left to the envelope decoder.
    for (uint8_t len : {uint8_t{0}, uint8_t{200}}) {
        auto raw = build_request_frame(kCallerOrigin, 1, kRequestChannelHash, make_request("other", "x"));
        raw[kFramePrefixLen] = len;
        EXPECT_TRUE(check_request_frame_header(from_caller(raw), kService, &metrics)) << int(len);
    }
    // Other kinds are not name-checked.
    EXPECT_TRUE(check_request_frame_header(cancel_frame(1), kService, &metrics));
    EXPECT_FALSE(check_request_frame_header(from_caller(std::vector<uint8_t>(23, 0x10)), kService, &metrics));
    EXPECT_EQ(metrics.frame_origin_mismatch_total.load(), 0u);
    // A header origin that is not the delivering session's: dropped and counted, whatever the gate says.
    announce({{{std::string(kTag)}, {}, {}, {}}});
    InboundFrame spoofed = echo_request();
    spoofed.sender_origin_hash ^= 1;
    EXPECT_STREQ(outcome_name(check_capability_auth(gate_node(), &recent, spoofed, kService, kTag, &metrics)),
                 "not-for-service");
    EXPECT_EQ(metrics.frame_origin_mismatch_total.load(), 1u);
}

TEST_F(GateFixture, NothingAnnouncedRefusesEveryCaller) {
    announce({{{std::string(kTag)}, {}, {}, {}}}, /*publisher=*/kOwnNode + 1);  // somebody else's entry
    EXPECT_STREQ(outcome_name(gate(kCallerNode, echo_request())), "refused");
    auto refused = std::get<GateRefused>(gate(kCallerNode, echo_request(7)));
    EXPECT_EQ(refused.call_id, 7u);
    EXPECT_EQ(refused.sender_node_id, kCallerNode);
    EXPECT_EQ(refused.sender_origin_hash, kCallerOrigin);
}

TEST_F(GateFixture, AllowListMatrix) {
    const std::array<uint8_t, 16> subnet{1};
    const std::array<uint8_t, 32> group{2};
    const uint64_t other = kCallerNode + 5;
    struct Row {
        const char* name;
        std::vector<Entry> entries;
        const char* caller;
        const char* stranger;
    };
    const std::vector<Row> rows = {
        {"tag absent", {{{"qrpc:other"}, {}, {}, {}}}, "refused", "refused"},
        {"tag absent, caller listed", {{{"qrpc:other"}, {kCallerNode}, {}, {}}}, "refused", "refused"},
        {"open", {{{std::string(kTag)}, {}, {}, {}}}, "pass", "pass"},
        {"nodes only", {{{std::string(kTag)}, {kCallerNode}, {}, {}}}, "pass", "refused"},
        {"subnets only", {{{std::string(kTag)}, {}, {subnet}, {}}}, "refused", "refused"},
        {"groups only", {{{std::string(kTag)}, {}, {}, {group}}}, "refused", "refused"},
        {"nodes and groups apart",
         {{{std::string(kTag)}, {kCallerNode}, {}, {}}, {{std::string(kTag)}, {}, {}, {group}}},
         "pass",
         "refused"},
        // Only the entries that announce the service speak for it.
        {"lists of another entry ignored",
         {{{std::string(kTag)}, {}, {}, {}}, {{"qrpc:other"}, {other}, {subnet}, {}}},
         "pass",
         "pass"},
    };
    for (const Row& row : rows) {
        fold = folds::make_fold<folds::CapabilityState, folds::TagPostings>(nullptr, clock);
        announce(row.entries);
        EXPECT_STREQ(outcome_name(gate(kCallerNode, echo_request())), row.caller) << row.name;
        EXPECT_STREQ(outcome_name(gate(other, echo_request())), row.stranger) << row.name;
        // A frame no session vouches for is refused, even on an open service.
        EXPECT_STREQ(outcome_name(gate(0, echo_request())), "refused") << row.name;
    }
}

TEST_F(GateFixture, AdmittedRequestsOfKnownPeersAreRecorded) {
    announce({{{std::string(kTag)}, {}, {}, {}}});
    peers::EntityId caller_entity{};
    caller_entity[0] = 0x33;
    const uint64_t real_origin = derive_origin_hash(caller_entity);
    entities->insert_or_assign(kCallerNode, caller_entity);

    // An origin that is not the peer's own is not recorded (the session vouches for it, the entity not).
    EXPECT_STREQ(outcome_name(gate(kCallerNode, echo_request(1))), "pass");
    EXPECT_EQ(recent.size(), 0u);

    InboundFrame own = request_frame(2, make_request(kService, "x"), kCallerNode, real_origin);
    EXPECT_STREQ(outcome_name(check_capability_auth(gate_node(), &recent, own, kService, kTag, &metrics)), "pass");
    EXPECT_EQ(recent.lookup(CallKey{kCallerNode, real_origin, 2}), std::optional<uint64_t>(kCallerNode));
    // A CANCEL is never recorded.
    InboundFrame cancel = cancel_frame(3, kCallerNode, real_origin);
    EXPECT_STREQ(outcome_name(check_capability_auth(gate_node(), &recent, cancel, kService, kTag, &metrics)), "pass");
    EXPECT_EQ(recent.size(), 1u);
    recent.remove(CallKey{kCallerNode, real_origin, 2});
    EXPECT_EQ(recent.size(), 0u);
}

TEST_F(GateFixture, AdmissionHeadersAreStrippedOnlyWhenPresent) {
    announce({{{std::string(kTag)}, {}, {}, {}}});
    const std::vector<RpcHeader> with = {RpcHeader::text("qel-org-admission", "p1"), RpcHeader::text("x", "1"),
                                         RpcHeader::text("qel-org-admission", "p2")};
    auto passed = std::get<GatePass>(gate(kCallerNode, echo_request(1, with)));
    auto request = RpcRequest::decode(passed.frame.payload.slice(kFramePrefixLen));
    ASSERT_TRUE(request);
    ASSERT_EQ(request->headers.size(), 1u);
    EXPECT_EQ(request->headers[0].name, "x");
    EXPECT_EQ(text_of(request->body), "hi");
    // The prefix (kind, origin, call id, channel hash) is kept.
    InboundFrame original = echo_request(1, with);
    EXPECT_TRUE(
        std::equal(original.payload.begin(), original.payload.begin() + kFramePrefixLen, passed.frame.payload.begin()));

    // The text in a body, in a header of another name or in a header block cut short (which the
    // request's decoding refuses) leaves the frame as it was.
    InboundFrame cut = echo_request(4, with);
    cut.payload = cut.payload.slice(0, kFramePrefixLen + 1 + kService.size() + 8 + 2 + 1 + 1 + 10);
    for (const InboundFrame& f : {echo_request(2, {}, "qel-org-admission"),
                                  echo_request(3, {RpcHeader::text("qel-org-admission-x", "v")}), cut}) {
        auto same = std::get<GatePass>(gate(kCallerNode, f));
        EXPECT_TRUE(same.frame.payload.shares_storage_with(f.payload));
    }
}

TEST_F(GateFixture, DenialGoesToTheCallersEntityOriginDirectOnly) {
    auto sender = std::make_shared<CaptureSender>(0xBEEF);
    auto runtime = engine_runtime();
    const GateRefused refused{kCallerOrigin, 9, kCallerNode};
    ASSERT_TRUE(rt::block_on(runtime->handle(), send_capability_denied(sender, std::string(kService), refused)));
    sender->know_peer(kCallerNode, 0xFF);
    ASSERT_TRUE(rt::block_on(runtime->handle(), send_capability_denied(sender, std::string(kService), refused)));
    auto sent = sender->wait_for(2);
    EXPECT_EQ(sent[0].reply_channel.to_string(), "echo.replies.a0a00000000000ff");
    EXPECT_EQ(sent[1].reply_channel.to_string(), "echo.replies.00000000000000ff");
    EXPECT_EQ(sent[1].caller_origin_hash, 0xFFu);
    for (const auto& s : sent) {
        EXPECT_TRUE(s.direct_only);
        EXPECT_EQ(s.caller_node_id, std::optional<uint64_t>(kCallerNode));
        EXPECT_EQ(s.reply_channel_hash, channel::channel_hash(s.reply_channel));
        EXPECT_EQ(s.reply_stream_id, s.reply_channel_hash | 0x0001'0000'0000'0000ULL);
        auto head = read_frame_header(s.frame.span());
        ASSERT_TRUE(head);
        EXPECT_EQ(head->kind, 0x11);
        EXPECT_EQ(head->origin_hash, 0xBEEFu);
        EXPECT_EQ(head->call_id, 9u);
        auto response = RpcResponse::decode(s.frame.slice(kFrameHeaderLen));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status.wire(), 8);
        EXPECT_TRUE(response->headers.empty());
        EXPECT_EQ(text_of(response->body), "callee-side capability-auth gate denied qrpc:echo");
    }
}

TEST(ResponseSend, InsertChannelHash) {
    std::vector<uint8_t> frame(30);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
    Bytes out = insert_channel_hash(Bytes(std::vector<uint8_t>(frame)), 0x0807060504030201ULL);
    ASSERT_EQ(out.size(), 38u);
    EXPECT_TRUE(std::equal(frame.begin(), frame.begin() + 24, out.begin()));
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(out[24 + i], i + 1);
    EXPECT_TRUE(std::equal(frame.begin() + 24, frame.end(), out.begin() + 32));
    Bytes short20(std::vector<uint8_t>(20, 7));
    EXPECT_TRUE(insert_channel_hash(short20, 1).shares_storage_with(short20));
}

uint32_t grant_credits(const ResponseSendRequest& r) {
    const auto& f = r.frame;
    return (uint32_t{f[32]} << 24) | (uint32_t{f[33]} << 16) | (uint32_t{f[34]} << 8) | f[35];
}
uint64_t grant_call(const ResponseSendRequest& r) { return read_frame_header(r.frame.span())->call_id; }

TEST(UploadCredit, GrantsAreBatchedPerCallWhileTheTaskIsBusy) {
    auto runtime = engine_runtime();
    auto sender = std::make_shared<CaptureSender>(0xBEEF);
    auto hold = std::make_shared<rt::Semaphore>(0);
    sender->hold(hold);
    auto granter = start_upload_credit_granter(runtime->handle(), sender, "up", "serve_rpc_duplex");
    granter->grant(kCallerNode, kCallerOrigin, 1, 1);
    sender->wait_for(1);  // the task is now busy sending this one
    for (int i = 0; i < 10; ++i) granter->grant(kCallerNode, kCallerOrigin, 1, 1);
    granter->grant(kCallerNode, kCallerOrigin, 2, 3);
    granter->grant(0, kCallerOrigin, 3, 0xFFFF'FFF0u);
    granter->grant(0, kCallerOrigin, 3, 0x20);
    hold->add_permits(100);
    auto sent = sender->wait_for(4);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(grant_call(sent[0]), 1u);
    EXPECT_EQ(grant_credits(sent[0]), 1u);
    std::vector<std::pair<uint64_t, uint32_t>> batch;
    for (size_t i = 1; i < 4; ++i) batch.emplace_back(grant_call(sent[i]), grant_credits(sent[i]));
    std::sort(batch.begin(), batch.end());
    EXPECT_EQ(batch, (std::vector<std::pair<uint64_t, uint32_t>>{{1, 10}, {2, 3}, {3, 0xFFFF'FFFFu}}));
    for (const auto& s : sent) {
        EXPECT_EQ(s.frame.size(), 36u);
        EXPECT_EQ(s.frame[0], 0x16);
        // The call id copy after the header.
        uint64_t copy = 0;
        for (size_t i = 0; i < 8; ++i) copy |= uint64_t{s.frame[24 + i]} << (8 * i);
        EXPECT_EQ(copy, grant_call(s));
        const bool known = grant_call(s) != 3;
        EXPECT_EQ(s.direct_only, known);
        EXPECT_EQ(s.caller_node_id.has_value(), known);
    }
    // Releasing the granter ends the task; later grants go nowhere.
    std::weak_ptr<ResponseSender> weak = sender;
    granter.reset();
    sender.reset();
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace qel::zere::rpc::test
