#include "zere/channel/membership_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "base/random.hpp"
#include "runtime/node_clock.hpp"
#include "zere/connect/connect.hpp"
#include "zere/connect/deadline.hpp"
#include "zere/peers/peers.hpp"

namespace qel::zere::channel {

bool MembershipAcks::deliver(uint64_t sender, const Ack& ack) {
    // Taken out of the map before the reply is completed, so a reply slot is completed at most once.
    auto pending = map_.erase_if_match(ack.nonce, [&](const PendingMembership& p) { return p.publisher == sender; });
    if (!pending) return false;
    if (pending->reply) (void)pending->reply->send(ack);  // a waiter that has gone drops the value
    return true;
}

void MembershipAcks::fail_publisher(uint64_t publisher) {
    for (uint64_t nonce : nonces())
        (void)map_.erase_if_match(nonce, [&](const PendingMembership& p) { return p.publisher == publisher; });
}

void MembershipAcks::follow_failures(const std::shared_ptr<MembershipAcks>& acks, peers::PeerLives& board) {
    if (acks->following_.exchange(true, std::memory_order_acq_rel)) return;
    std::weak_ptr<MembershipAcks> weak = acks;
    board.listen(acks, [weak](const peers::PeerFailureRecord& f) {
        if (auto live = weak.lock()) live->fail_publisher(f.peer);
    });
}

std::string format_duration(std::chrono::nanoseconds d) {
    const uint64_t ns = static_cast<uint64_t>(d.count() < 0 ? 0 : d.count());
    auto with_fraction = [](uint64_t whole, uint64_t frac, int digits, const char* unit) {
        std::string f = frac ? fmt::format("{:0{}}", frac, digits) : std::string();
        while (!f.empty() && f.back() == '0') f.pop_back();
        return f.empty() ? fmt::format("{}{}", whole, unit) : fmt::format("{}.{}{}", whole, f, unit);
    };
    if (ns >= 1'000'000'000ULL) return with_fraction(ns / 1'000'000'000ULL, ns % 1'000'000'000ULL, 9, "s");
    if (ns >= 1'000'000ULL) return with_fraction(ns / 1'000'000ULL, ns % 1'000'000ULL, 6, "ms");
    if (ns >= 1'000ULL) return with_fraction(ns / 1'000ULL, ns % 1'000ULL, 3, "\u00b5s");
    return fmt::format("{}ns", ns);
}

rt::Task<Result<MembershipReply, AdapterError>> request_membership(MembershipClientContext ctx, uint64_t publisher,
                                                                   MembershipRequest request) {
    using Out = Result<MembershipReply, AdapterError>;
    if (ctx.shutdown && ctx.shutdown->is_set())
        co_return std::unexpected(AdapterError::connection(connect::kNodeShutDownText));
    const bool has_session =
        ctx.send.peers->peers->with(publisher, [](const peers::PeerInfo& p) { return p.session != nullptr; })
            .value_or(false);
    const std::shared_ptr<peers::PeerLives> board = ctx.send.peers->peer_lives;
    if (board) {
        if (auto failed = board->error_of(publisher)) co_return std::unexpected(std::move(*failed));
        MembershipAcks::follow_failures(ctx.acks, *board);
    }
    if (!has_session)
        co_return std::unexpected(AdapterError::no_session(fmt::format("no session to publisher {:#x}", publisher)));

    const ChannelName& channel = std::visit([](const auto& r) -> const ChannelName& { return r.channel; }, request);
    if (auto* sub = std::get_if<SubscribeRequest>(&request)) {
        // A longer group name would be cut, perhaps inside a character, into a Subscribe nobody decodes.
        if (sub->queue_group && sub->queue_group->size() > kMaxQueueGroupBytes)
            co_return std::unexpected(AdapterError::connection(
                fmt::format("queue group name too long ({} > {})", sub->queue_group->size(), kMaxQueueGroupBytes)));
        if (sub->token_chain.size() > kMaxTokenFieldBytes)
            co_return std::unexpected(AdapterError::connection(
                fmt::format("token chain too long ({} > {})", sub->token_chain.size(), kMaxTokenFieldBytes)));
    }

    // Eight bytes of the system random source, little-endian; the source does not fail (a failing
    // kernel source ends the process).
    const uint64_t nonce = random_u64();
    MembershipMsg msg = std::visit(
        [&](auto& r) -> MembershipMsg {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, SubscribeRequest>)
                return Subscribe{r.channel, nonce, std::move(r.token_chain), std::move(r.queue_group)};
            else
                return Unsubscribe{r.channel, nonce};
        },
        request);
    std::vector<uint8_t> bytes = encode_membership(msg);

    auto [tx, rx] = rt::oneshot::channel<Ack>();
    ctx.acks->insert(nonce, PendingMembership{publisher, std::make_shared<rt::oneshot::Sender<Ack>>(std::move(tx))});
    // The pending entry goes on every way out, a cancelled request's included (an Ack takes it first).
    struct Withdraw {
        MembershipAcks& acks;
        uint64_t nonce;
        ~Withdraw() { acks.remove(nonce); }
    } withdraw{*ctx.acks, nonce};
    // The probe watches the publisher while the request waits on it. A failure between the check above
    // and the entry's insertion found no entry to end: read the board again.
    peers::PeerLives::Interest interest;
    if (board) {
        interest = peers::PeerLives::interest(board, publisher);
        if (auto failed = board->error_of(publisher)) co_return std::unexpected(std::move(*failed));
    }

    // Named, not temporaries (see the g++ 12 note in runtime/runtime.hpp).
    Bytes payload{std::vector<uint8_t>(bytes)};
    auto send_task = node::send_subprotocol(ctx.send, publisher, kMembershipSubprotocol, std::move(payload));
    auto sent = co_await std::move(send_task);
    if (!sent) {
        ctx.acks->remove(nonce);
        co_return std::unexpected(std::move(sent.error()));
    }

    // The deadline is taken after the send, so the time-out counts from its end.
    const uint64_t timeout_at = rt::NodeClock::deadline_after(ctx.send.clock->monotonic_ns(), ctx.ack_timeout);
    const bool callers = ctx.deadline_ns && *ctx.deadline_ns < timeout_at;
    const uint64_t deadline = callers ? *ctx.deadline_ns : timeout_at;
    // The request goes out again, the same bytes under the same nonce, while no Ack came: one lost
    // datagram (a busy relay, a session the far end still holds aside) then costs a resend interval, not
    // the request. The publisher answers a repeated nonce as it answered the first.
    std::chrono::nanoseconds interval = kMembershipFirstResend;
    std::optional<Result<Ack, rt::oneshot::RecvError>> reply;
    for (;;) {
        const uint64_t resend_at = rt::NodeClock::deadline_after(ctx.send.clock->monotonic_ns(), interval);
        const uint64_t stop = std::min(resend_at, deadline);
        auto wait = connect::until_deadline(ctx.send.clock, stop, rx.recv());
        if (ctx.shutdown) {
            // A shutdown while waiting ends the request: nobody reads the Ack any more.
            auto raced = co_await ctx.shutdown->race(std::move(wait));
            if (!raced) co_return Out(std::unexpected(AdapterError::connection(connect::kNodeShutDownText)));
            reply = std::move(*raced);
        } else {
            reply = co_await std::move(wait);
        }
        if (reply || stop >= deadline) break;
        // A resend that fails (or outlasts the wait) is not the request's failure: the wait goes on to its
        // end, and a failed publisher ends it through the board.
        Bytes again{std::vector<uint8_t>(bytes)};
        auto resend = node::send_subprotocol(ctx.send, publisher, kMembershipSubprotocol, std::move(again));
        auto bounded = connect::until_deadline(ctx.send.clock, deadline, std::move(resend));
        (void)co_await std::move(bounded);
        interval *= 2;
    }
    if (!reply && callers)
        co_return std::unexpected(
            AdapterError::connection(fmt::format("membership ack: deadline passed for channel {}", channel.str())));
    if (!reply) {
        ctx.acks->remove(nonce);
        co_return std::unexpected(AdapterError::connection(fmt::format(
            "membership ack timeout ({}) for channel {}", format_duration(ctx.ack_timeout), channel.str())));
    }
    if (!reply->has_value()) {
        ctx.acks->remove(nonce);
        if (board)
            if (auto failed = board->error_of(publisher)) co_return std::unexpected(std::move(*failed));
        co_return std::unexpected(AdapterError::connection("membership ack channel closed"));
    }
    const Ack& ack = reply->value();
    if (ack.accepted) co_return MembershipReply{true, std::nullopt};
    co_return MembershipReply{false, ack.reason};
}

rt::Task<Result<void, AdapterError>> request_membership_async(MembershipClientContext ctx, uint64_t publisher,
                                                              MembershipRequest request) {
    auto task = request_membership(std::move(ctx), publisher, std::move(request));
    auto r = co_await std::move(task);
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (r->accepted) co_return Result<void, AdapterError>{};
    co_return std::unexpected(membership_rejected(r->reason));
}

namespace {
std::vector<uint8_t> one_link_chain(const PermissionToken& token) {
    const auto link = token.to_bytes();
    std::vector<uint8_t> out;
    out.reserve(1 + link.size());
    out.push_back(1);
    out.insert(out.end(), link.begin(), link.end());
    return out;
}
}  // namespace

rt::Task<Result<void, AdapterError>> subscribe_channel_with_token(MembershipClientContext ctx, uint64_t publisher,
                                                                  ChannelName channel, const PermissionToken& token) {
    SubscribeRequest request{std::move(channel), one_link_chain(token), std::nullopt};
    auto task = request_membership_async(std::move(ctx), publisher, std::move(request));
    auto r = co_await std::move(task);
    co_return r;
}

rt::Task<void> replay_channel_rebinds(MembershipClientContext ctx, uint64_t daemon_id,
                                      std::vector<ChannelBinding> bindings) {
    for (auto& b : bindings) {
        std::vector<uint8_t> chain;
        if (b.token && b.token->size() == PermissionToken::kSize) {
            // Fields copied as they stand; the publisher checks the signature.
            auto token = PermissionToken::from_bytes(*b.token);
            if (token) chain = one_link_chain(*token);
        }
        SubscribeRequest request{b.channel, std::move(chain), std::nullopt};
        auto task = request_membership_async(ctx, b.publisher, std::move(request));
        auto r = co_await std::move(task);
        if (!r) {
            const std::string line =
                fmt::format("channel re-bind replay failed: daemon={:#x} channel={} publisher={:#x} error={}\n",
                            daemon_id, b.channel.str(), b.publisher, r.error().to_string());
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
    }
    bindings.clear();
}

}  // namespace qel::zere::channel
