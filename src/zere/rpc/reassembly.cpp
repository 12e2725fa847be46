#include "zere/rpc/reassembly.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "base/le_bytes.hpp"
#include "zere/connect/deadline.hpp"
#include "zere/rpc_wire/frame.hpp"
#include "zere/wire/large_blocks.hpp"

namespace qel::zere::rpc {

namespace {

constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

uint64_t u64_at(const uint8_t* p) noexcept { return le::get64(p); }

bool carried_kind_fits(FragmentDirection direction, uint8_t kind) noexcept {
    if (direction == FragmentDirection::ToServer)
        return kind == static_cast<uint8_t>(RpcFrameKind::Request) ||
               kind == static_cast<uint8_t>(RpcFrameKind::RequestChunk);
    return kind == static_cast<uint8_t>(RpcFrameKind::Response);
}

// The carried frame's head (its first 24 bytes) against the fragments': kind for the direction,
// same origin and call id.
bool carried_head_fits(FragmentDirection direction, const uint8_t* head, uint64_t origin, uint64_t call) noexcept {
    return carried_kind_fits(direction, head[0]) && u64_at(head + 4) == origin && u64_at(head + 12) == call;
}

// A REQUEST's deadline (Unix ns, 0 for none) when the bytes from 0 to `have` hold it.
std::optional<uint64_t> request_deadline(const uint8_t* frame, size_t have) noexcept {
    if (have <= kFramePrefixLen || frame[0] != static_cast<uint8_t>(RpcFrameKind::Request)) return std::nullopt;
    const size_t service_len = frame[kFramePrefixLen];
    const size_t at = kFramePrefixLen + 1 + service_len;
    if (have < at + 8) return std::nullopt;
    return u64_at(frame + at);
}

rt::Task<bool> woken(rt::Notify wake) {
    co_await wake.wait();
    co_return true;
}

}  // namespace

struct FragmentReassembly::Message {
    size_t total = 0;  // as declared, reserved under the caps
    // The carried frame, `total` bytes, left unwritten until its pieces come: the runs tell what was
    // written, and only a message whose runs cover it all is read whole.
    std::shared_ptr<uint8_t[]> buf;
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // received [start, end), sorted, merged
    size_t received = 0;
    uint64_t expires = kNever;  // monotonic
    bool head_checked = false;
};

FragmentReassembly::FragmentReassembly(std::shared_ptr<rt::NodeClock> clock, ReassemblyLimits limits)
    : clock_(std::move(clock)), limits_(limits) {}

FragmentReassembly::~FragmentReassembly() = default;

std::vector<Bytes> FragmentReassembly::add(FragmentDirection direction, uint64_t peer, const Bytes& payload) {
    std::vector<Bytes> out;
    auto parsed = parse_fragment(payload);
    const TellLost tell{this};  // after the lock below is released
    std::unique_lock lock(mu_);
    if (!parsed) {
        ++stats_.refused_malformed;
        return out;
    }
    const uint64_t now = clock_->monotonic_ns();
    if (now >= next_expiry_) sweep_locked(now);

    const FragmentHeader& h = parsed->header;
    const MessageKey key{peer, h.origin_hash, h.call_id, h.message_id, static_cast<uint8_t>(direction)};
    const CallKeyOf call{peer, h.origin_hash, h.call_id, static_cast<uint8_t>(direction)};
    const size_t total = h.total;
    const size_t offset = h.offset;
    const size_t len = parsed->piece.size();
    auto it = messages_.find(key);
    if (it == messages_.end() && refused_before_locked(key, now)) {
        ++stats_.refused_late;
        return out;
    }
    // A dropped message no longer holds back what came behind it.
    auto refuse = [&](uint64_t& counter) -> std::vector<Bytes> {
        ++counter;
        lost_.push_back(call);
        remember_refused_locked(key, now);
        if (it != messages_.end()) {
            drop_locked(key);
            release_locked(call, out);
        }
        return std::move(out);
    };
    if (total <= kFramePrefixLen || total > kMaxFragmentedFrame || offset >= total || len > total - offset)
        return refuse(stats_.refused_malformed);

    if (it == messages_.end()) {
        auto c = per_call_.find(call);
        size_t call_messages = c != per_call_.end() ? c->second : 0;
        if (auto hl = held_.find(call); hl != held_.end())
            call_messages += static_cast<size_t>(
                std::count_if(hl->second.begin(), hl->second.end(), [](const Held& x) { return !x.whole; }));
        if (call_messages >= limits_.per_call_messages) return refuse(stats_.refused_call_cap);
        const PeerUse use = per_peer_.contains(peer) ? per_peer_[peer] : PeerUse{};
        if (use.messages >= limits_.per_peer_messages || use.bytes + total > limits_.per_peer_bytes)
            return refuse(stats_.refused_peer_cap);
        if (messages_.size() >= limits_.total_messages || reserved_ + total > limits_.total_bytes)
            return refuse(stats_.refused_total_cap);
        auto m = std::make_unique<Message>();
        m->total = total;
        // Large messages are put together in storage kept for reuse (wire/large_blocks.hpp).
        m->buf = LargeBlocks::shared().take(total);
        m->expires = rt::NodeClock::deadline_after(now, std::chrono::nanoseconds(limits_.lifetime_ns));
        it = messages_.emplace(key, std::move(m)).first;
        busy_.fetch_add(1, std::memory_order_release);
        ++per_call_[call];
        PeerUse& p = per_peer_[peer];
        ++p.messages;
        p.bytes += total;
        reserved_ += total;
    }
    Message& m = *it->second;
    if (m.total != total) return refuse(stats_.refused_malformed);

    // Where the piece goes among the runs received so far; any overlap refuses the message.
    const uint32_t start = static_cast<uint32_t>(offset);
    const uint32_t end = static_cast<uint32_t>(offset + len);
    auto pos = std::lower_bound(m.runs.begin(), m.runs.end(), std::make_pair(start, start));
    if (pos != m.runs.end() && pos->first < end) return refuse(stats_.refused_overlap);
    if (pos != m.runs.begin() && std::prev(pos)->second > start) return refuse(stats_.refused_overlap);
    const bool joins_before = pos != m.runs.begin() && std::prev(pos)->second == start;
    const bool joins_after = pos != m.runs.end() && pos->first == end;
    if (joins_before && joins_after) {
        std::prev(pos)->second = pos->second;
        m.runs.erase(pos);
    } else if (joins_before) {
        std::prev(pos)->second = end;
    } else if (joins_after) {
        pos->first = start;
    } else {
        if (m.runs.size() >= limits_.max_runs) return refuse(stats_.refused_overlap);
        m.runs.insert(pos, {start, end});
    }
    std::memcpy(m.buf.get() + offset, parsed->piece.data(), len);
    m.received += len;

    // The carried frame's head, as soon as it is in: a frame this side does not take, or one that
    // claims another call, is refused before more of it is gathered.
    if (!m.head_checked && !m.runs.empty() && m.runs.front().first == 0 && m.runs.front().second >= kFrameHeaderLen) {
        if (!carried_head_fits(direction, m.buf.get(), h.origin_hash, h.call_id)) return refuse(stats_.refused_carried);
        m.head_checked = true;
        // A REQUEST gathered after its own deadline would only be refused when it lands.
        if (auto deadline = request_deadline(m.buf.get(), m.runs.front().second); deadline && *deadline != 0) {
            const uint64_t wall = clock_->wall_ns();
            const uint64_t left = *deadline > wall ? *deadline - wall : 0;
            m.expires = std::min(m.expires, rt::NodeClock::deadline_after(
                                                now, std::chrono::nanoseconds(static_cast<int64_t>(std::min<uint64_t>(
                                                         left, std::numeric_limits<int64_t>::max())))));
        }
    }

    if (m.received == total) {
        if (!m.head_checked) return refuse(stats_.refused_carried);  // cannot happen: the runs cover it all
        const uint8_t* const whole = m.buf.get();
        Bytes frame = Bytes::share(std::move(m.buf), whole, total);
        drop_locked(key);
        ++stats_.completed;
        bool earlier_under_way = false;
        for (const auto& [k, other] : messages_)
            if (k.peer == peer && k.origin == call.origin && k.call == call.call && k.direction == call.direction &&
                k.message < h.message_id)
                earlier_under_way = true;
        if (earlier_under_way) {
            // Its bytes stay reserved while it waits.
            per_peer_[peer].bytes += total;
            reserved_ += total;
            hold_locked(call, Held{h.message_id, false, total, std::move(frame)});
        } else {
            out.push_back(std::move(frame));
            release_locked(call, out);
        }
        return out;
    }
    if (m.expires <= now) {
        ++stats_.expired;
        lost_.push_back(call);
        remember_refused_locked(key, now);
        drop_locked(key);
        stats_.discarded += drop_held_locked(call);
        return out;
    }
    next_expiry_ = std::min(next_expiry_, m.expires);
    if (arm_timer_locked()) {
        // Started outside the lock: a task may begin running on this very thread.
        lock.unlock();
        start_timer();
    }
    return out;
}

std::vector<Bytes> FragmentReassembly::pass(FragmentDirection direction, uint64_t peer, uint64_t origin_hash,
                                            uint64_t call_id, Bytes frame) {
    std::vector<Bytes> out;
    if (busy_.load(std::memory_order_acquire) == 0) {
        out.push_back(std::move(frame));
        return out;
    }
    const CallKeyOf call{peer, origin_hash, call_id, static_cast<uint8_t>(direction)};
    const TellLost tell{this};  // after the lock below is released
    std::lock_guard lock(mu_);
    auto hl = held_.find(call);
    if (!per_call_.contains(call) && hl == held_.end()) {
        out.push_back(std::move(frame));
        return out;
    }
    uint64_t after = 0;
    for (const auto& [k, m] : messages_)
        if (k.peer == peer && k.origin == origin_hash && k.call == call_id && k.direction == call.direction)
            after = std::max(after, k.message == UINT64_MAX ? k.message : k.message + 1);
    const size_t size = frame.size();
    const size_t whole_held = hl == held_.end()
                                  ? 0
                                  : static_cast<size_t>(std::count_if(hl->second.begin(), hl->second.end(),
                                                                      [](const Held& x) { return x.whole; }));
    if (whole_held >= limits_.per_call_held_frames) {
        ++stats_.refused_call_cap;
        lost_.push_back(call);
        return out;
    }
    const size_t peer_bytes = per_peer_.contains(peer) ? per_peer_[peer].bytes : 0;
    if (peer_bytes + size > limits_.per_peer_bytes) {
        ++stats_.refused_peer_cap;
        lost_.push_back(call);
        return out;
    }
    if (reserved_ + size > limits_.total_bytes) {
        ++stats_.refused_total_cap;
        lost_.push_back(call);
        return out;
    }
    per_peer_[peer].bytes += size;
    reserved_ += size;
    hold_locked(call, Held{after, true, size, std::move(frame)});
    release_locked(call, out);  // nothing under way any more below it: goes on behind what was held
    return out;
}

void FragmentReassembly::discard_call(FragmentDirection direction, uint64_t peer, uint64_t origin_hash,
                                      uint64_t call_id) {
    std::lock_guard lock(mu_);
    const CallKeyOf call{peer, origin_hash, call_id, static_cast<uint8_t>(direction)};
    if (!per_call_.contains(call) && !held_.contains(call)) return;
    std::vector<MessageKey> gone;
    for (const auto& [k, m] : messages_)
        if (k.peer == peer && k.origin == origin_hash && k.call == call_id && k.direction == call.direction)
            gone.push_back(k);
    for (const auto& k : gone) drop_locked(k);
    stats_.discarded += gone.size() + drop_held_locked(call);
}

void FragmentReassembly::sweep() {
    const TellLost tell{this};  // after the lock below is released
    std::lock_guard lock(mu_);
    sweep_locked(clock_->monotonic_ns());
}

void FragmentReassembly::set_lost_notice(LostNotice notice) {
    lost_notice_.store(notice ? std::make_shared<const LostNotice>(std::move(notice)) : nullptr);
}

void FragmentReassembly::tell_lost() {
    std::vector<CallKeyOf> lost;
    {
        std::lock_guard lock(mu_);
        if (lost_.empty()) return;
        lost.swap(lost_);
    }
    const auto notice = lost_notice_.load();
    if (!notice) return;
    // One notice per call, however many of its messages went.
    std::sort(lost.begin(), lost.end(), [](const CallKeyOf& x, const CallKeyOf& y) {
        return std::tie(x.direction, x.peer, x.origin, x.call) < std::tie(y.direction, y.peer, y.origin, y.call);
    });
    lost.erase(std::unique(lost.begin(), lost.end()), lost.end());
    for (const CallKeyOf& c : lost) (*notice)(static_cast<FragmentDirection>(c.direction), c.peer, c.origin, c.call);
}

ReassemblyStats FragmentReassembly::stats() const {
    std::lock_guard lock(mu_);
    ReassemblyStats s = stats_;
    s.partial_messages = messages_.size();
    s.reserved_bytes = reserved_;
    s.held_frames = held_count_;
    return s;
}

void FragmentReassembly::hold_locked(const CallKeyOf& call, Held held) {
    std::vector<Held>& q = held_[call];
    // By `after`; a completed message goes before a whole frame of the same `after` (the frame came
    // behind it), and otherwise in arrival order.
    auto pos = std::find_if(q.begin(), q.end(), [&](const Held& x) {
        return x.after > held.after || (x.after == held.after && x.whole && !held.whole);
    });
    q.insert(pos, std::move(held));
    ++held_count_;
    busy_.fetch_add(1, std::memory_order_release);
    ++stats_.held;
}

void FragmentReassembly::release_locked(const CallKeyOf& call, std::vector<Bytes>& out) {
    auto hl = held_.find(call);
    if (hl == held_.end()) return;
    uint64_t lowest = kNever;  // the smallest id of the call's messages under way
    if (per_call_.contains(call))
        for (const auto& [k, m] : messages_)
            if (k.peer == call.peer && k.origin == call.origin && k.call == call.call && k.direction == call.direction)
                lowest = std::min(lowest, k.message);
    std::vector<Held>& q = hl->second;
    size_t n = 0;
    // A completed message waits for the smaller ids under way; a whole frame for those under way when
    // it came (all below its `after`).
    while (n < q.size() && (lowest == kNever || (q[n].whole ? q[n].after <= lowest : q[n].after < lowest))) ++n;
    for (size_t i = 0; i < n; ++i) {
        unreserve_locked(call.peer, q[i].reserved);
        out.push_back(std::move(q[i].frame));
    }
    q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n));
    held_count_ -= n;
    busy_.fetch_sub(n, std::memory_order_release);
    if (q.empty()) held_.erase(hl);
}

size_t FragmentReassembly::drop_held_locked(const CallKeyOf& call) {
    auto hl = held_.find(call);
    if (hl == held_.end()) return 0;
    const size_t n = hl->second.size();
    for (const Held& x : hl->second) unreserve_locked(call.peer, x.reserved);
    held_.erase(hl);
    held_count_ -= n;
    busy_.fetch_sub(n, std::memory_order_release);
    return n;
}

void FragmentReassembly::unreserve_locked(uint64_t peer, size_t bytes) {
    if (auto p = per_peer_.find(peer); p != per_peer_.end()) {
        p->second.bytes -= std::min(p->second.bytes, bytes);
        if (p->second.messages == 0 && p->second.bytes == 0) per_peer_.erase(p);
    }
    reserved_ -= std::min(reserved_, bytes);
}

void FragmentReassembly::remember_refused_locked(const MessageKey& key, uint64_t now) {
    if (limits_.remembered_refusals == 0) return;
    const uint64_t forget_at = rt::NodeClock::deadline_after(now, std::chrono::nanoseconds(limits_.lifetime_ns));
    if (refused_order_.size() < limits_.remembered_refusals) {
        refused_order_.emplace_back(key, forget_at);
    } else {
        // The oldest goes, unless its key was remembered again since (a newer entry holds it).
        auto& [old_key, old_forget_at] = refused_order_[refused_next_];
        if (auto o = refused_.find(old_key); o != refused_.end() && o->second == old_forget_at) refused_.erase(o);
        refused_order_[refused_next_] = {key, forget_at};
        refused_next_ = (refused_next_ + 1) % limits_.remembered_refusals;
    }
    refused_[key] = forget_at;
}

bool FragmentReassembly::refused_before_locked(const MessageKey& key, uint64_t now) {
    auto r = refused_.find(key);
    if (r == refused_.end()) return false;
    if (r->second > now) return true;
    refused_.erase(r);
    return false;
}

void FragmentReassembly::drop_locked(const MessageKey& key) {
    auto it = messages_.find(key);
    if (it == messages_.end()) return;
    const size_t total = it->second->total;
    messages_.erase(it);
    busy_.fetch_sub(1, std::memory_order_release);
    const CallKeyOf call{key.peer, key.origin, key.call, key.direction};
    if (auto c = per_call_.find(call); c != per_call_.end() && --c->second == 0) per_call_.erase(c);
    if (auto p = per_peer_.find(key.peer); p != per_peer_.end()) {
        p->second.bytes -= std::min(p->second.bytes, total);
        if (p->second.messages > 0) --p->second.messages;
        if (p->second.messages == 0 && p->second.bytes == 0) per_peer_.erase(p);
    }
    reserved_ -= std::min(reserved_, total);
}

void FragmentReassembly::sweep_locked(uint64_t now) {
    std::vector<MessageKey> gone;
    uint64_t next = kNever;
    for (const auto& [k, m] : messages_) {
        if (m->expires <= now)
            gone.push_back(k);
        else
            next = std::min(next, m->expires);
    }
    for (const auto& k : gone) {
        lost_.push_back(CallKeyOf{k.peer, k.origin, k.call, k.direction});
        remember_refused_locked(k, now);
        drop_locked(k);
        // What the call held behind the lost message goes with it: nothing is left to deliver it to.
        stats_.discarded += drop_held_locked(CallKeyOf{k.peer, k.origin, k.call, k.direction});
    }
    stats_.expired += gone.size();
    next_expiry_ = next;
}

bool FragmentReassembly::arm_timer_locked() {
    if (messages_.empty() || next_expiry_ == kNever) return false;
    if (timer_running_) {
        if (next_expiry_ < timer_at_) wake_.notify_one();
        return false;
    }
    if (!rt::RuntimeHandle::current() || weak_from_this().expired()) return false;  // swept at the next piece
    timer_running_ = true;
    timer_at_ = next_expiry_;
    return true;
}

void FragmentReassembly::start_timer() {
    auto runtime = rt::RuntimeHandle::current();
    if (!runtime) {
        std::lock_guard lock(mu_);
        timer_running_ = false;
        return;
    }
    rt::spawn(*runtime, timer_task(weak_from_this(), clock_, wake_)).detach();
}

rt::Task<void> FragmentReassembly::timer_task(std::weak_ptr<FragmentReassembly> weak,
                                              std::shared_ptr<rt::NodeClock> clock, rt::Notify wake) {
    for (;;) {
        uint64_t at = kNever;
        bool done = false;
        {
            auto self = weak.lock();
            if (!self) co_return;
            {
                std::lock_guard lock(self->mu_);
                const uint64_t now = clock->monotonic_ns();
                if (now >= self->next_expiry_) self->sweep_locked(now);
                if (self->messages_.empty() || self->next_expiry_ == kNever) {
                    self->timer_running_ = false;
                    done = true;
                } else {
                    at = self->next_expiry_;
                    self->timer_at_ = at;
                }
            }
            self->tell_lost();
        }
        if (done) co_return;
        // Until the earliest expiry, or sooner when a message that ends earlier comes in.
        auto waited = connect::until_deadline<bool>(clock, at, woken(wake));
        (void)co_await std::move(waited);
    }
}

}  // namespace qel::zere::rpc
