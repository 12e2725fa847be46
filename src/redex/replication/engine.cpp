#include "redex/replication/engine.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "redex/disk/segment.hpp"
#include "redex/replication/catchup.hpp"
#include "redex/replication/known_nodes.hpp"
#include "redex/replication/members.hpp"
#include "redex/replication/reassembly.hpp"
#include "redex/replication/unopened.hpp"
#include "zere/islands/chain_tags.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/peers/peers.hpp"
#include "zere/peers/subprotocol_send.hpp"

namespace qel::redex::replication {

namespace {

// What the route step keeps per router (RouterScratch::state).
struct RouterState {
    std::shared_ptr<Reassembly> reassembly;  // made at the first fragment
    UnopenedNames unopened;
    std::shared_ptr<NodeTransport> transport;  // made at the first answer for an unopened name
};

// The scratch's lock held.
RouterState& router_state_locked(RouterScratch& scratch) {
    if (!scratch.state) scratch.state = std::make_shared<RouterState>();
    return *static_cast<RouterState*>(scratch.state.get());
}

std::shared_ptr<RouterState> router_state(RouterScratch& scratch) {
    std::lock_guard g(scratch.lock);
    (void)router_state_locked(scratch);
    return std::static_pointer_cast<RouterState>(scratch.state);
}

rt::Task<void> send_answer(std::shared_ptr<NodeTransport> transport, uint64_t to, Heartbeat hb) {
    (void)co_await transport->send(to, std::move(hb));
}

// A heartbeat naming a list for a channel not open here is answered with the proposal this node
// holds for the name (unopened.hpp).
void answer_unopened(const zere::node::InboundEvent& event, const RuntimeRegistry& runtimes, RouterScratch& scratch) {
    if (event.bytes.size() <= 2 || event.bytes[2] != kTagHeartbeat) return;
    auto hb = decode_heartbeat(event.bytes);
    if (!hb || hb->members.empty()) return;
    auto mesh = scratch.mesh.lock();
    if (!mesh) return;
    auto state = router_state(scratch);
    auto answer = state->unopened.answer(mesh->node_id(), event.from_node, *hb, mesh->clock()->wall_ns() / 1'000'000,
                                         [&](const ChannelId& id) { return runtimes.get(id).has_value(); });
    if (!answer) return;
    std::shared_ptr<NodeTransport> transport;
    {
        std::lock_guard g(scratch.lock);
        if (!state->transport)
            state->transport = std::make_shared<NodeTransport>(zere::node::SubprotocolSendContext::from_node(*mesh));
        transport = state->transport;
    }
    rt::spawn(mesh->runtime(), send_answer(std::move(transport), event.from_node, std::move(*answer))).detach();
}

std::shared_ptr<const ReplicationMessage> decoded_message(uint64_t from, MessageBody body) {
    return std::make_shared<const ReplicationMessage>(ReplicationMessage{from, std::move(body)});
}

bool offer(const ReplicationRuntimeHandle& h, uint64_t from, Bytes bytes, MessageBody body) {
    const bool response = std::holds_alternative<SyncResponse>(body) || std::holds_alternative<SyncReject>(body);
    const auto& queue = response ? h.responses : h.primary;
    if (!queue) return false;
    return bool(queue->try_send(ReplicationEvent{from, std::move(bytes), decoded_message(from, std::move(body))}));
}

// The runtime's loop, owning the runtime: the registered handle may be replaced or dropped (a
// reopen, the manager going away) while the loop still runs its last tick, and the loop then ends on
// the closed queues with its coordinator alive.
rt::Task<void> run_owned(std::shared_ptr<ReplicationRuntime> runtime, ReplicationQueueReceiver primary,
                         ReplicationQueueReceiver responses) {
    co_await runtime->run(std::move(primary), std::move(responses));
}

rt::Task<void> wait_for(std::shared_ptr<rt::Notify> signal) {
    auto notified = signal->notified();
    co_await notified.wait();
}

// A runtime ends with its node: the node's shutdown stops it as a stop command would (it goes Idle
// and its loop ends); a runtime that ends first ends this watch too.
rt::Task<void> end_with_node(zere::node::NodeShutdown shutdown, std::shared_ptr<rt::Notify> ended,
                             std::weak_ptr<ReplicationRuntime> runtime) {
    const bool ended_first = co_await shutdown.race_void(wait_for(std::move(ended)));
    if (ended_first) co_return;
    if (auto r = runtime.lock()) r->request_stop();
}

// An append made while no member leads waits for this node to be elected; the error after the wait
// names what it found kept the election from completing: members that have not agreed on the list,
// members this node holds no session with, or members it has a session with that never sent a
// heartbeat (replication is not enabled there, or the channel is not open there with replication).
std::shared_ptr<const RedexFile::LeaderWait> leader_wait_of(const std::shared_ptr<ReplicationRuntime>& runtime,
                                                            std::weak_ptr<zere::node::ZereNode> mesh) {
    auto wait = std::make_shared<RedexFile::LeaderWait>();
    const uint64_t self = runtime->parts().self;
    std::weak_ptr<ReplicationRuntime> weak = runtime;
    wait->wait_ms = kLeaderWaitIntervals * runtime->parts().config.heartbeat_ms;
    wait->leads_elsewhere = [weak, self] {
        auto r = weak.lock();
        if (!r) return false;
        auto leader = r->leader();
        return leader && *leader != self;
    };
    wait->leader = [weak, self]() -> std::optional<uint64_t> {
        auto r = weak.lock();
        if (!r) return std::nullopt;
        auto leader = r->leader();
        if (leader && *leader == self) return std::nullopt;
        return leader;
    };
    wait->conflict = [weak]() -> std::string {
        auto r = weak.lock();
        return r ? r->disagreement() : std::string();
    };
    wait->missing = [weak, mesh = std::move(mesh)]() -> std::string {
        auto r = weak.lock();
        if (!r) return "its replication runtime ended";
        if (auto state = r->agreement_state(); !state.empty()) return state;
        const auto silent = r->silent_members();
        if (silent.empty()) return "every member answers, but no candidate won yet";
        auto node = mesh.lock();
        std::vector<uint64_t> unconnected, unheard;
        for (uint64_t m : silent) {
            std::optional<zere::peers::PeerInfo> known;
            if (node) known = node->peers()->peers->get(m);
            (known && known->session ? unheard : unconnected).push_back(m);
        }
        auto names = [](const std::vector<uint64_t>& ids) {
            std::string out;
            for (uint64_t m : ids) out += fmt::format("{}{:#x}", out.empty() ? "" : ", ", m);
            return out;
        };
        std::string text;
        // Each member it cannot reach, with why (no key, no route, or a dial under way).
        for (uint64_t m : unconnected)
            text += fmt::format("{}no session with member {:#x} ({})", text.empty() ? "" : "; ", m,
                                node ? reach_gap(*node, m) : std::string("the node is gone"));
        if (!unheard.empty())
            text += fmt::format(
                "{}member{} {} {} a session with this node but sent no heartbeat: replication is not enabled there, "
                "or '{}' is not open there with replication",
                text.empty() ? "" : "; ", unheard.size() == 1 ? "" : "s", names(unheard),
                unheard.size() == 1 ? "holds" : "hold", r->parts().channel);
        return text;
    };
    return wait;
}

}  // namespace

std::shared_ptr<const RedexFile::LeaderWait> outside_wait_of(const std::shared_ptr<ReplicationRuntime>& runtime) {
    auto wait = std::make_shared<RedexFile::LeaderWait>();
    const auto& p = runtime->parts();
    wait->stale = [weak = std::weak_ptr<ReplicationRuntime>(runtime)]() -> std::string {
        auto r = weak.lock();
        return r ? r->outside_stopped() : std::string();
    };
    wait->checked_end = [weak = std::weak_ptr<ReplicationRuntime>(runtime)]() -> uint64_t {
        auto r = weak.lock();
        return r ? r->outside_checked_end() : 0;
    };
    wait->refused = [text = p.proposer == 0 || p.proposer == p.self
                                ? fmt::format("this node ({:#x}) is not among the members it chose for '{}' ({}): it "
                                              "opened the channel as an outside reader",
                                              p.self, p.channel, members_text(p.members))
                                : fmt::format("this node ({:#x}) is not among the members of '{}' ({}, the list of "
                                              "{:#x}): it reads the channel as an outside reader",
                                              p.self, p.channel, members_text(p.members), p.proposer)] { return text; };
    return wait;
}

bool ReplicationEngine::route(const zere::node::InboundEvent& event, const RuntimeRegistry& runtimes,
                              RouterScratch& scratch) {
    auto channel = peek_channel(event.bytes);
    if (!channel) return false;
    auto found = runtimes.get(*channel);
    if (!found) {
        answer_unopened(event, runtimes, scratch);
        return false;
    }
    const auto& h = **found;
    // Under "standard" any node's heartbeat is let in for the proposal it carries (members.hpp), and
    // its requests as an outside reader; a node outside its list takes in the answers to its own from
    // any node (runtime.hpp, Outside readers). Every other message only from a member.
    const bool member = std::find(h.members.begin(), h.members.end(), event.from_node) != h.members.end();
    bool admitted = member;
    if (!member && h.config.placement.kind == PlacementStrategy::Kind::Standard && event.bytes.size() > 2) {
        const uint8_t tag = event.bytes[2];
        auto rt = runtime_of(h);
        const bool outside = rt && std::find(h.members.begin(), h.members.end(), rt->parts().self) == h.members.end();
        admitted = tag == kTagHeartbeat || tag == kTagSyncRequest ||
                   (outside && (tag == kTagSyncResponse || tag == kTagSyncReject || tag == kTagFragment));
    }
    if (!admitted) return false;
    std::shared_ptr<Reassembly> reassembly;
    {
        std::lock_guard g(scratch.lock);
        auto& state = router_state_locked(scratch);
        if (event.bytes[2] == kTagFragment && !state.reassembly) state.reassembly = std::make_shared<Reassembly>();
        reassembly = state.reassembly;
    }
    std::optional<Fragment> fragment;
    if (event.bytes[2] == kTagFragment) {
        auto f = decode_fragment(event.bytes);
        if (!f) return false;
        fragment = std::move(*f);
    }
    // Messages in pieces are handed on whole and in the order they were sent (reassembly.hpp). Of a
    // response whose tail was lost, the entries that did arrive whole are applied now, and the replica
    // asks for the rest at once instead of waiting out the request.
    Arrival arrival;
    if (reassembly) {
        auto rt = runtime_of(h);
        const uint64_t now = rt ? rt->parts().clock->monotonic_ns() : rt::system_node_clock()->monotonic_ns();
        arrival = reassembly->arrive(event.from_node, *channel, fragment ? &*fragment : nullptr, now);
    }
    bool handed = false;
    for (auto& message : arrival.messages) {
        if (!message.whole) {
            if (auto cut = decode_sync_response_prefix(message.bytes.span()); cut && cut->channel_id == *channel)
                (void)offer(h, event.from_node, Bytes{}, std::move(*cut));
            continue;
        }
        auto m = decode_message(message.bytes.span());
        if (!m || !(std::holds_alternative<SyncResponse>(*m) || std::holds_alternative<SyncReject>(*m))) continue;
        if (peek_channel(message.bytes.span()) != channel) continue;
        handed = offer(h, event.from_node, std::move(message.bytes), std::move(*m)) || handed;
    }
    if (fragment) return handed;
    auto m = decode_message(event.bytes);
    if (!m) return false;
    return offer(h, event.from_node, Bytes{}, std::move(*m));
}

ReplicationRuntimeHandle ReplicationEngine::start(ReplicationStart s) {
    RuntimeParts p;
    p.channel = s.name.to_string();
    p.file = s.file;
    p.channel_id = s.channel_id;
    p.self = s.mesh->node_id();
    p.members = s.members;
    p.config = s.config;
    p.clock = s.mesh->clock();
    p.transport = std::make_shared<NodeTransport>(zere::node::SubprotocolSendContext::from_node(*s.mesh));
    p.reach = member_reach_of(*s.mesh, kReachPauseIntervals * s.config.heartbeat_ms * 1'000'000ull);
    p.announcer = std::make_shared<NodeChainAnnouncer>(zere::islands::chain_tag_sink_for(*s.mesh));
    p.metrics = s.metrics;
    p.budget = s.budget;
    p.runtime = s.runtime;
    if (s.file && s.file->disk_segment()) {
        p.epochs_path = s.file->disk_segment()->channel_dir() / "epochs";
        p.entry_epochs_path = s.file->disk_segment()->channel_dir() / kEntryEpochsFile;
        p.dedup_path = s.file->disk_segment()->channel_dir() / kDedupIdsFile;
        p.quarantine_dir = quarantine_root(s.file->disk_segment()->channel_dir());
    }
    p.agree_members = s.config.placement.kind == PlacementStrategy::Kind::Standard;
    if (p.agree_members) {
        p.audience = s.view;
        p.known = s.known;
        p.known_lost = s.known_lost;
        // The peers with a session now: a list taken up after a cut healed is read from them.
        p.connected = [peers = s.mesh->peers(), self = p.self] {
            std::vector<uint64_t> out;
            peers->peers->for_each([&](const uint64_t& id, const auto& info) {
                if (id != self && info.session && out.size() < kMaxKnownNodes) out.push_back(id);
            });
            return out;
        };
        for (uint64_t a : p.connected()) {
            if (std::ranges::find(p.audience, a) == p.audience.end()) p.audience.push_back(a);
            if (std::ranges::find(p.known, a) == p.known.end()) p.uncounted.push_back(a);
        }
        p.in_mesh = [peers = s.mesh->peers()](uint64_t id) { return bool(peers->peers->get(id)); };
        // Ids a peer only claimed, made up on one socket, share that socket's share of the places.
        p.reader_source = [peers = s.mesh->peers()](uint64_t id) -> std::string {
            auto info = peers->peers->get(id);
            if (!info || info->proves_id()) return {};
            return info->answered_from ? info->answered_from->to_string() : std::string("unproven");
        };
        p.proposer = s.proposer;
        p.proposal_agreed = s.proposal_agreed;
        if (s.take_up)
            p.take_up = [take_up = s.take_up](const ReplicationRuntime& r, Proposal proposal) {
                take_up(&r, std::move(proposal.members), proposal.proposer, proposal.agreed);
            };
    }
    if (p.agree_members && s.file && s.file->disk_segment()) {
        p.members_path = s.file->disk_segment()->channel_dir() / kMembersFile;
        // A mark that this folder counted the known set, so that losing the set is seen at the next
        // start even where this node keeps no agreed list. A mark that cannot be written costs only that.
        (void)mark_counted(s.file->disk_segment()->channel_dir());
    }
    auto runtime = std::make_shared<ReplicationRuntime>(std::move(p));
    const bool member = std::find(s.members.begin(), s.members.end(), runtime->parts().self) != s.members.end();
    if (s.file && member) {
        // Fenced from the start, not from its join: an append in between would be a second writer.
        s.file->set_writer_fence(true);
        s.file->set_leader_wait(leader_wait_of(runtime, s.mesh));
    } else if (s.file && runtime->parts().agree_members) {
        // A node that chose a list without itself reads the channel; its appends would be a log of
        // their own.
        s.file->set_writer_fence(true);
        s.file->set_leader_wait(outside_wait_of(runtime));
    }

    ReplicationRuntimeHandle h;
    h.channel = s.name.to_string();
    h.channel_id = s.channel_id;
    h.config = std::move(s.config);
    h.members = runtime->parts().members;
    h.metrics = s.metrics;
    h.primary = std::move(s.primary_tx);
    h.responses = std::move(s.responses_tx);
    h.state = runtime;
    h.task = rt::spawn(s.runtime, run_owned(runtime, std::move(*s.primary_rx), std::move(*s.responses_rx)));
    if (const auto& lifecycle = s.mesh->lifecycle())
        rt::spawn(s.runtime, end_with_node(lifecycle->shutdown(), runtime->ended_signal(), runtime)).detach();
    return h;
}

void install_replication_engine() {
    static std::shared_ptr<ReplicationEngine> engine = std::make_shared<ReplicationEngine>();
    if (replication_route_step().get() != engine) replication_route_step().install(engine);
    if (replication_runtime_starter().get() != engine) replication_runtime_starter().install(engine);
}

UnopenedCounts unopened_counts(RouterScratch& scratch) { return router_state(scratch)->unopened.counts(); }

std::shared_ptr<ReplicationRuntime> runtime_of(const ReplicationRuntimeHandle& handle) {
    return std::static_pointer_cast<ReplicationRuntime>(handle.state);
}

}  // namespace qel::redex::replication
