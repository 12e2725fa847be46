#pragma once
// Shared helpers of the mesh tests: a runtime, a bounded wait for a condition that another thread
// makes true, and a direct handshake between two nodes (support/node_pair.hpp). The nodes themselves
// are built by zere/support/nodes.hpp.

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "support/node_pair.hpp"
#include "support/wait.hpp"
#include "zere/connect/connect.hpp"
#include "zere/node/node.hpp"
#include "zere/support/nodes.hpp"

namespace qel::zere::node::test {

// Polls `pred` until it holds or its bound runs out; true when it held. The condition is made true
// by the runtime's threads, so the wait is for that event, bounded.
using qel::test::eventually;

}  // namespace qel::zere::node::test
