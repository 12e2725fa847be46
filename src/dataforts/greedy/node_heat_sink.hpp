#pragma once
// Data gravity's heat sink over a mesh node: each batch of (chain key, value) goes to the node's heat
// publisher as one edit of its capability set (a value sets the chain's "heat:" tag, none clears it),
// announced once, under the node's tag-edit lock.

#include <memory>
#include <vector>

#include "redex/gravity.hpp"
#include "zere/islands/heat_tags.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::dataforts::greedy {

class NodeHeatSink final : public redex::HeatSink {
public:
    explicit NodeHeatSink(zere::islands::HeatPublisher publisher) : publisher_(std::move(publisher)) {}
    rt::Task<bool> publish_chain_heat(std::vector<redex::HeatUpdate> batch) override;

private:
    zere::islands::HeatPublisher publisher_;
};

std::shared_ptr<NodeHeatSink> node_heat_sink(const zere::node::ZereNode& node);

}  // namespace qel::dataforts::greedy
