// Channels of QelZere: register_channel (the publisher-side rules of a channel, into the registry the
// object shares with its node), publish (fan-out to the channel's subscribers with a report), and
// subscribe_channel / unsubscribe_channel (a membership request to a publisher, answered within the
// node's 5 s membership-ack time-out). The three that wait release the interpreter lock meanwhile.

#include <fmt/format.h>

#include "mesh/zere_caps.hpp"
#include "mesh/zere_channel_args.hpp"
#include "mesh/zere_frame.hpp"
#include "zere/capability/filter.hpp"
#include "zere/channel/channel_component.hpp"
#include "zere/channel/config_registry.hpp"
#include "zere/channel/membership_arm.hpp"
#include "zere/channel/membership_client.hpp"
#include "zere/channel/publish.hpp"
#include "zere/identity/token.hpp"
#include "zere/node/node.hpp"

namespace qel::py {

namespace {

namespace zn = zere::node;
namespace zc = zere::channel;
using NodePtr = std::shared_ptr<zn::ZereNode>;

const ArgSpec kRegisterSpec{"QelZere.register_channel()",
                            {"name", "visibility", "reliable", "require_token", "token_roots", "priority",
                             "max_rate_pps", "publish_caps", "subscribe_caps"},
                            1};
const ArgSpec kPublishSpec{"QelZere.publish()", {"channel", "payload", "reliability", "on_failure", "max_inflight"}, 2};
const ArgSpec kSubscribeSpec{"QelZere.subscribe_channel()", {"publisher_node_id", "channel", "token"}, 2};
const ArgSpec kUnsubscribeSpec{"QelZere.unsubscribe_channel()", {"publisher_node_id", "channel"}, 2};

// A non-str sequence of bytes-like items.
std::vector<std::vector<uint8_t>> to_byte_vec_list(pyb::handle h) {
    return convert_items<std::vector<uint8_t>>(h, to_byte_vec);
}

std::optional<zc::ChannelVisibility> visibility_word(std::string_view w) {
    if (w == "subnet-local") return zc::ChannelVisibility::SubnetLocal;
    if (w == "parent-visible") return zc::ChannelVisibility::ParentVisible;
    if (w == "exported") return zc::ChannelVisibility::Exported;
    if (w == "global") return zc::ChannelVisibility::Global;
    return std::nullopt;
}

void register_channel(ZereObject& self, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args_kwonly(kRegisterSpec, 1, a, k);
    const std::string name_text = convert_arg("name", [&] { return to_str(args[0]); });
    auto visibility = opt_arg<std::string>("visibility", args[1], to_str);
    auto reliable = opt_arg<bool>("reliable", args[2], to_bool);
    auto require_token = opt_arg<bool>("require_token", args[3], to_bool);
    auto roots = opt_arg<std::vector<std::vector<uint8_t>>>("token_roots", args[4], to_byte_vec_list);
    auto priority = opt_arg<uint8_t>("priority", args[5], to_u8);
    auto max_rate = opt_arg<uint32_t>("max_rate_pps", args[6], to_u32);
    auto publish_caps = opt_arg<pyb::dict>("publish_caps", args[7], to_dict);
    auto subscribe_caps = opt_arg<pyb::dict>("subscribe_caps", args[8], to_dict);
    SharedBorrow hold(self);
    // No liveness check: the registry stays with the object after shutdown.
    zc::ChannelConfig config(zc::ChannelId::from(channel_name_or_raise(name_text)));
    if (visibility) {
        auto v = visibility_word(*visibility);
        if (!v)
            raise_exception("ChannelError", "channel: invalid visibility " + quoted_literal(*visibility) +
                                                " (expected subnet-local | parent-visible | exported | global)");
        config.visibility = *v;
    }
    if (reliable) config.reliable = *reliable;
    if (require_token) config.require_token = *require_token;
    if (roots) {
        for (const auto& r : *roots) {
            if (r.size() != 32)
                raise_exception("ChannelError",
                                fmt::format("channel: token_roots entry must be 32 bytes, got {}", r.size()));
            zere::EntityId id{};
            std::copy(r.begin(), r.end(), id.begin());
            config.token_roots.push_back(id);
        }
        // Naming roots at all (even none) makes the channel a token channel.
        config.require_token = true;
    }
    if (priority) config.priority = *priority;
    if (max_rate) config.max_rate_pps = *max_rate;
    if (publish_caps)
        config.publish_caps =
            std::make_shared<const zere::capability::CapabilityFilter>(parse_capability_filter(*publish_caps));
    if (subscribe_caps)
        config.subscribe_caps =
            std::make_shared<const zere::capability::CapabilityFilter>(parse_capability_filter(*subscribe_caps));
    self.channel_configs->insert(std::move(config));
}

rt::Task<Result<zc::PublishReport, AdapterError>> publish_task(NodePtr node, zc::ChannelId channel,
                                                               zc::PublishOptions options, Bytes payload) {
    const auto& channels = node->channel();
    auto state = zc::publish_state_of(*node, *channels, channels->token_chains);
    auto r = co_await zc::publish_one(std::move(state), std::move(channel), options, std::move(payload));
    co_return r;
}

pyb::dict publish(ZereObject& self, const pyb::args& a, const pyb::kwargs& k) {
    const PublishArgs args = publish_args(kPublishSpec, a, k);
    SharedBorrow hold(self);
    NodePtr node = live_node(self);
    PublishRequest request = publish_request(args);
    auto r = wait_on(
        self, publish_task(std::move(node), std::move(request.channel), request.options, std::move(request.payload)));
    if (!r) channel_error_to_pyerr(r.error());
    return publish_report_to_dict(*r);
}

rt::Task<Result<void, AdapterError>> membership_task(NodePtr node, uint64_t publisher, zc::MembershipRequest request) {
    auto ctx = zc::membership_client_context(*node, *node->channel());
    auto r = co_await zc::request_membership_async(std::move(ctx), publisher, std::move(request));
    co_return r;
}

void membership(ZereObject& self, uint64_t publisher, const std::string& channel,
                const std::optional<pyb::bytes>& token, bool subscribe) {
    SharedBorrow hold(self);
    NodePtr node = live_node(self);
    zc::MembershipRequest request = membership_request(channel, token, subscribe);
    auto r = wait_on(self, membership_task(std::move(node), publisher, std::move(request)));
    if (!r) membership_error_to_pyerr(r.error(), token.has_value());
}

}  // namespace

PublishArgs publish_args(const ArgSpec& spec, const pyb::args& a, const pyb::kwargs& k) {
    Args args = match_args_kwonly(spec, 2, a, k);
    PublishArgs out;
    out.channel = convert_arg("channel", [&] { return to_str(args[0]); });
    out.payload = convert_arg("payload", [&] { return to_bytes(args[1]); });
    out.reliability = opt_arg<std::string>("reliability", args[2], to_str);
    out.on_failure = opt_arg<std::string>("on_failure", args[3], to_str);
    out.max_inflight = opt_arg<uint32_t>("max_inflight", args[4], to_u32);
    return out;
}

PublishRequest publish_request(const PublishArgs& args) {
    zc::ChannelId id = zc::ChannelId::from(channel_name_or_raise(args.channel));
    const auto& reliability = args.reliability;
    const auto& on_failure = args.on_failure;
    zc::PublishOptions options;
    if (reliability) {
        if (*reliability == "fire_and_forget")
            options.reliability = zc::Reliability::FireAndForget;
        else if (*reliability == "reliable")
            options.reliability = zc::Reliability::Reliable;
        else
            raise_exception("ChannelError", "channel: invalid reliability " + quoted_literal(*reliability));
    }
    if (on_failure) {
        if (*on_failure == "best_effort")
            options.on_failure = zc::OnFailure::BestEffort;
        else if (*on_failure == "fail_fast")
            options.on_failure = zc::OnFailure::FailFast;
        else if (*on_failure == "collect")
            options.on_failure = zc::OnFailure::Collect;
        else
            raise_exception("ChannelError", "channel: invalid on_failure " + quoted_literal(*on_failure));
    }
    if (args.max_inflight) options.max_inflight = *args.max_inflight;
    const auto size = static_cast<size_t>(PyBytes_GET_SIZE(args.payload.ptr()));
    Bytes payload = size == 0 ? Bytes()
                              : Bytes::copy_from(std::span<const uint8_t>(
                                    reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(args.payload.ptr())), size));
    return PublishRequest{std::move(id), options, std::move(payload)};
}

zc::MembershipRequest membership_request(const std::string& channel, const std::optional<pyb::bytes>& token,
                                         bool subscribe) {
    zc::ChannelName name = channel_name_or_raise(channel);
    std::vector<uint8_t> chain;
    if (token) {
        const auto len = static_cast<size_t>(PyBytes_GET_SIZE(token->ptr()));
        if (len != zere::PermissionToken::kSize) raise_exception("TokenError", "token: invalid_format");
        // A chain of exactly this token, unjudged: the publisher decides.
        const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(token->ptr()));
        chain.reserve(1 + len);
        chain.push_back(1);
        chain.insert(chain.end(), p, p + len);
    }
    return subscribe ? zc::MembershipRequest(zc::SubscribeRequest{std::move(name), std::move(chain), {}})
                     : zc::MembershipRequest(zc::UnsubscribeRequest{std::move(name)});
}

void add_zere_channel_members(ZereClass& cls) {
    cls.def(
        "register_channel", [](ZereObject& self, pyb::args a, pyb::kwargs k) { register_channel(self, a, k); },
        "register_channel(self, /, name, *, visibility=None, reliable=None, require_token=None, token_roots=None, "
        "priority=None, max_rate_pps=None, publish_caps=None, subscribe_caps=None)\n--\n\n"
        "Register a channel on this node.\n\n"
        "Subscribers must pass the publisher-side access check built from this configuration before they\n"
        "join the roster. Options (omitted or None keeps the default):\n"
        "  visibility      \"subnet-local\", \"parent-visible\", \"exported\" or \"global\" (default)\n"
        "  reliable        the channel's default reliability (default False)\n"
        "  require_token   publishing and subscribing need a valid permission token (default False)\n"
        "  token_roots     32-byte entity ids whose tokens admit a subscriber; giving it (even empty)\n"
        "                  turns token checks on. A subscriber presents one token (subscribe_channel's\n"
        "                  `token`), which one of these roots must have issued to it directly: a token\n"
        "                  delegated on from another token is refused\n"
        "  priority        0 (lowest, default) to 255\n"
        "  max_rate_pps    a rate cap in packets per second\n"
        "  publish_caps    capability filter dict the publishing node must satisfy\n"
        "  subscribe_caps  capability filter dict a subscriber must satisfy\n"
        "Raises ChannelError for an invalid name, visibility or root length. Registering a name again\n"
        "replaces its whole configuration.");
    cls.def(
        "publish", [](ZereObject& self, pyb::args a, pyb::kwargs k) { return publish(self, a, k); },
        "publish(self, /, channel, payload, *, reliability=None, on_failure=None, max_inflight=None)\n--\n\n"
        "Publish one payload to every subscriber of `channel`.\n\n"
        "Returns {\"attempted\": int, \"delivered\": int, \"errors\": [{\"node_id\": int, \"message\": str}]}.\n"
        "reliability: \"fire_and_forget\" (default) or \"reliable\". on_failure: \"best_effort\" (default;\n"
        "raises ChannelError when every send failed), \"fail_fast\" (stops at the first failure) or\n"
        "\"collect\" (always reports). max_inflight: concurrent per-peer sends (default 32).");
    cls.def(
        "subscribe_channel",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kSubscribeSpec, a, k);
        const uint64_t publisher = convert_arg("publisher_node_id", [&] { return to_u64(args[0]); });
        const std::string channel = convert_arg("channel", [&] { return to_str(args[1]); });
        auto token = opt_arg<pyb::bytes>("token", args[2], to_bytes);
        membership(self, publisher, channel, token, true);
        },
        "subscribe_channel(self, /, publisher_node_id, channel, token=None)\n--\n\n"
        "Ask `publisher_node_id` to add this node to the subscriber set of `channel`.\n\n"
        "Blocks until the publisher's acknowledgement arrives or the membership-ack time-out (5 s)\n"
        "elapses; the node's failure of the publisher ends the wait with ChannelError (\"peer 0x...\n"
        "failed: ...\"), at once for a publisher already failed; a node shut down through another\n"
        "object sharing it raises ChannelError at once.\n"
        "`token` is the serialized 169-byte PermissionToken to attach when the publisher set\n"
        "require_token on the channel or when this node's capabilities do not satisfy subscribe_caps.\n"
        "It travels alone, as a chain of one link: the publisher admits it when one of the channel's\n"
        "token_roots issued it to the entity that runs this node (the identity_seed's entity). A token\n"
        "delegated on from another token (delegate_token) is not supported here and is refused as\n"
        "unauthorised; have a root issue the token instead. The publisher learns which entity runs this\n"
        "node from its signed capability announcement, which every node sends a peer when they meet, so\n"
        "a root's token works from the first subscription.\n"
        "Raises ChannelAuthError when the publisher refuses the caller as unauthorised, and ChannelError\n"
        "for other refusals and transport failures.");
    cls.def(
        "unsubscribe_channel",
        [](ZereObject& self, pyb::args a, pyb::kwargs k) {
        Args args = match_args(kUnsubscribeSpec, a, k);
        const uint64_t publisher = convert_arg("publisher_node_id", [&] { return to_u64(args[0]); });
        const std::string channel = convert_arg("channel", [&] { return to_str(args[1]); });
        membership(self, publisher, channel, std::nullopt, false);
        },
        "unsubscribe_channel(self, /, publisher_node_id, channel)\n--\n\n"
        "Mirror of `subscribe_channel`.\n\n"
        "Idempotent on the publisher side: unsubscribing a non-member returns None.");
}

}  // namespace qel::py
