#pragma once
// The subnet control channel: a node configured with one applies every control fact that arrives on
// it to its subnet state before the events are delivered to local subscribers. Outcomes change nothing
// about the delivery; they are counted here.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "runtime/node_clock.hpp"
#include "zere/node/receive_slots.hpp"
#include "zere/subnet/control.hpp"

namespace qel::zere::subnet {

struct ControlChannelCounters {
    std::atomic<uint64_t> applied{0};
    std::atomic<uint64_t> not_applied{0};  // authenticated but stale, repeated or out of room
    std::atomic<uint64_t> refused{0};      // any SubnetError
};

class SubnetControlTap final : public receive::ControlChannelTap {
public:
    struct Parts {
        uint64_t stream_id = 0;
        std::shared_ptr<const std::vector<SubnetAuthority>> authorities;
        std::shared_ptr<SubnetAuth> auth;
        std::shared_ptr<SubnetFloors> floors;
        std::shared_ptr<PeerAttachmentTable> attachments;
        std::shared_ptr<rt::NodeClock> clock;
    };
    explicit SubnetControlTap(Parts parts) : parts_(std::move(parts)) {}

    uint64_t stream_id() const noexcept override { return parts_.stream_id; }
    void observe(std::span<const uint8_t> event) override;

    const ControlChannelCounters& counters() const noexcept { return counters_; }

private:
    Parts parts_;
    ControlChannelCounters counters_;
};

}  // namespace qel::zere::subnet
