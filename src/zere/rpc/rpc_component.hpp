#pragma once
// The RPC part of a node: the node-wide tables that serve loops and calls share, created empty with the
// node and living as long as it. Tasks and hooks hold clones of the parts they use, never the node.
//
//   handlers       the node's one channel handler table (the channel component's): request channels
//                  of served services, reply channels of called ones;
//   registry       the channel configuration registry, or none (a node built with open channels): then
//                  serving skips the channel registration, and the node never publishes replies or
//                  grants, since its reply channels are not origin-bound;
//   served         the services this node serves (serve_loop/registration.hpp);
//   client         the calling side's tables (client/client_tables.hpp);
//   metrics        per-service counters and histograms;
//   observer       the slot of the call observer;
//   org_admission  the organisation layer's admission decision (serve_loop/org_admission.hpp); empty until
//                  that layer fills it;
//   routing_counter  the round-robin position of service discovery;
//   reassembly     the frames that arrive in pieces (reassembly.hpp), on request and reply channels;
//   requests_in_pieces, responses_in_pieces
//                  how many frames this node sends in pieces at once: its calls' requests and
//                  uploads, and its answers (kFramesInPiecesAtOnce each).
//
// RpcNodeParts (node_parts.hpp) bundles this part with the clones of the other node parts that RPC
// code reaches (sending, publishing, peers, announcements).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "runtime/node_clock.hpp"
#include "zere/node/tables.hpp"

namespace qel::rt {
class Semaphore;
}

namespace qel::zere::channel {
class ChannelHandlerTable;
class ChannelConfigRegistry;
}  // namespace qel::zere::channel

namespace qel::zere::announce {
class ServedServices;
}

namespace qel::zere::rpc {

class RpcMetricsRegistry;  // metrics.hpp
class ObserverSlot;        // observer.hpp
class FragmentReassembly;  // reassembly.hpp
struct ClientTables;       // client/client_tables.hpp
namespace serve {
class ServedServiceTable;
class OrgAdmission;
class ClosedServices;
}  // namespace serve

// Frames one node sends in pieces at once, per direction. A receiver gathers at most 64 messages and
// 64 MiB of pieces per delivering node, in both directions together, and drops a message beyond that
// without an answer, so a node whose calls or answers all went out in pieces together (64 answers of
// 1 MiB already do) would leave calls waiting on messages that can never complete. Seven requests and
// seven answers of at most 4 MiB and their headers (about 4.2 MiB each) stay inside those bounds even
// when both directions run at once; the later frames follow as the earlier ones are through. The two
// directions have budgets of their own: an answer never waits for a permit held by a request whose
// credit depends on the peer's serve loop, which may itself be waiting to answer.
inline constexpr uint64_t kFramesInPiecesAtOnce = 7;

struct RpcComponent {
    uint64_t node_id = 0;
    std::array<uint8_t, 32> entity_id{};
    uint64_t origin_hash = 0;  // this node's name on the RPC wire

    std::shared_ptr<channel::ChannelHandlerTable> handlers;
    std::shared_ptr<channel::ChannelConfigRegistry> registry;  // none: open channels
    std::shared_ptr<serve::ServedServiceTable> served;
    std::shared_ptr<ClientTables> client;
    std::shared_ptr<RpcMetricsRegistry> metrics;
    std::shared_ptr<ObserverSlot> observer;
    std::shared_ptr<node::Slot<serve::OrgAdmission>> org_admission;
    // Frames too large for one packet, half received (both directions).
    std::shared_ptr<FragmentReassembly> reassembly;
    // The services this node served and closed, whose requests it answers with a refusal
    // (serve_loop/closed.hpp); made when the node first serves.
    std::atomic<std::shared_ptr<serve::ClosedServices>> closed_services;
    std::shared_ptr<rt::Semaphore> requests_in_pieces;
    std::shared_ptr<rt::Semaphore> responses_in_pieces;
    std::shared_ptr<std::atomic<uint64_t>> routing_counter;
    // The deadline of a call whose caller gave none (the node's `call_deadline`); 0: such calls wait
    // without one.
    uint64_t default_deadline_ns = 0;
};

// Builds the part from the node's identity and the tables it shares with the channel and announce
// parts. `announced` is the announce path's served-service table the served table mirrors into (none:
// the served table keeps its own).
std::shared_ptr<RpcComponent> build_rpc(uint64_t node_id, const std::array<uint8_t, 32>& entity_id,
                                        std::shared_ptr<channel::ChannelHandlerTable> handlers,
                                        std::shared_ptr<channel::ChannelConfigRegistry> registry,
                                        std::shared_ptr<announce::ServedServices> announced,
                                        std::shared_ptr<rt::NodeClock> clock);

}  // namespace qel::zere::rpc
