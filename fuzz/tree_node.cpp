// Tree nodes as read back from chunk storage: whatever decodes must encode to the same node.

#include "dataforts/tree_node.hpp"
#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

QEL_FUZZ_TARGET(tree_node) {
    using qel::dataforts::TreeNode;
    auto n = TreeNode::decode({data, size});
    if (!n) return 0;
    (void)n->covered_size();
    auto bytes = n->encode();
    qel::fuzz::require(bytes.has_value());
    auto again = TreeNode::decode(*bytes);
    qel::fuzz::require(again.has_value() && *again == *n);
    return 0;
}

QEL_FUZZ_SEEDS(tree_node) {
    using namespace qel::dataforts;
    ChunkRef d{{1}, 10, ChunkRole::data()};
    ChunkRef p{{2}, 10, ChunkRole::parity(0)};
    return {
        *TreeNode::internal({{{3}, 300}, {{4}, 5}}).encode(),
        *TreeNode::leaf({d, {{5}, 4194304, ChunkRole::data()}}).encode(),
        *TreeNode::erasure_leaf({{Encoding::reed_solomon(2, 1), {d, d, p}}, {Encoding::replicated(), {d}}}).encode(),
    };
}
