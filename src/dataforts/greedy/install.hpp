#pragma once
// Installing greedy placement on a RedEX manager, rooted at one mesh node.
//
// `enable_greedy_dataforts` validates the configuration (nothing changes on failure), then under the
// manager's greedy slot lock: when an installation is present it returns success and changes nothing
// (disable, then enable, to reconfigure); otherwise it builds a fresh runtime (empty index, full
// budget, zero metrics), places it in the node's greedy observer slot (dropping whatever observer it
// held) and stores the installation. The runtime reads the node's own capability set as its local
// record once per task, announces through the node's chain tags and spawns on the node's runtime.
//
// Dropping the installation (disable, or the manager going) aborts the gravity task and empties the
// node's observer slot; tasks already running finish with their own runtime handle. Cache files stay
// open in the manager.
//
// Gravity: `enable_gravity_for_greedy` takes its heat sink from the node's heat publisher and, with
// the heat table, installs the gravity blob registry; disabling clears both.

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "dataforts/greedy/config.hpp"
#include "dataforts/greedy/runtime.hpp"
#include "redex/gravity.hpp"

namespace qel::redex {
class Redex;
}
namespace qel::zere::node {
class ZereNode;
}

namespace qel::dataforts::greedy {

Result<void, GreedyConfigError> enable_greedy_dataforts(const std::shared_ptr<redex::Redex>& redex,
                                                        std::shared_ptr<zere::node::ZereNode> node, GreedyConfig config,
                                                        WorkloadClasses classes = default_gravity_classes());
void disable_greedy_dataforts(redex::Redex& redex);
// The installed runtime; null when greedy placement is not installed.
std::shared_ptr<GreedyRuntime> installed_greedy_runtime(const redex::Redex& redex);

// The gravity layer on the installed runtime, publishing through `node`'s heat tags.
Result<void, redex::GravityConfigError> enable_gravity_for_greedy(
    redex::Redex& redex, const zere::node::ZereNode& node, redex::GravityConfig config,
    uint64_t tick_interval_ms = redex::kDefaultGravityTickMs);

}  // namespace qel::dataforts::greedy
