// The member list of a channel placed "standard", settled across the mesh before the members act on
// it: the proposals heartbeats carry, the rule that picks one, and the agreement (members.hpp).
#include <algorithm>

#include <fmt/format.h>

#include "redex/replication/members.hpp"
#include "redex/replication/runtime.hpp"
#include "redex/replication/unopened.hpp"

namespace qel::redex::replication {

void ReplicationRuntime::start_agreement() {
    // A list kept from an earlier agreement is agreed; any other waits for its members.
    const bool kept = parts_.members_path && read_agreed_members(*parts_.members_path) == parts_.members;
    held_ =
        Proposal{parts_.members, parts_.proposer != 0 ? parts_.proposer : parts_.self, kept || parts_.proposal_agreed};
    held_since_ns_ = parts_.clock->monotonic_ns();
    agreed_.store(kept, std::memory_order_release);
    add_backers(backers_, parts_.self, {}, parts_.known);
}

size_t ReplicationRuntime::known_count() const noexcept { return parts_.known.size() + parts_.known_lost; }

bool ReplicationRuntime::backed_locked() const {
    return parts_.known.empty() || backers_.size() >= known_count() / 2 + 1;
}

std::vector<uint64_t> ReplicationRuntime::awaited_locked() const {
    // A node that counts others waits for a majority of them; one that counts only itself is backed
    // at once, and a session it only answered may be a node holding the name's log already. Its answer
    // (its own list, or the one it passes on for a name it has not opened) is weighed like any other,
    // so this node takes up that log instead of agreeing on one of its own beside it.
    std::vector<uint64_t> out;
    if (parts_.known.size() != 1 || parts_.known_lost != 0) return out;
    for (uint64_t id : parts_.uncounted)
        if (!heard_uncounted_.contains(id)) out.push_back(id);
    return out;
}

Proposal ReplicationRuntime::proposal() const {
    std::lock_guard g(peers_lock_);
    Proposal p = held_;
    p.agreed = p.agreed || agreed_.load(std::memory_order_acquire);
    return p;
}

bool ReplicationRuntime::agree_locked(uint64_t now) {
    if (agreed_.load(std::memory_order_acquire)) return true;
    if (superseded_by_ || taking_up_ || !is_member(parts_.self)) return false;
    bool heard_agreed = false;
    for (uint64_t m : parts_.members) {
        if (m == parts_.self) continue;
        auto it = views_.find(m);
        if (it == views_.end() || it->second.members != parts_.members) return false;
        heard_agreed = heard_agreed || it->second.agreed;
    }
    // A list one of its members already acts on is taken at once; any other is held long enough for a
    // winning proposal made elsewhere at the same moment to arrive, and only once a majority of the
    // nodes this node knew in the mesh holds it: a side of a mesh cut before the channel opened that
    // is not such a majority never agrees, so the other side's list is the only one acting.
    if (!heard_agreed && (!backed_locked() || !awaited_locked().empty() ||
                          now - std::min(now, held_since_ns_) < kAgreeSettleIntervals * interval_ns()))
        return false;
    agreed_.store(true, std::memory_order_release);
    held_.agreed = true;
    // The election timeout runs from the agreement: nothing could be elected before it.
    joined_ns_ = now;
    return true;
}

bool ReplicationRuntime::try_agree(uint64_t now) {
    bool agreed_now = false;
    // A node the mesh no longer holds (evicted) is waited on no more: this node's tables forgot it,
    // as if it had never been seen. The peer table is read outside the peers lock.
    std::vector<uint64_t> gone;
    if (parts_.in_mesh && !agreed_.load(std::memory_order_acquire))
        for (uint64_t id : parts_.uncounted)
            if (!parts_.in_mesh(id)) gone.push_back(id);
    {
        std::lock_guard g(peers_lock_);
        heard_uncounted_.insert(gone.begin(), gone.end());
        if (agreed_.load(std::memory_order_acquire)) return true;
        agreed_now = agree_locked(now);
    }
    // Kept so that a restart rejoins this list. A record that cannot be written costs only that: the
    // next open chooses again and agrees again (or is refused) before acting.
    if (agreed_now && parts_.members_path) (void)write_agreed_members(*parts_.members_path, parts_.members);
    return agreed_now;
}

rt::Task<bool> ReplicationRuntime::take_proposal(uint64_t from, const Heartbeat& hb) {
    const uint64_t now = parts_.clock->monotonic_ns();
    const Proposal theirs{hb.members, hb.proposer, hb.agreed};
    enum class Then { Nothing, Answer, PassOn, TakeUp, StepDown } then = Then::Nothing;
    bool handled = false, agreed_now = false;
    {
        std::lock_guard g(peers_lock_);
        // A node answering for a name it has not opened backs a list, but is no member acting on one.
        const bool member = is_member(from) && !hb.unopened;
        if (member) views_[from] = theirs;
        if (std::ranges::find(parts_.uncounted, from) != parts_.uncounted.end()) heard_uncounted_.insert(from);
        if (!theirs.members.empty() && theirs.members == parts_.members)
            add_backers(backers_, from, hb.backers, parts_.known);
        if (theirs.members.empty()) {
            // Names no list (a node that does not place its members this way): nothing to weigh.
        } else if (theirs.members != parts_.members) {
            if (!wins_over(theirs, held_)) {
                // It learns of the list that wins (an answer for an unopened name learns it at the
                // next heartbeat, which it answers).
                if (!hb.unopened) then = Then::Answer;
            } else if (!agreed_.load(std::memory_order_acquire) && !superseded_by_) {
                // A list that lost to one agreed apart is never taken up over it: the entries it
                // acknowledged would vanish under the other log, naming nothing (disagreement()).
                if (!taking_up_ && parts_.take_up) {
                    taking_up_ = true;
                    then = Then::TakeUp;
                }
            } else if (!superseded_by_) {
                // Two agreed lists (agreed apart, in a cut mesh): the one that loses stops.
                superseded_by_ = theirs;
                agreed_.store(false, std::memory_order_release);
                then = Then::StepDown;
            }
        } else if (wins_over(theirs, held_)) {
            // The same list, of a smaller proposer or heard agreed: the label is passed on at once.
            if (!theirs.agreed) held_.proposer = theirs.proposer;
            held_.agreed = held_.agreed || theirs.agreed;
            if (!agreed_.load(std::memory_order_acquire)) then = Then::PassOn;
        }
        if (member && theirs.members == parts_.members) {
            const bool was = agreed_.load(std::memory_order_acquire);
            handled = agree_locked(now);
            agreed_now = handled && !was;
        }
    }
    switch (then) {
        case Then::TakeUp: parts_.take_up(*this, theirs); co_return false;
        case Then::StepDown: {
            const auto role = coordinator_->role();
            if (role == ReplicationRole::Leader || role == ReplicationRole::Candidate)
                (void)co_await coordinator_->transition(ReplicationRole::Replica, TransitionCause::StepDown);
            {
                std::lock_guard g(peers_lock_);
                leader_.reset();
            }
            co_await pass_on_winner();
            co_return false;
        }
        case Then::Answer: co_await announce_list(from); break;
        case Then::PassOn: co_await announce_list(); break;
        case Then::Nothing: break;
    }
    if (agreed_now && parts_.members_path) (void)write_agreed_members(*parts_.members_path, parts_.members);
    co_return handled;
}

bool ReplicationRuntime::holds_other_list(uint64_t from) const {
    std::lock_guard g(peers_lock_);
    auto it = views_.find(from);
    return it != views_.end() && it->second.members != parts_.members;
}

rt::Task<void> ReplicationRuntime::announce_list(std::optional<uint64_t> to) {
    Heartbeat hb;
    {
        std::lock_guard g(peers_lock_);
        std::lock_guard e(epoch_lock_);
        // It reports no entry and follows nobody: nothing is held before the list is agreed, and a
        // node outside the list takes the answer for its proposal alone.
        hb = heartbeat_locked(0, coordinator_->role());
    }
    if (to) {
        (void)co_await out_->send_heartbeat(*to, hb);
        co_return;
    }
    // The members (heard over the mesh's routes when they are not peers) and the nodes it saw when it
    // chose.
    std::vector<uint64_t> audience;
    if (is_member(parts_.self)) audience = parts_.members;
    for (uint64_t a : parts_.audience)
        if (std::ranges::find(audience, a) == audience.end()) audience.push_back(a);
    if (audience.empty()) audience = parts_.members;
    // And the peers it holds a session with now: a side of a mesh cut before the channel opened hears
    // the other's list there once the sides meet again.
    if (parts_.connected)
        for (uint64_t a : parts_.connected())
            if (audience.size() < kMaxMembers + kMaxKnownNodes && std::ranges::find(audience, a) == audience.end())
                audience.push_back(a);
    for (uint64_t m : audience)
        if (m != parts_.self) (void)co_await out_->send_heartbeat(m, hb);
}

rt::Task<void> ReplicationRuntime::pass_on_winner() {
    // Its fellow members hear the winner from it: a member that alone hears the other side would
    // otherwise leave the rest of its list a majority acknowledging entries the name's log lacks.
    Heartbeat hb;
    {
        std::lock_guard g(peers_lock_);
        if (!superseded_by_) co_return;
        std::lock_guard e(epoch_lock_);
        hb = heartbeat_locked(0, coordinator_->role());
        hb.members = superseded_by_->members;
        hb.proposer = superseded_by_->proposer;
        hb.agreed = true;
        hb.backers.clear();
    }
    for (uint64_t m : parts_.members)
        if (m != parts_.self) (void)co_await out_->send_heartbeat(m, hb);
}

std::string ReplicationRuntime::disagreement() const {
    std::lock_guard g(peers_lock_);
    if (!superseded_by_) return {};
    // What the list acknowledged stays in this node's copy, readable, so that its writers can take it
    // to the list that won.
    const uint64_t n = parts_.file->next_seq();
    const std::string kept =
        n == 0 ? std::string("; this node's copy holds no entry")
               : fmt::format(
                     "; this node keeps its copy, seqs 0 to {}, taken in under {}: they are not in the log of "
                     "'{}' its members hold, so read them here and append them again there",
                     n - 1, members_text(parts_.members), parts_.channel);
    return fmt::format(
        "the members of '{}' disagree: this node ({:#x}) agreed on {}, and {} was agreed apart from it (a mesh "
        "cut when both agreed); the list agreed apart wins, so this node takes no append{}",
        parts_.channel, parts_.self, members_text(parts_.members), members_text(superseded_by_->members), kept);
}

std::string ReplicationRuntime::agreement_state() const {
    if (agreed_.load(std::memory_order_acquire)) return {};
    std::string others;
    {
        std::lock_guard g(peers_lock_);
        // Once every member holds the list, what is missing is the majority of the mesh (a member not
        // heard yet, or heard holding another list, is said first).
        const bool members_hold = std::ranges::all_of(parts_.members, [&](uint64_t m) {
            auto it = views_.find(m);
            return m == parts_.self || (it != views_.end() && it->second.members == parts_.members);
        });
        if (members_hold && !backed_locked() && is_member(parts_.self))
            return fmt::format(
                "the members of '{}' have not agreed on a list: this node ({:#x}) holds {}, and {} of the {} nodes it "
                "knew in the mesh when it opened the channel were heard holding it; a list is agreed once a majority "
                "({}) holds it, and the others may be on the far side of a cut",
                parts_.channel, parts_.self, members_text(parts_.members), backers_.size(), known_count(),
                known_count() / 2 + 1);
        if (const auto awaited = awaited_locked(); members_hold && backed_locked() && !awaited.empty()) {
            std::string ids;
            for (uint64_t id : awaited) ids += fmt::format("{}{:#x}", ids.empty() ? "" : ", ", id);
            return fmt::format(
                "the members of '{}' have not agreed on a list: this node ({:#x}) holds {} and counts no node in "
                "the mesh but itself, so it waits to hear which list {} hold{} for the channel (sessions this node "
                "only answered, whose nodes may hold its log already)",
                parts_.channel, parts_.self, members_text(parts_.members), ids, awaited.size() == 1 ? "s" : "");
        }
        for (uint64_t m : parts_.members) {
            auto it = views_.find(m);
            if (m == parts_.self || it == views_.end() || it->second.members == parts_.members) continue;
            others += fmt::format(
                "; {:#x} {}", m,
                it->second.members.empty() ? "names no member list" : "holds " + members_text(it->second.members));
        }
    }
    if (others.empty()) return {};
    return fmt::format("the members of '{}' have not agreed on a list: this node ({:#x}) holds {}{}", parts_.channel,
                       parts_.self, members_text(parts_.members), others);
}

}  // namespace qel::redex::replication
