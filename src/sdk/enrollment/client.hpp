#pragma once
// The device side of enrollment: join with an invite text, renew a grant before it ends. Each connects
// to the enrolling node named by the rendezvous locator, sends the signed request as one typed call
// ("qel.zere.enroll" / "qel.zere.renew") and turns the answer into a chain verified for this device.
// A renewal goes on when its connection attempt fails (the node may have a route already).
//
// Before the call the device's node makes itself known to the enrolling node (introduce_device_node):
// that node takes no frame of a node whose signed announcement it does not hold, and a node that has
// announced nothing greets nobody after a handshake, so a device joining from the invite text alone
// would send a request nobody reads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/peer_failure.hpp"
#include "base/result.hpp"
#include "runtime/runtime.hpp"
#include "sdk/delegation/chain.hpp"
#include "sdk/enrollment/messages.hpp"

namespace qel::zere::node {
class ZereNode;
}

namespace qel::sdk::enrollment {

struct ZereEnrollError {
    enum class Kind : uint8_t { Outcome, InvalidInvite, NoDeviceIdentity, Transport };
    Kind kind = Kind::Transport;
    delegation::JoinOutcomeError outcome;
    EnrollmentError invite;
    std::string text;
    // Transport only: the join ended at this node's failure of the enrolling node (none: not so).
    std::optional<PeerFailure> peer_failure;

    std::string to_string() const;
};

// The enrollment call waits at most `deadline_ms` for the enrolling node's answer, or the node's
// default call deadline (`call_deadline`, 30 s unless configured) when it is not given; the time-out
// names the service and, where this node can tell, the likely cause ("the peer does not serve
// `qel.zere.enroll`"). The rendezvous handshake before it is bounded by the handshake time-out and
// retries.
rt::Task<Result<delegation::DelegationChain, ZereEnrollError>> enrollment_join(
    std::shared_ptr<zere::node::ZereNode> node, std::optional<zere::Identity> device, std::string invite_text,
    std::string name, std::vector<std::string> tags, std::optional<uint64_t> deadline_ms = std::nullopt);

rt::Task<Result<delegation::DelegationChain, ZereEnrollError>> enrollment_renew(
    std::shared_ptr<zere::node::ZereNode> node, std::optional<zere::Identity> device, std::string rendezvous,
    delegation::DelegationChain current, std::optional<uint64_t> deadline_ms = std::nullopt);

// Connects the node to the locator's node, unless a session with it is live already: "invalid
// configuration: invalid relay address: ..." for an address that does not parse, "adapter error: ..."
// for a failed connection, the board's "peer 0x... failed: ..." at once for a peer the node holds for
// failed.
rt::Task<Result<void, std::string>> connect_rendezvous(std::shared_ptr<zere::node::ZereNode> node,
                                                       RendezvousLocator locator);

// Sends this node's announcement to `enrolling_node`, or announces the node's base set when it has
// nothing to send; a failure is left to the call that follows.
rt::Task<void> introduce_device_node(std::shared_ptr<zere::node::ZereNode> node, uint64_t enrolling_node);

// Hex digits of either case after an optional "0x"; nothing for an odd count or another character.
std::optional<std::vector<uint8_t>> decode_hex_field(std::string_view text);

}  // namespace qel::sdk::enrollment
