// A ZereOS journal entry as an outside checker reads it from a stored file: kind, body, link and the
// node's signature, checked against the link before it. Mode byte: bit 0 set feeds the rest as one raw
// entry; clear builds a correctly linked and signed entry around the rest (kind = first byte), so that
// the body decoding behind the link and signature checks is reached too.

#include <array>
#include <vector>

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"
#include "zereos/audit_chain.hpp"

namespace fz_zereos_audit_chain {

using namespace qel::zereos;

const qel::zere::EntityKeypair& node_key() {
    static const auto k = [] {
        std::array<uint8_t, 32> seed{};
        seed.fill(0x44);
        return qel::zere::EntityKeypair::from_seed(seed);
    }();
    return k;
}

std::vector<uint8_t> signed_entry(const std::array<uint8_t, 32>& prev, uint8_t kind, std::span<const uint8_t> body) {
    const auto link = journal_link(prev, kind, body);
    const auto sig = node_key().sign(link);
    std::vector<uint8_t> out;
    out.reserve(1 + body.size() + link.size() + sig.size());
    out.push_back(kind);
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), link.begin(), link.end());
    out.insert(out.end(), sig.begin(), sig.end());
    return out;
}

}  // namespace fz_zereos_audit_chain

QEL_FUZZ_TARGET(zereos_audit_chain) {
    using namespace fz_zereos_audit_chain;
    qel::fuzz::FuzzInput in(data, size);
    const uint8_t mode = in.u8();
    const std::array<uint8_t, 32> prev{};
    const auto rest = in.rest();
    if (mode & 1) {
        auto r = check_journal_entry(prev, rest, node_key().entity_id());
        if (r) qel::fuzz::require(*r == journal_link(prev, rest[0], rest.subspan(1, rest.size() - 97)));
        return 0;
    }
    if (rest.empty()) return 0;
    const auto entry = signed_entry(prev, rest[0], rest.subspan(1));
    auto r = check_journal_entry(prev, entry, node_key().entity_id());
    // A well-linked, well-signed entry fails only when its body does not decode.
    if (!r)
        qel::fuzz::require(r.error() == ChainFault::Cause::Undecodable &&
                           !decode_journal_body(rest[0], rest.subspan(1)));
    return 0;
}

QEL_FUZZ_SEEDS(zereos_audit_chain) {
    using namespace fz_zereos_audit_chain;
    JournalEntry count;
    count.stamp_ms = 1'767'225'600'000;
    count.table = ev::DesiredReplicaCount{4, 3};
    JournalEntry audit;
    audit.kind = JournalEntry::Kind::Audit;
    audit.audit = AdminAuditRecord{admin::Cordon{300}, {44}, AuditOutcome{}, 1, 1'767'225'600'000, false};
    audit.provenance =
        CommandProvenance{1'767'225'600'000, std::nullopt, {OperatorSignature{44, std::vector<uint8_t>(64, 7)}}};
    qel::fuzz::Seeds out;
    const std::array<uint8_t, 32> prev{};
    for (const auto& [kind, e] : {std::pair<uint8_t, JournalEntry>{1, count}, {2, audit}}) {
        const auto body = *encode_journal_body(e);
        std::vector<uint8_t> built;
        built.reserve(2 + body.size());
        built.push_back(0);
        built.push_back(kind);
        built.insert(built.end(), body.begin(), body.end());
        out.push_back(built);
        const auto entry = signed_entry(prev, kind, body);
        std::vector<uint8_t> raw;
        raw.reserve(1 + entry.size());
        raw.push_back(1);
        raw.insert(raw.end(), entry.begin(), entry.end());
        out.push_back(raw);
    }
    return out;
}
