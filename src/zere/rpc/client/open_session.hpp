#pragma once
// A call to a node this node holds no session with opens one through the node's routes, as
// connect_direct_auto does: the handshake goes to the key the target's signed announcement names
// ("noise-key:" tag), straight to its advertised address or through the relay that carries traffic
// to it (the introducer it joined through, or a node that reaches that introducer). Only a signed
// announcement may name the key: with unsigned ones taken, anybody could, so a node that takes
// unsigned announcements opens nothing and the call fails at once with the missing session's text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "runtime/node_clock.hpp"
#include "runtime/runtime.hpp"
#include "zere/folds/capability_index.hpp"

namespace qel::zere::traversal {
struct TraversalComponent;
}

namespace qel::zere::rpc {

struct SessionOpener {
    std::shared_ptr<traversal::TraversalComponent> traversal;
    // The index of signed announcements; none: keys are not trusted and nothing is dialled.
    std::shared_ptr<folds::CapabilityFold> signed_keys;
    std::shared_ptr<rt::NodeClock> clock;
    rt::RuntimeHandle runtime;
};

// Opens a session with `target`, within `deadline_ns` (monotonic) when given; the error is why not,
// as a clause for the caller's text.
rt::Task<Result<void, std::string>> open_session(std::shared_ptr<const SessionOpener> opener, uint64_t target,
                                                 std::optional<uint64_t> deadline_ns);

// The missing session's text: names the session, the cause, and the call that makes one.
std::string no_session_text(uint64_t target, std::string_view cause);

}  // namespace qel::zere::rpc
