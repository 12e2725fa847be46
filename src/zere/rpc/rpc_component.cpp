#include "zere/rpc/rpc_component.hpp"

#include "runtime/sync.hpp"
#include "zere/announce/state.hpp"
#include "zere/channel/config_registry.hpp"
#include "zere/channel/handler_table.hpp"
#include "zere/identity/node_id.hpp"
#include "zere/rpc/client/client_tables.hpp"
#include "zere/rpc/metrics.hpp"
#include "zere/rpc/observer.hpp"
#include "zere/rpc/reassembly.hpp"
#include "zere/rpc/serve_loop/org_admission.hpp"
#include "zere/rpc/serve_loop/registration.hpp"

namespace qel::zere::rpc {

std::shared_ptr<RpcComponent> build_rpc(uint64_t node_id, const std::array<uint8_t, 32>& entity_id,
                                        std::shared_ptr<channel::ChannelHandlerTable> handlers,
                                        std::shared_ptr<channel::ChannelConfigRegistry> registry,
                                        std::shared_ptr<announce::ServedServices> announced,
                                        std::shared_ptr<rt::NodeClock> clock) {
    auto c = std::make_shared<RpcComponent>();
    c->node_id = node_id;
    c->entity_id = entity_id;
    c->origin_hash = derive_origin_hash(std::span<const uint8_t, 32>(entity_id));
    c->handlers = handlers ? std::move(handlers) : std::make_shared<channel::ChannelHandlerTable>();
    c->registry = std::move(registry);
    c->served = std::make_shared<serve::ServedServiceTable>(std::move(announced));
    c->reassembly = std::make_shared<FragmentReassembly>(clock);
    c->requests_in_pieces = std::make_shared<rt::Semaphore>(kFramesInPiecesAtOnce);
    c->responses_in_pieces = std::make_shared<rt::Semaphore>(kFramesInPiecesAtOnce);
    c->client = std::make_shared<ClientTables>(std::move(clock));
    c->metrics = std::make_shared<RpcMetricsRegistry>();
    c->observer = std::make_shared<ObserverSlot>();
    c->org_admission = std::make_shared<node::Slot<serve::OrgAdmission>>();
    c->routing_counter = std::make_shared<std::atomic<uint64_t>>(0);
    return c;
}

}  // namespace qel::zere::rpc
