#include "dataforts/greedy/node_heat_sink.hpp"

namespace qel::dataforts::greedy {

rt::Task<bool> NodeHeatSink::publish_chain_heat(std::vector<redex::HeatUpdate> batch) {
    std::vector<std::pair<uint64_t, std::optional<double>>> entries;
    entries.reserve(batch.size());
    for (auto& u : batch) entries.emplace_back(u.chain_key, u.value);
    auto task = publisher_.apply_heat_batch(std::move(entries));
    auto r = co_await std::move(task);
    co_return r.has_value();
}

std::shared_ptr<NodeHeatSink> node_heat_sink(const zere::node::ZereNode& node) {
    return std::make_shared<NodeHeatSink>(zere::islands::heat_publisher_for(node));
}

}  // namespace qel::dataforts::greedy
