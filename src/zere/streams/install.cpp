#include "zere/streams/install.hpp"

#include "zere/node/node.hpp"

namespace qel::zere::streams {

void install_stream_layer(const node::ZereNode& node, receive::AfterAdmit after) {
    receive::install_stream_arms(*node.receive(), std::move(after));
    node.liveness()->maintenance_hooks->install_stream_sweep(
        [](const std::vector<std::shared_ptr<Session>>& sessions, uint64_t idle_timeout_ns, uint64_t limit) {
            for (const auto& s : sessions)
                if (s) s->streams().sweep(idle_timeout_ns, limit);
        });
}

}  // namespace qel::zere::streams
