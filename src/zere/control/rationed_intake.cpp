#include "zere/control/rationed_intake.hpp"

#include <chrono>

#include "runtime/time.hpp"
#include "zere/control/announcement_intake.hpp"

namespace qel::zere::control {

namespace {

// How often the task looks for room in the ration (node time): about 2 of a neighbour's tokens.
constexpr std::chrono::milliseconds kLook{20};

rt::Task<void> take_rationed(ControlContext ctx) {
    RationedAnnouncements& kept = ctx.state->rationed;
    for (;;) {
        if (kept.done_if_empty()) co_return;
        for (const uint64_t sender : kept.senders()) {
            while (std::optional<Bytes> bytes = kept.front(sender)) {
                if (!ctx.state->announcement_ration.would_admit(sender, ctx.clock->monotonic_ns())) break;
                const AnnouncementOutcome outcome = accept_announcement(ctx, sender, *bytes);
                if (outcome == AnnouncementOutcome::Rationed) break;  // the room was taken meanwhile
                kept.pop(sender);
                if (outcome == AnnouncementOutcome::Accepted)
                    ctx.state->counters.rationed_taken.fetch_add(1, std::memory_order_relaxed);
            }
        }
        co_await ctx.clock->sleep_until(rt::NodeClock::deadline_after(ctx.clock->monotonic_ns(), kLook));
    }
}

}  // namespace

void keep_rationed(const ControlContext& ctx, uint64_t sender, std::span<const uint8_t> bytes) {
    if (ctx.state->rationed.keep(sender, bytes)) rt::spawn(ctx.runtime, take_rationed(ctx)).detach();
}

}  // namespace qel::zere::control
