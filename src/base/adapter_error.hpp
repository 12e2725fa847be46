#pragma once
// The error of every bus adapter operation, of bus construction, flush and shutdown, and of the mesh
// node's sends to a peer (the mesh creates the connection and fatal kinds).

#include <cstdint>
#include <optional>
#include <string>

#include "base/peer_failure.hpp"

namespace qel {

// Why a publisher refused a membership request, as its acknowledgement said (None: it gave no reason).
enum class MembershipRefusal : uint8_t { None, Unauthorized, UnknownChannel, RateLimited, TooManyChannels };

struct AdapterError {
    // Two connection failures are told apart: PeerFailed, this node holds the peer for failed (the
    // wait ended at the peer's death, and a new one fails at once until the peer is heard again), and
    // NoSession, this node has no session with the peer. Each reads as a Connection error
    // (`is_connection`, the same text); a PeerFailed error carries the failure as data.
    enum class Kind { Transient, Fatal, Backpressure, Connection, ShutDown, Serialization, PeerFailed, NoSession };
    Kind kind = Kind::Fatal;
    std::string message;  // the payload text (none for Backpressure and ShutDown)
    // PeerFailed only: the failed peer, the cause of its failure and its text (`message`).
    std::optional<PeerFailure> peer_failure;
    // A Connection error that is a publisher's refusal of a membership request: the reason as the
    // acknowledgement carried it, so callers tell the refusals apart without reading `message`.
    std::optional<MembershipRefusal> membership_refusal;

    static AdapterError transient(std::string m) { return {Kind::Transient, std::move(m)}; }
    static AdapterError fatal(std::string m) { return {Kind::Fatal, std::move(m)}; }
    static AdapterError backpressure() { return {Kind::Backpressure, {}}; }
    static AdapterError connection(std::string m) { return {Kind::Connection, std::move(m)}; }
    // `text` is the whole refusal text ("membership request rejected: Some(Unauthorized)").
    static AdapterError membership_refused(MembershipRefusal reason, std::string text) {
        return {Kind::Connection, std::move(text), std::nullopt, reason};
    }
    static AdapterError shut_down() { return {Kind::ShutDown, {}}; }
    static AdapterError no_session(std::string m) { return {Kind::NoSession, std::move(m)}; }
    // `text` is the whole failure text ("peer 0x... failed: <cause>").
    static AdapterError peer_failed(uint64_t peer, std::string cause, std::string text) {
        std::string message = text;
        return {Kind::PeerFailed, std::move(message), PeerFailure{peer, std::move(cause), std::move(text)}};
    }
    // A JSON reader or writer error, by its text.
    static AdapterError serialization(std::string m) { return {Kind::Serialization, std::move(m)}; }

    bool is_connection() const noexcept {
        return kind == Kind::Connection || kind == Kind::PeerFailed || kind == Kind::NoSession;
    }
    bool is_peer_failed() const noexcept { return kind == Kind::PeerFailed; }

    std::string to_string() const;
    friend bool operator==(const AdapterError&, const AdapterError&) = default;
};

}  // namespace qel
