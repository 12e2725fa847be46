#pragma once
// The four closed vocabularies in which compute reports failures: MigrationError (every migration
// operation on a node), MigrationFailureReason (what a MigrationFailed message carries between nodes),
// MigrationPhase (the step a migration is in) and DaemonError (the daemon registry and hosts).
//
// Each renders a fixed text (`to_string`) and a debug form (`debug`): the variant name, a single
// unnamed value in parentheses (texts quoted with quotes and backslashes escaped), named values as
// "Name { field: value, field: value }"; numbers in decimal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::compute {

enum class MigrationPhase : uint8_t { Snapshot = 0, Transfer = 1, Restore = 2, Replay = 3, Cutover = 4, Complete = 5 };

// The phase's name: its text and its debug form alike.
std::string_view phase_name(MigrationPhase phase) noexcept;
// The phase of a byte 0-5, nothing for any other byte.
std::optional<MigrationPhase> phase_from_u8(uint8_t byte) noexcept;

struct MigrationError {
    enum class Kind : uint8_t {
        DaemonNotFound,
        TargetUnavailable,
        NoTargetAvailable,
        StateFailed,
        AlreadyMigrating,
        WrongPhase,
        SnapshotTooLarge,
        BufferFull,
        WrongPeer,
    };

    Kind kind = Kind::NoTargetAvailable;
    uint64_t origin = 0;  // DaemonNotFound, AlreadyMigrating, WrongPeer (daemon_origin)
    uint64_t node = 0;    // TargetUnavailable
    uint64_t first = 0;   // SnapshotTooLarge: size; BufferFull: events; WrongPeer: from
    uint64_t second = 0;  // SnapshotTooLarge: max; BufferFull: bytes; WrongPeer: expected
    MigrationPhase expected_phase = MigrationPhase::Snapshot;  // WrongPhase
    MigrationPhase got_phase = MigrationPhase::Snapshot;       // WrongPhase
    std::string text;                                          // StateFailed

    static MigrationError daemon_not_found(uint64_t origin) { return {Kind::DaemonNotFound, origin}; }
    static MigrationError target_unavailable(uint64_t node) { return {Kind::TargetUnavailable, 0, node}; }
    static MigrationError no_target_available() { return {Kind::NoTargetAvailable}; }
    static MigrationError state_failed(std::string text) {
        MigrationError e{Kind::StateFailed};
        e.text = std::move(text);
        return e;
    }
    static MigrationError already_migrating(uint64_t origin) { return {Kind::AlreadyMigrating, origin}; }
    static MigrationError wrong_phase(MigrationPhase expected, MigrationPhase got) {
        MigrationError e{Kind::WrongPhase};
        e.expected_phase = expected;
        e.got_phase = got;
        return e;
    }
    static MigrationError snapshot_too_large(uint64_t size, uint64_t max) {
        return {Kind::SnapshotTooLarge, 0, 0, size, max};
    }
    static MigrationError buffer_full(uint64_t events, uint64_t bytes) {
        return {Kind::BufferFull, 0, 0, events, bytes};
    }
    static MigrationError wrong_peer(uint64_t daemon_origin, uint64_t from, uint64_t expected) {
        return {Kind::WrongPeer, daemon_origin, 0, from, expected};
    }

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const MigrationError&, const MigrationError&) = default;
};

struct MigrationFailureReason {
    // The variant order is the wire code (0-6).
    enum class Kind : uint8_t {
        NotReady = 0,
        FactoryNotFound = 1,
        ComputeNotSupported = 2,
        StateFailed = 3,
        AlreadyMigrating = 4,
        IdentityTransportFailed = 5,
        NotReadyTimeout = 6,
    };

    Kind kind = Kind::NotReady;
    std::string text;      // StateFailed, IdentityTransportFailed
    uint8_t attempts = 0;  // NotReadyTimeout

    static MigrationFailureReason not_ready() { return {Kind::NotReady}; }
    static MigrationFailureReason factory_not_found() { return {Kind::FactoryNotFound}; }
    static MigrationFailureReason compute_not_supported() { return {Kind::ComputeNotSupported}; }
    static MigrationFailureReason state_failed(std::string t) { return {Kind::StateFailed, std::move(t)}; }
    static MigrationFailureReason already_migrating() { return {Kind::AlreadyMigrating}; }
    static MigrationFailureReason identity_transport_failed(std::string t) {
        return {Kind::IdentityTransportFailed, std::move(t)};
    }
    static MigrationFailureReason not_ready_timeout(uint8_t attempts) { return {Kind::NotReadyTimeout, {}, attempts}; }

    uint8_t code() const noexcept { return static_cast<uint8_t>(kind); }
    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const MigrationFailureReason&, const MigrationFailureReason&) = default;
};

struct DaemonError {
    enum class Kind : uint8_t { ProcessFailed, SnapshotFailed, RestoreFailed, NotFound, Stale };

    Kind kind = Kind::ProcessFailed;
    std::string text;     // ProcessFailed, SnapshotFailed, RestoreFailed
    uint64_t origin = 0;  // NotFound, Stale

    static DaemonError process_failed(std::string t) { return {Kind::ProcessFailed, std::move(t)}; }
    static DaemonError snapshot_failed(std::string t) { return {Kind::SnapshotFailed, std::move(t)}; }
    static DaemonError restore_failed(std::string t) { return {Kind::RestoreFailed, std::move(t)}; }
    static DaemonError not_found(uint64_t origin) { return {Kind::NotFound, {}, origin}; }
    static DaemonError stale(uint64_t origin) { return {Kind::Stale, {}, origin}; }

    std::string to_string() const;
    std::string debug() const;
    friend bool operator==(const DaemonError&, const DaemonError&) = default;
};

// A text in the debug form: double quotes around it, quotes and backslashes escaped.
std::string debug_quoted(std::string_view text);

}  // namespace qel::compute
