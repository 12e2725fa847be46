#pragma once
// The announce chain. Every announcement, whoever asks, runs announce_with_retry: up to four attempts
// of announce_once, repeating (with the minimum interval bypassed) only while an attempt reports that
// the stored announcement went stale before it could be sent.
//
// One attempt, under the announce lock (never suspending while it holds it): the caller's set becomes
// the base set, is completed, announced with the next version, signed, indexed as this node's own
// entry and stored as the local announcement. Then the pacing decides: send now (first announcement,
// a served-service change not yet announced, bypass, or the minimum interval passed), or leave it to
// the single pending announce task, which waits out the rest of the interval.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/adapter_error.hpp"
#include "base/result.hpp"
#include "zere/announce/state.hpp"

namespace qel::zere::announce {

// The error of an attempt that could not get the announce lock within 30 s.
AdapterError announce_lock_timeout_error();

using AnnounceResult = Result<AnnounceOutcome, AdapterError>;

rt::Task<AnnounceResult> announce_once(std::shared_ptr<AnnounceComponent> c, AnnounceRequest request);
rt::Task<AnnounceResult> announce_with_retry(std::shared_ptr<AnnounceComponent> c, AnnounceRequest request);

// Entry points: ttl 300 s with a new set; ttl 300 s with the base set; the same bypassing the minimum
// interval; a given ttl with an optional set.
rt::Task<AnnounceResult> announce_capabilities(std::shared_ptr<AnnounceComponent> c, CapabilitySet capabilities);
rt::Task<AnnounceResult> reannounce_capabilities(std::shared_ptr<AnnounceComponent> c);
rt::Task<AnnounceResult> announce_capabilities_now(std::shared_ptr<AnnounceComponent> c);
// announce_capabilities_now for a caller that wants no result (none when `c` is gone).
rt::Task<void> renew_announcement(std::shared_ptr<AnnounceComponent> c);
rt::Task<AnnounceResult> announce_with_ttl(std::shared_ptr<AnnounceComponent> c, Duration ttl,
                                           std::optional<CapabilitySet> capabilities = std::nullopt);

// The size in bytes of the public announcement the node would send now (the base set completed as an
// attempt would), in its largest form (version, time stamp, ttl and hop count at their widest), counting
// the "qrpc:<name>" tags of `also_served` as if they were served already. Nothing is stored, indexed or
// sent. Every announce checks this form against the largest message (8104 bytes): a set that fits once
// fits on every later announce of it.
//
// A caller's set that does not fit is refused ("announcement of <n> bytes exceeds the largest of 8104
// bytes; ..."), nothing of it taken. A re-announce without a set (a service served or let go, the
// refresh and NAT loops, a published tool, an attached certificate) whose completion outgrew the limit
// stores and sends the last completed set that fitted instead, counts it in the component's oversize
// report, writes one line to standard error (at most every 60 s), and reports the same error.
std::size_t projected_announcement_bytes(const AnnounceComponent& c, const std::vector<std::string>& also_served);

// True for the error of an announcement that does not fit one message.
bool is_oversized_announcement(const AdapterError& error);

// The refusal text for serving `service` publicly when its "qrpc:" tag would make the node's
// announcement outgrow one message (naming the service, the size and the limit); none when it fits.
std::optional<std::string> service_announcement_refusal(const AnnounceComponent& c, const std::string& service);

// A copy of the base set, or an empty set when none was ever given.
CapabilitySet base_capabilities(const AnnounceComponent& c);

// Starts the one-shot announce task after `delay_ns`, carrying `ticket`; without a node self handle it
// starts nothing and clears the pending flag.
void spawn_announce_task(const std::shared_ptr<AnnounceComponent>& c, uint64_t delay_ns, uint64_t ticket);

}  // namespace qel::zere::announce
