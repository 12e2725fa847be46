#include "zere/rpc/client/open_session.hpp"

#include <fmt/format.h>

#include "runtime/channel.hpp"
#include "zere/announce/completion.hpp"
#include "zere/connect/deadline.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/traversal/connect_direct.hpp"

namespace qel::zere::rpc {

namespace {

rt::Task<void> dial(std::shared_ptr<traversal::TraversalComponent> traversal, uint64_t target,
                    std::array<uint8_t, 32> key, rt::oneshot::Sender<Result<uint64_t, traversal::TraversalError>> tx) {
    // Named, not a temporary of the co_await expression (see the g++ 12 note in runtime/runtime.hpp).
    auto connecting = traversal::connect_direct_auto(std::move(traversal), target, key);
    auto made = co_await std::move(connecting);
    (void)tx.send(std::move(made));
}

}  // namespace

rt::Task<Result<void, std::string>> open_session(std::shared_ptr<const SessionOpener> opener, uint64_t target,
                                                 std::optional<uint64_t> deadline_ns) {
    if (!opener || !opener->traversal) co_return std::unexpected(std::string("this node opens no sessions for calls"));
    if (!opener->signed_keys)
        co_return std::unexpected(
            std::string("this node takes unsigned announcements, so none may name the target's key"));
    const auto key = announce::announced_static_key(*opener->signed_keys, target);
    if (!key) co_return std::unexpected(std::string("no signed announcement of it names its static key"));
    // The dial runs to its own end (each handshake has its time-out): a call whose deadline passes
    // first stops waiting, and a session the dial makes still serves the next call.
    // No structured binding: it would not live across the waits below (the g++ 12 note).
    auto ends = rt::oneshot::channel<Result<uint64_t, traversal::TraversalError>>();
    auto rx = std::move(ends.second);
    rt::spawn(opener->runtime, dial(opener->traversal, target, *key, std::move(ends.first))).detach();
    std::optional<Result<Result<uint64_t, traversal::TraversalError>, rt::oneshot::RecvError>> made;
    if (deadline_ns) {
        auto receiving = rx.recv();
        auto within = connect::until_deadline(opener->clock, *deadline_ns, std::move(receiving));
        made = co_await std::move(within);
        if (!made) co_return std::unexpected(std::string("the call's deadline passed while it was being opened"));
    } else {
        auto receiving = rx.recv();
        made = co_await std::move(receiving);
    }
    if (!*made) co_return std::unexpected(std::string("the node shut down while it was being opened"));
    if (!**made)
        co_return std::unexpected(
            fmt::format("opening one through this node's routes failed: {}", (**made).error().to_string()));
    co_return Result<void, std::string>{};
}

std::string no_session_text(uint64_t target, std::string_view cause) {
    return fmt::format(
        "no session with {:#x}, so the call's reply channel cannot be subscribed ({}); open one with "
        "connect_direct_auto({:#x}, its public key) or connect to its address, then call again",
        target, cause, target);
}

}  // namespace qel::zere::rpc
