#include "compute/errors.hpp"

#include <fmt/format.h>

namespace qel::compute {

std::string_view phase_name(MigrationPhase phase) noexcept {
    switch (phase) {
        case MigrationPhase::Snapshot: return "Snapshot";
        case MigrationPhase::Transfer: return "Transfer";
        case MigrationPhase::Restore: return "Restore";
        case MigrationPhase::Replay: return "Replay";
        case MigrationPhase::Cutover: return "Cutover";
        case MigrationPhase::Complete: return "Complete";
    }
    return "Snapshot";
}

std::optional<MigrationPhase> phase_from_u8(uint8_t byte) noexcept {
    if (byte > 5) return std::nullopt;
    return static_cast<MigrationPhase>(byte);
}

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string MigrationError::to_string() const {
    switch (kind) {
        case Kind::DaemonNotFound: return fmt::format("daemon {:#x} not found", origin);
        case Kind::TargetUnavailable: return fmt::format("target node {:#x} unavailable", node);
        case Kind::NoTargetAvailable: return "no candidate node satisfies the daemon's capability requirements";
        case Kind::StateFailed: return fmt::format("state operation failed: {}", text);
        case Kind::AlreadyMigrating: return fmt::format("daemon {:#x} already migrating", origin);
        case Kind::WrongPhase:
            return fmt::format("wrong migration phase: expected {}, got {}", phase_name(expected_phase),
                               phase_name(got_phase));
        case Kind::SnapshotTooLarge:
            return fmt::format("snapshot too large: {} bytes exceeds max {} bytes", first, second);
        case Kind::BufferFull: return fmt::format("migration buffer full: {} events / {} bytes", first, second);
        case Kind::WrongPeer:
            return fmt::format("migration {:#x}: peer {:#x} not the recorded principal {:#x}", origin, first, second);
    }
    return {};
}

std::string MigrationError::debug() const {
    switch (kind) {
        case Kind::DaemonNotFound: return fmt::format("DaemonNotFound({})", origin);
        case Kind::TargetUnavailable: return fmt::format("TargetUnavailable({})", node);
        case Kind::NoTargetAvailable: return "NoTargetAvailable";
        case Kind::StateFailed: return fmt::format("StateFailed({})", debug_quoted(text));
        case Kind::AlreadyMigrating: return fmt::format("AlreadyMigrating({})", origin);
        case Kind::WrongPhase:
            return fmt::format("WrongPhase {{ expected: {}, got: {} }}", phase_name(expected_phase),
                               phase_name(got_phase));
        case Kind::SnapshotTooLarge: return fmt::format("SnapshotTooLarge {{ size: {}, max: {} }}", first, second);
        case Kind::BufferFull: return fmt::format("BufferFull {{ events: {}, bytes: {} }}", first, second);
        case Kind::WrongPeer:
            return fmt::format("WrongPeer {{ daemon_origin: {}, from: {}, expected: {} }}", origin, first, second);
    }
    return {};
}

std::string MigrationFailureReason::to_string() const {
    switch (kind) {
        case Kind::NotReady: return "target runtime not ready yet";
        case Kind::FactoryNotFound: return "no factory registered on target for this daemon";
        case Kind::ComputeNotSupported: return "target does not run a compute runtime";
        case Kind::StateFailed: return fmt::format("state failed: {}", text);
        case Kind::AlreadyMigrating: return "daemon is already migrating";
        case Kind::IdentityTransportFailed: return fmt::format("identity envelope transport failed: {}", text);
        case Kind::NotReadyTimeout: return fmt::format("source gave up after {} NotReady retries", attempts);
    }
    return {};
}

std::string MigrationFailureReason::debug() const {
    switch (kind) {
        case Kind::NotReady: return "NotReady";
        case Kind::FactoryNotFound: return "FactoryNotFound";
        case Kind::ComputeNotSupported: return "ComputeNotSupported";
        case Kind::StateFailed: return fmt::format("StateFailed({})", debug_quoted(text));
        case Kind::AlreadyMigrating: return "AlreadyMigrating";
        case Kind::IdentityTransportFailed: return fmt::format("IdentityTransportFailed({})", debug_quoted(text));
        case Kind::NotReadyTimeout: return fmt::format("NotReadyTimeout {{ attempts: {} }}", attempts);
    }
    return {};
}

std::string DaemonError::to_string() const {
    switch (kind) {
        case Kind::ProcessFailed: return fmt::format("daemon process failed: {}", text);
        case Kind::SnapshotFailed: return fmt::format("snapshot failed: {}", text);
        case Kind::RestoreFailed: return fmt::format("restore failed: {}", text);
        case Kind::NotFound: return fmt::format("daemon not found: {:#x}", origin);
        case Kind::Stale:
            return fmt::format("daemon {:#x} was swapped or unregistered concurrently; mutation did not land", origin);
    }
    return {};
}

std::string DaemonError::debug() const {
    switch (kind) {
        case Kind::ProcessFailed: return fmt::format("ProcessFailed({})", debug_quoted(text));
        case Kind::SnapshotFailed: return fmt::format("SnapshotFailed({})", debug_quoted(text));
        case Kind::RestoreFailed: return fmt::format("RestoreFailed({})", debug_quoted(text));
        case Kind::NotFound: return fmt::format("NotFound({})", origin);
        case Kind::Stale: return fmt::format("Stale({})", origin);
    }
    return {};
}

}  // namespace qel::compute
