// The ZereOS journal's entry bodies as a restarting runtime reads them from its RedEX file: table
// changes, audit records (with their commands) and maintenance moves. Mode byte: the entry kind
// (1-3, taken modulo 3). Whatever decodes must encode to bytes that decode to the same encoding.

#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "zereos/store.hpp"

namespace fz_zereos_journal {

using namespace qel::zereos;

std::vector<uint8_t> seed(uint8_t kind, const JournalEntry& e) {
    std::vector<uint8_t> out{static_cast<uint8_t>(kind - 1)};
    auto body = encode_journal_body(e);
    out.insert(out.end(), body->begin(), body->end());
    return out;
}

}  // namespace fz_zereos_journal

QEL_FUZZ_TARGET(zereos_journal) {
    using namespace fz_zereos_journal;
    qel::fuzz::FuzzInput in(data, size);
    const uint8_t kind = static_cast<uint8_t>(in.u8() % 3 + 1);
    auto entry = decode_journal_body(kind, in.rest());
    if (!entry) return 0;
    auto bytes = encode_journal_body(*entry);
    qel::fuzz::require(bytes.has_value());
    auto again = decode_journal_body(kind, *bytes);
    qel::fuzz::require(again.has_value());
    qel::fuzz::require(encode_journal_body(*again) == bytes);
    return 0;
}

QEL_FUZZ_SEEDS(zereos_journal) {
    using namespace fz_zereos_journal;
    JournalEntry count;
    count.stamp_ms = 1'767'225'600'000;
    count.table = ev::DesiredReplicaCount{4, 3};
    JournalEntry daemon = count;
    daemon.table = ev::DaemonTableEntry{DaemonKey{"worker", 0x1234}, 0, 77};
    JournalEntry flag = count;
    flag.table = ev::ChainFlag{9, 1};
    JournalEntry audit;
    audit.kind = JournalEntry::Kind::Audit;
    audit.audit = AdminAuditRecord{admin::DropReplicas{7, {1, 2}},
                                   {44},
                                   AuditOutcome{AuditOutcome::Kind::Rejected, "freeze_in_effect", "gated"},
                                   3,
                                   1'767'225'600'000,
                                   false};
    audit.provenance = CommandProvenance{
        1'767'225'599'000, std::array<uint8_t, 32>{1, 2, 3}, {OperatorSignature{44, std::vector<uint8_t>(64, 9)}}};
    JournalEntry ice = audit;
    ice.audit.event = admin::ForceRestartDaemon{9, "abc"};
    ice.audit.outcome = AuditOutcome{};
    JournalEntry maint;
    maint.kind = JournalEntry::Kind::Maintenance;
    maint.stamp_ms = 1'767'225'600'000;
    maint.table = ev::MaintenanceReport{5, LocalMaintenance{MaintenanceKind::DrainFailed, 1'767'225'590'000,
                                                            1'767'225'595'000, "drain deadline elapsed after 5000ms"}};
    return {seed(1, count), seed(1, daemon), seed(1, flag), seed(2, audit), seed(2, ice), seed(3, maint)};
}
