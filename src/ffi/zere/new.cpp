// qel_zere_new: a node from its JSON configuration (read by the node's own configuration reader, the
// record reader every C family uses), its keypair from the seed or at random, built on the mesh
// runtime. The node comes with a fresh channel-configuration registry and an empty token cache; the
// handle shares the registry.
#include <memory>

#include "base/secure.hpp"
#include "ffi/zere/handle.hpp"
#include "zere/channel/channel_component.hpp"
#include "zere/node/config.hpp"

using namespace qel;
using namespace qel::ffi;
using namespace qel::ffi::zere;

namespace {

rt::Task<Result<std::shared_ptr<qel::zere::node::ZereNode>, qel::zere::node::NodeError>> build_node(
    std::shared_ptr<qel::zere::EntityKeypair> identity, std::shared_ptr<qel::zere::node::ZereNodeConfig> config,
    rt::RuntimeHandle runtime) {
    co_return qel::zere::node::ZereNode::create(std::move(*identity), std::move(*config), std::move(runtime));
}

int32_t zere_new(const char* config_json, ZereHandle** out) {
    auto text = utf8_text(config_json);
    if (!text) return kInvalidUtf8;
    auto input = qel::zere::node::config_from_json(*text);
    if (!input) return input.error().kind == qel::zere::node::ConfigError::Kind::Read ? kMalformed : kBuild;

    auto identity = std::make_shared<qel::zere::EntityKeypair>(
        input->identity_seed ? qel::zere::EntityKeypair::from_seed(*input->identity_seed)
                             : qel::zere::EntityKeypair::generate());
    auto config = std::make_shared<qel::zere::node::ZereNodeConfig>(std::move(input->config));

    const rt::RuntimeHandle& runtime = mesh_runtime();
    auto built = run_blocking(build_node(std::move(identity), std::move(config), runtime));
    if (!built) return kBuild;
    std::shared_ptr<qel::zere::node::ZereNode> node = std::move(*built);

    // The registry made with the node is its fresh one; the handle keeps a second reference to it.
    auto channels = node->channel();
    if (!channels->registry) channels->registry = std::make_shared<qel::zere::channel::ChannelConfigRegistry>();
    auto* h = new ZereHandle();
    keep_tombstone(h);
    h->node = std::move(node);
    h->channel_configs = channels->registry;
    *out = h;
    return kOk;
}

}  // namespace

extern "C" {

QEL_EXPORT int32_t qel_zere_new(const char* config_json, ZereHandle** out) {
    if (config_json == nullptr || out == nullptr) return kNullPointer;
    return guarded<int32_t>(kInternal, [&] { return zere_new(config_json, out); });
}

}  // extern "C"
