#pragma once
// What the sensing tests on started nodes share: a source whose every reading is one extent, and the
// base of their fixtures (a runtime, a node's sensing plane, the time the planes read, a node's
// announcement, its shutdown).

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/announce/attempt.hpp"
#include "zere/announce/state.hpp"
#include "zere/capability/sets.hpp"
#include "zere/lifecycle/lifecycle_support.hpp"
#include "zere/node/lifecycle.hpp"
#include "zere/node/node.hpp"
#include "zere/sensing/component.hpp"
#include "zere/sensing/interest.hpp"

namespace qel::zere::sensing::test {

class ConstantSource final : public SensingSource {
public:
    explicit ConstantSource(Duration extent) : extent_(extent) {}
    std::optional<SensingReading> sample(const std::string&, const SensingConstraints&, const std::optional<Duration>&,
                                         const std::optional<Duration>&) override {
        return SensingReading{SensingReading::Kind::Extent, extent_, 0, 0};
    }

private:
    Duration extent_;
};

struct SensingNodes : ::testing::Test {
    std::shared_ptr<rt::Runtime> rt = node::test::make_runtime();

    static SensingPlane& plane(const node::ZereNode& n) { return *n.sensing()->plane; }
    Instant now() const { return instant_from_nanos(rt::system_node_clock()->monotonic_ns()); }
    void announce(node::ZereNode& n, const capability::CapabilitySet& caps = {}) {
        auto sent = rt::block_on(rt->handle(), announce::announce_capabilities(n.announce(), caps));
        ASSERT_TRUE(sent && *sent);
    }
    void shut(node::ZereNode& n) { (void)rt::block_on(rt->handle(), node::shutdown(n)); }
    // "temp" of `producer` alone, under `owner_root`.
    static SensingInterest temp_interest(uint64_t producer, const Id32& owner_root) {
        SensingInterest in;
        in.name = "temp";
        in.scope = SensingScope::single_node(producer);
        in.owner_root = owner_root;
        return in;
    }
};

}  // namespace qel::zere::sensing::test
