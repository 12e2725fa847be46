// Service registration without nodes: channel configurations, the served-service table with its
// retraction counter and change signal, access records, terminal responses.

#include <gtest/gtest.h>

#include <string>

#include "zere/announce/state.hpp"
#include "zere/channel/config_registry.hpp"
#include "zere/rpc/serve_loop/access.hpp"
#include "zere/rpc/serve_loop/registration.hpp"
#include "zere/rpc/serve_loop/serve_loop.hpp"

namespace qel::zere::rpc::serve {

namespace {

TEST(ServeRegistration, ChannelConfigurationsAndTheirNames) {
    channel::ChannelConfigRegistry registry;
    ASSERT_TRUE(register_service_channels(registry, "echo"));

    auto requests = registry.get_exact("echo.requests");
    ASSERT_TRUE(requests);
    EXPECT_EQ(requests->visibility, channel::ChannelVisibility::Global);
    EXPECT_FALSE(requests->origin_suffix_bound);
    EXPECT_FALSE(requests->tokens_enforced());
    EXPECT_EQ(registry.names_by_hash(requests->id.hash()), std::vector<std::string>{"echo.requests"});

    auto prefix = registry.get_prefix("echo.replies.");
    ASSERT_TRUE(prefix);
    EXPECT_EQ(prefix->id.to_string(), "echo.replies.prefix");
    EXPECT_EQ(prefix->visibility, channel::ChannelVisibility::Global);
    EXPECT_TRUE(prefix->origin_suffix_bound);
    // A caller's reply channel resolves to the origin-bound prefix.
    auto resolved = registry.resolve_with_prefix(reply_channel_name("echo", 0xff));
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->prefix, "echo.replies.");
    EXPECT_EQ(reply_channel_name("echo", 0xff), "echo.replies.00000000000000ff");
}

TEST(ServeRegistration, AConfigurationRegisteredFirstWins) {
    channel::ChannelConfigRegistry registry;
    channel::ChannelConfig own(channel::ChannelId::parse("svc.requests").value());
    own.visibility = channel::ChannelVisibility::SubnetLocal;
    own.require_token = true;
    registry.insert(own);
    ASSERT_TRUE(register_service_channels(registry, "svc"));
    ASSERT_TRUE(register_service_channels(registry, "svc"));  // again: nothing changes
    auto kept = registry.get_exact("svc.requests");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->visibility, channel::ChannelVisibility::SubnetLocal);
    EXPECT_TRUE(kept->require_token);
    EXPECT_EQ(registry.exact_count(), 1u);
    EXPECT_EQ(registry.prefix_count(), 1u);
}

TEST(ServeRegistration, NameLengthsAndBadNames) {
    // The reply channel "<service>.replies.<16 hex>" is the longest name: 230 bytes of service fit 255.
    struct Row {
        std::string service;
        bool ok;
    } rows[] = {{std::string(230, 's'), true},
                {std::string(231, 's'), false},
                {std::string(246, 's'), false},
                {std::string(247, 's'), false},
                {"Echo", false},
                {"a b", false},
                {"fold.query", true}};
    for (const auto& row : rows) {
        channel::ChannelConfigRegistry registry;
        auto r = register_service_channels(registry, row.service);
        EXPECT_EQ(r.has_value(), row.ok) << row.service.size();
        if (row.ok) continue;
        EXPECT_EQ(r.error().kind, ServeError::Kind::InvalidServiceName);
        EXPECT_EQ(r.error().to_string(), "invalid service name: " + row.service);
        EXPECT_EQ(registry.exact_count() + registry.prefix_count(), 0u);  // nothing installed
    }
}

TEST(ServeRegistration, ErrorTexts) {
    EXPECT_EQ(ServeError::already_serving("echo").to_string(), "already serving service `echo` on this node");
    EXPECT_EQ((ServeError{ServeError::Kind::ProtectedNeedsAuthority, "vault"}).to_string(),
              "protected service `vault` requires an installed node authority; adopt one before serving");
    EXPECT_EQ((ServeError{ServeError::Kind::SubnetExportNotAuthorized, "x"}).to_string(),
              "subnet export not authorized: x");
}

TEST(ServedServiceTable, ModesCounterAndSignal) {
    auto announced = std::make_shared<announce::ServedServices>();
    ServedServiceTable t(announced);
    const uint64_t g0 = t.generation();

    t.insert("echo", 1, AnnouncementMode::Public);  // new: signal, no retraction
    EXPECT_EQ(t.generation(), g0 + 1);
    EXPECT_EQ(t.retraction_counter(), 0u);
    EXPECT_EQ(announced->names_with_scope(announce::ServiceScope::Public), std::vector<std::string>{"echo"});

    t.insert("echo", 2, AnnouncementMode::Public);  // same mode, new id: stored, no signal
    EXPECT_EQ(t.get("echo")->handler_id, 2u);
    EXPECT_EQ(t.generation(), g0 + 1);

    t.insert("echo", 2, AnnouncementMode::SameOrg);  // 0 -> 1: withdrawn publicly
    EXPECT_EQ(t.retraction_counter(), 1u);
    EXPECT_EQ(t.generation(), g0 + 2);
    EXPECT_EQ(announced->names_with_scope(announce::ServiceScope::OwnerOrg), std::vector<std::string>{"echo"});

    t.insert("echo", 2, AnnouncementMode::Public);  // 1 -> 0: signal, counter unchanged
    EXPECT_EQ(t.retraction_counter(), 1u);
    EXPECT_EQ(t.generation(), g0 + 3);

    EXPECT_FALSE(t.remove("echo", 1));  // an older registration's id: no effect, no signal
    EXPECT_TRUE(t.get("echo"));
    EXPECT_EQ(t.generation(), g0 + 3);
    EXPECT_EQ(t.retraction_counter(), 1u);

    EXPECT_TRUE(t.remove("echo", 2));
    EXPECT_FALSE(t.get("echo"));
    EXPECT_EQ(t.retraction_counter(), 2u);
    EXPECT_EQ(t.generation(), g0 + 4);
    EXPECT_TRUE(announced->empty());
    EXPECT_FALSE(t.remove("echo", 2));
}

TEST(ServedServiceTable, ChangeSignalWakesAWaiter) {
    ServedServiceTable t;
    auto rx = t.subscribe();
    rt::RuntimeOptions options;
    options.worker_threads = 1;
    auto runtime = *rt::Runtime::create(options);
    auto waiter = rt::spawn(runtime->handle(), [](rt::watch::Receiver<uint64_t> r) -> rt::Task<bool> {
        auto changed = co_await r.changed();
        co_return changed.has_value();
    }(rx));
    t.insert("svc", 7, AnnouncementMode::Granted);
    auto woke = waiter.join_blocking();
    ASSERT_TRUE(woke);
    EXPECT_TRUE(*woke);
}

TEST(ServiceAccessRecord, FromEachOption) {
    auto pub = build_service_access(3, "svc", PublicAccess{});
    ASSERT_TRUE(pub);
    EXPECT_EQ(*pub->service, "svc");
    EXPECT_EQ(pub->handler_id, 3u);
    EXPECT_FALSE(pub->org_protected());
    EXPECT_FALSE(pub->export_binding);

    auto same = build_service_access(4, "svc", SameOrgAccess{});
    ASSERT_TRUE(same);
    EXPECT_EQ(same->access_mode, AccessMode::SameOrg);
    EXPECT_EQ(same->announcement_mode, AnnouncementMode::SameOrg);

    auto granted = build_service_access(5, "svc", GrantedAccess{});
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->access_mode, AccessMode::Granted);
    EXPECT_EQ(granted->announcement_mode, AnnouncementMode::Granted);

    ExportBinding binding;
    binding.authority_key.fill(7);
    binding.subnet = 0x0A000300;
    binding.topology_epoch = 9;
    auto exported = build_service_access(6, "svc", SubnetExportedAccess{2, binding, nullptr});
    ASSERT_TRUE(exported);
    EXPECT_EQ(exported->access_mode, AccessMode::Granted);
    EXPECT_EQ(exported->announcement_mode, AnnouncementMode::Public);  // always announced publicly
    ASSERT_TRUE(exported->export_binding);
    EXPECT_EQ(*exported->export_binding, binding);

    auto refused = build_service_access(7, "svc", SubnetExportedAccess{0, binding, nullptr});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "invalid protected registration: protected registration requires an org-protected admission mode, "
              "not PublicAuthenticated");
}

TEST(ServeRespond, TerminalResponses) {
    auto with = [](std::string_view name, std::string_view value, uint16_t status = 0) {
        RpcResponse r;
        r.status = RpcStatus::from_wire(status);
        r.headers.push_back(RpcHeader::text(name, value));
        return r;
    };
    EXPECT_TRUE(is_terminal_response(with("qrpc-streaming", "end")));
    EXPECT_TRUE(is_terminal_response(with("QRPC-Streaming", "end")));   // name in any case
    EXPECT_FALSE(is_terminal_response(with("qrpc-streaming", "END")));  // the value exactly
    EXPECT_FALSE(is_terminal_response(with("qrpc-streaming", "continue")));
    EXPECT_TRUE(is_terminal_response(with("qrpc-streaming", "continue", 6)));  // any non-zero status
    EXPECT_FALSE(is_terminal_response(RpcResponse{}));                         // status 0 without the header: a chunk
}

}  // namespace
}  // namespace qel::zere::rpc::serve
