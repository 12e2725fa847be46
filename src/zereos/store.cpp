#include "zereos/store.hpp"

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "base/le_bytes.hpp"
#include "base/record_codec.hpp"
#include "crypto/blake3.hpp"
#include "zereos/checkpoint.hpp"
#include "zereos/runtime.hpp"

namespace qel::zereos {

namespace {

constexpr size_t kLinkLen = 32;
constexpr size_t kSigLen = 64;

ZereOsError corrupt(uint64_t seq, const std::string& why) {
    return ZereOsError{"store_corrupt", fmt::format("store_corrupt: journal entry {} {}", seq, why)};
}

std::array<uint8_t, 32> link_of(const std::array<uint8_t, 32>& prev, uint8_t kind, std::span<const uint8_t> body) {
    crypto::Blake3Hasher h;
    h.update(prev);
    h.update(std::span<const uint8_t>(&kind, 1));
    h.update(body);
    return h.finalize();
}

// Monotonic <-> wall-clock milliseconds, as the clock stands now.
uint64_t to_wall_ms_impl(const rt::NodeClock& clock, Instant mono) {
    const uint64_t now_mono = clock.monotonic_ns(), now_wall = clock.wall_ns();
    const uint64_t back = since(now_mono, mono), ahead = since(mono, now_mono);
    return (ahead ? add_saturating(now_wall, ahead) : (now_wall > back ? now_wall - back : 0)) / kNsPerMs;
}
Instant to_mono_impl(const rt::NodeClock& clock, uint64_t wall_ms) {
    const uint64_t now_mono = clock.monotonic_ns(), now_wall_ms = clock.wall_ns() / kNsPerMs;
    if (wall_ms >= now_wall_ms) return add_saturating(now_mono, (wall_ms - now_wall_ms) * kNsPerMs);
    const uint64_t back =
        (now_wall_ms - wall_ms) > UINT64_MAX / kNsPerMs ? UINT64_MAX : (now_wall_ms - wall_ms) * kNsPerMs;
    return now_mono > back ? now_mono - back : 0;
}

// NOLINTBEGIN(bugprone-macro-parentheses): `var` names the declared variable, it cannot be parenthesised.
#define QEL_GET(var, expr) \
    auto var = (expr);     \
    if (!var) return std::nullopt
// NOLINTEND(bugprone-macro-parentheses)

std::optional<ZereOsEvent> decode_table(RecordReader& r) {
    QEL_GET(tag, r.get_u8());
    switch (*tag) {
        case 10: {
            QEL_GET(chain, r.get_u64());
            QEL_GET(count, r.get_u32());
            return ZereOsEvent(ev::DesiredReplicaCount{*chain, *count});
        }
        case 11: {
            QEL_GET(id, r.get_u64());
            QEL_GET(name, r.get_string());
            QEL_GET(intent, r.get_u8());
            QEL_GET(placement, r.get_option([](RecordReader& x) { return x.get_u64(); }));
            return ZereOsEvent(ev::DaemonTableEntry{DaemonKey{std::move(*name), *id}, *intent, *placement});
        }
        case 12: {
            QEL_GET(chain, r.get_u64());
            QEL_GET(flag, r.get_u8());
            return ZereOsEvent(ev::ChainFlag{*chain, *flag});
        }
        default: return std::nullopt;
    }
}

std::optional<ZereOsEvent> decode_maintenance(RecordReader& r) {
    QEL_GET(node, r.get_u64());
    QEL_GET(variant, r.get_u8());
    if (*variant > 5) return std::nullopt;
    QEL_GET(since_ms, r.get_u64());
    QEL_GET(deadline_ms, r.get_option([](RecordReader& x) { return x.get_u64(); }));
    QEL_GET(reason, r.get_string());
    // Times stay wall-clock milliseconds here; the replay turns them into instants.
    LocalMaintenance m{static_cast<MaintenanceKind>(*variant), *since_ms, *deadline_ms, std::move(*reason)};
    return ZereOsEvent(ev::MaintenanceReport{*node, std::move(m)});
}

std::optional<AdminAuditRecord> decode_audit(RecordReader& r, CommandProvenance& prov) {
    AdminAuditRecord a;
    QEL_GET(seq, r.get_u64());
    QEL_GET(at, r.get_u64());
    auto event = decode_admin_event(r);
    if (!event) return std::nullopt;
    QEL_GET(ids, r.get_list([](RecordReader& x) { return x.get_u64(); }));
    QEL_GET(outcome, r.get_u8());
    a.seq = *seq;
    a.committed_at_ms = *at;
    a.event = std::move(*event);
    a.operator_ids = std::move(*ids);
    if (*outcome > 2) return std::nullopt;
    a.outcome.kind = static_cast<AuditOutcome::Kind>(*outcome);
    if (a.outcome.kind == AuditOutcome::Kind::Rejected) {
        QEL_GET(k, r.get_string());
        QEL_GET(m, r.get_string());
        a.outcome.reject_kind = std::move(*k);
        a.outcome.reject_message = std::move(*m);
    }
    // The provenance is kept for whoever audits the journal; the ring does not show it.
    QEL_GET(issued, r.get_option([](RecordReader& x) { return x.get_u64(); }));
    QEL_GET(hash, r.get_option([](RecordReader& x) { return x.get_fixed_array<32>(); }));
    QEL_GET(sigs, r.get_list([](RecordReader& x) -> Result<OperatorSignature, RecordError> {
        auto id = x.get_u64();
        if (!id) return std::unexpected(id.error());
        auto sig = x.get_bytes();
        if (!sig) return std::unexpected(sig.error());
        return OperatorSignature{*id, std::move(*sig)};
    }));
    prov = CommandProvenance{*issued, *hash, std::move(*sigs)};
    return a;
}

#undef QEL_GET

}  // namespace

uint64_t instant_to_wall_ms(const rt::NodeClock& clock, Instant mono) { return to_wall_ms_impl(clock, mono); }
Instant wall_ms_to_instant(const rt::NodeClock& clock, uint64_t wall_ms) { return to_mono_impl(clock, wall_ms); }

namespace {
uint64_t to_wall_ms(const rt::NodeClock& clock, Instant mono) { return to_wall_ms_impl(clock, mono); }
Instant to_mono(const rt::NodeClock& clock, uint64_t wall_ms) { return to_mono_impl(clock, wall_ms); }
}  // namespace

namespace {

constexpr uint64_t kSlice = 4096;  // a long journal is read in slices, never held in memory whole

// Adds entries first..end-1 to `digest`, and compares it with the checkpoint's covered digest once it
// holds the entries the checkpoint covers. Stops early when `stop` is set (the walk refused already),
// but only past the covered entries: when both refuse, the refusal is the digest's whichever thread
// got there first.
std::optional<ZereOsError> hash_entries(redex::RedexFile& file, uint64_t first, uint64_t end,
                                        const JournalCheckpoint* from, CoveredDigest& digest,
                                        const std::atomic<bool>& stop) {
    const uint64_t covered = from && from->covered_digest ? from->count : 0;
    uint64_t expect = first;
    for (uint64_t from_seq = first; from_seq < end && !(from_seq >= covered && stop);
         from_seq = std::min(end, from_seq + kSlice)) {
        const auto events = file.read_range(from_seq, std::min(end, from_seq + kSlice));
        for (const auto& e : events) {
            if (e.seq() != expect) return corrupt(expect, "fails its checksum");
            ++expect;
            digest.add(e.seq(), e.payload);
            if (e.seq() + 1 == covered && digest.value() != *from->covered_digest)
                return corrupt(e.seq(), fmt::format("ends entries {}..{} whose bytes differ from what the checkpoint "
                                                    "signed (an entry it covers was rewritten)",
                                                    first, e.seq()));
        }
    }
    return std::nullopt;
}

}  // namespace

std::string Journal::file_name(uint64_t this_node) { return fmt::format("zereos/{:016x}", this_node); }

Result<std::pair<std::shared_ptr<Journal>, std::vector<JournalEntry>>, ZereOsError> Journal::open(
    const StoreConfig& config, uint64_t this_node, rt::RuntimeHandle runtime, std::shared_ptr<rt::NodeClock> clock,
    const JournalCheckpoint* from) {
    redex::RedexFileConfig fc;
    fc.persistent = true;
    fc.fsync = redex::FsyncPolicy::every_n(1);
    fc.heap_capacity_hint = 1 << 20;
    auto file =
        redex::RedexFile::open_persistent(config.dir, file_name(this_node), fc, redex::FileContext{runtime, clock});
    if (!file) return std::unexpected(ZereOsError{"store_failed", "ZereOS store: " + file.error().to_string()});
    auto j = std::shared_ptr<Journal>(new Journal(config.key));
    j->file_ = std::move(*file);
    j->clock_ = std::move(clock);
    j->dir_ = config.dir;
    j->node_ = this_node;

    std::vector<JournalEntry> out;
    const uint64_t first = j->file_->first_retained_seq(), end = j->file_->next_seq();
    const uint64_t covered = from ? from->count : 0;
    if (covered > end)
        return std::unexpected(corrupt(end, fmt::format("is missing: the checkpoint covers {} entries", covered)));
    uint64_t walk_from = first;
    std::array<uint8_t, 32> prev{};
    // The checkpoint's signed state stands for the entries it covers, so they are not walked: an entry
    // the open found damaged among them still refuses the start (the open checked every checksum
    // already; a damaged first entry leaves the file starting after it), their bytes must hash to the
    // digest it signs, and the chain is taken up at the last covered entry, whose link is recomputed
    // from the one before it and must be the signed head. A journal that does not start at its first
    // entry is walked from where it starts, as without a checkpoint (its first link cannot hold).
    if (covered > 1)
        if (const auto bad = j->file_->unreadable_seqs(0, covered - 1); !bad.empty())
            return std::unexpected(corrupt(bad.front(), "fails its checksum"));
    if (covered > 1 && first == 0) {
        const uint64_t anchor = covered - 2;
        const auto before = j->file_->read_range(anchor, anchor + 1);
        if (before.size() != 1 || before.front().seq() != anchor)
            return std::unexpected(corrupt(anchor, "fails its checksum"));
        std::span<const uint8_t> p = before.front().payload;
        if (p.size() < 1 + kLinkLen + kSigLen) return std::unexpected(corrupt(anchor, "is too short"));
        std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(p.size() - kLinkLen - kSigLen), kLinkLen, prev.begin());
        walk_from = covered - 1;
    }
    // The digest of every entry, checked against the checkpoint's where it covers them, is worked out
    // on a thread of its own beside the walk below: the two only read the file, and the pass over the
    // covered entries then costs about nothing beside the tail's signature checks.
    std::atomic<bool> stop{false};
    std::optional<ZereOsError> digest_fault;
    std::jthread digest_pass([&] { digest_fault = hash_entries(*j->file_, first, end, from, j->digest_, stop); });
    auto walk = [&]() -> std::optional<ZereOsError> {
        uint64_t expect = walk_from;
        for (uint64_t from_seq = walk_from; from_seq < end; from_seq = std::min(end, from_seq + kSlice)) {
            const uint64_t to = std::min(end, from_seq + kSlice);
            const auto events = j->file_->read_range(from_seq, to);
            for (const auto& e : events) {
                // A skipped sequence number is an entry whose bytes failed their checksum: corruption.
                if (e.seq() != expect) return corrupt(expect, "fails its checksum");
                ++expect;
                std::span<const uint8_t> p = e.payload;
                if (p.size() < 1 + kLinkLen + kSigLen) return corrupt(e.seq(), "is too short");
                const uint8_t kind = p[0];
                const auto body = p.subspan(1, p.size() - 1 - kLinkLen - kSigLen);
                const auto link = p.subspan(p.size() - kLinkLen - kSigLen, kLinkLen);
                const auto want = link_of(prev, kind, body);
                if (!std::equal(want.begin(), want.end(), link.begin())) return corrupt(e.seq(), "breaks the chain");
                std::copy(link.begin(), link.end(), prev.begin());
                if (e.seq() < covered) {
                    // Covered by the checkpoint: its signed head vouches for the chain up to here.
                    if (e.seq() + 1 == covered && prev != from->head)
                        return corrupt(e.seq(), "does not lead to the checkpoint's head");
                    continue;
                }
                if (!j->key_.verify(link, p.subspan(p.size() - kSigLen)))
                    return corrupt(e.seq(), "has a bad signature");
                auto je = decode_journal_body(kind, body);
                if (!je) return corrupt(e.seq(), "does not decode");
                je->seq = e.seq();
                out.push_back(std::move(*je));
            }
            if (expect != to) return corrupt(expect, "fails its checksum");
        }
        if (expect != end) return corrupt(expect, "fails its checksum");
        if (covered > 0 && covered <= first)
            return corrupt(first, "is past the checkpoint's head: the chain cannot be checked");
        return std::nullopt;
    };
    std::optional<ZereOsError> fault = walk();
    if (fault) stop = true;
    digest_pass.join();
    // The digest's refusal names the earlier entries (the covered ones) when both refuse.
    if (digest_fault) return std::unexpected(std::move(*digest_fault));
    if (fault) return std::unexpected(std::move(*fault));
    j->last_link_ = prev;
    j->checkpointed_ = covered;
    return std::pair{std::move(j), std::move(out)};
}

void CoveredDigest::add(uint64_t seq, std::span<const uint8_t> payload) {
    constexpr size_t kPiece = size_t{64} << 10;
    uint8_t head[12];
    le::put64(head, seq);
    le::put32(head + 8, static_cast<uint32_t>(payload.size()));
    pending_.insert(pending_.end(), head, head + sizeof head);
    pending_.insert(pending_.end(), payload.begin(), payload.end());
    if (pending_.size() >= kPiece) {
        hasher_.update(pending_);
        pending_.clear();
    }
}

std::array<uint8_t, 32> CoveredDigest::value() {
    if (!pending_.empty()) {
        hasher_.update(pending_);
        pending_.clear();
    }
    return hasher_.finalize();
}

Journal::Tip Journal::checkpoint_tip() const {
    std::lock_guard lock(mutex_);
    return Tip{file_->next_seq(), last_link_, digest_.value()};
}

bool Journal::write_checkpoint(const JournalCheckpoint& cp) {
    if (!zereos::write_checkpoint(dir_, node_, cp, key_)) return false;
    std::lock_guard lock(mutex_);
    checkpointed_ = std::max(checkpointed_, cp.count);
    return true;
}

uint64_t Journal::checkpointed() const {
    std::lock_guard lock(mutex_);
    return checkpointed_;
}

uint64_t Journal::entries() const { return file_->next_seq(); }

std::pair<uint64_t, std::array<uint8_t, 32>> Journal::tip() const {
    std::lock_guard lock(mutex_);
    return {file_->next_seq(), last_link_};
}

std::array<uint8_t, 32> journal_link(const std::array<uint8_t, 32>& previous, uint8_t kind,
                                     std::span<const uint8_t> body) noexcept {
    return link_of(previous, kind, body);
}

bool Journal::append(uint8_t kind, const std::vector<uint8_t>& body) {
    std::lock_guard lock(mutex_);
    const auto link = link_of(last_link_, kind, body);
    const auto sig = key_.sign(link);
    std::vector<uint8_t> payload;
    payload.reserve(1 + body.size() + kLinkLen + kSigLen);
    payload.push_back(kind);
    payload.insert(payload.end(), body.begin(), body.end());
    payload.insert(payload.end(), link.begin(), link.end());
    payload.insert(payload.end(), sig.begin(), sig.end());
    const uint64_t seq = file_->next_seq();
    if (!file_->append(payload)) return false;
    if (!file_->sync()) return false;
    last_link_ = link;
    digest_.add(seq, payload);
    return true;
}

bool Journal::append_table(const ZereOsEvent& event) {
    JournalEntry e;
    e.stamp_ms = wall_ms(*clock_);
    e.table = event;
    if (auto* m = std::get_if<ev::MaintenanceReport>(&e.table)) {
        // Stored as wall-clock times: instants mean nothing to the next process.
        e.kind = JournalEntry::Kind::Maintenance;
        m->state.since = to_wall_ms(*clock_, m->state.since);
        if (m->state.deadline) m->state.deadline = to_wall_ms(*clock_, *m->state.deadline);
    }
    auto body = encode_journal_body(e);
    if (!body) return true;  // nothing else is stored
    return append(static_cast<uint8_t>(e.kind), *body);
}

bool Journal::append_audit(const AdminAuditRecord& a, const CommandProvenance& p) {
    JournalEntry e;
    e.kind = JournalEntry::Kind::Audit;
    e.audit = a;
    e.provenance = p;
    return append(2, *encode_journal_body(e));
}

std::optional<std::vector<uint8_t>> encode_journal_body(const JournalEntry& e) {
    RecordWriter w;
    switch (e.kind) {
        case JournalEntry::Kind::Table:
            w.put_u64(e.stamp_ms);
            if (const auto* c = std::get_if<ev::DesiredReplicaCount>(&e.table)) {
                w.put_u8(10);
                w.put_u64(c->chain);
                w.put_u32(c->count);
            } else if (const auto* d = std::get_if<ev::DaemonTableEntry>(&e.table)) {
                w.put_u8(11);
                w.put_u64(d->daemon.id);
                w.put_string(d->daemon.name);
                w.put_u8(d->intent);
                w.put_option(d->placement, [](RecordWriter& o, const uint64_t& v) { o.put_u64(v); });
            } else if (const auto* f = std::get_if<ev::ChainFlag>(&e.table)) {
                w.put_u8(12);
                w.put_u64(f->chain);
                w.put_u8(f->flag);
            } else {
                return std::nullopt;
            }
            break;
        case JournalEntry::Kind::Maintenance: {
            const auto* m = std::get_if<ev::MaintenanceReport>(&e.table);
            if (!m) return std::nullopt;
            w.put_u64(e.stamp_ms);
            w.put_u64(m->node);
            w.put_u8(static_cast<uint8_t>(m->state.kind));
            w.put_u64(m->state.since);
            w.put_option(m->state.deadline, [](RecordWriter& o, const uint64_t& v) { o.put_u64(v); });
            w.put_string(m->state.reason);
            break;
        }
        case JournalEntry::Kind::Audit: {
            const AdminAuditRecord& a = e.audit;
            const CommandProvenance& p = e.provenance;
            w.put_u64(a.seq);
            w.put_u64(a.committed_at_ms);
            encode_admin_event(w, a.event);
            w.put_list(a.operator_ids, [](RecordWriter& o, const uint64_t& v) { o.put_u64(v); });
            w.put_u8(static_cast<uint8_t>(a.outcome.kind));
            if (a.outcome.kind == AuditOutcome::Kind::Rejected) {
                w.put_string(a.outcome.reject_kind);
                w.put_string(a.outcome.reject_message);
            }
            w.put_option(p.issued_at_ms, [](RecordWriter& o, const uint64_t& v) { o.put_u64(v); });
            w.put_option(p.blast_hash, [](RecordWriter& o, const std::array<uint8_t, 32>& h) { o.put_fixed(h); });
            w.put_list(p.signatures, [](RecordWriter& o, const OperatorSignature& s) {
                o.put_u64(s.operator_id);
                o.put_bytes(s.signature);
            });
            break;
        }
    }
    return w.take();
}

std::optional<JournalEntry> decode_journal_body(uint8_t kind, std::span<const uint8_t> body) {
    RecordReader r(body);
    JournalEntry je;
    bool ok = false;
    if (kind == 1 || kind == 3) {
        auto stamp = r.get_u64();
        auto t = stamp ? (kind == 1 ? decode_table(r) : decode_maintenance(r)) : std::nullopt;
        if (t) {
            je.kind = kind == 1 ? JournalEntry::Kind::Table : JournalEntry::Kind::Maintenance;
            je.stamp_ms = *stamp;
            je.table = std::move(*t);
            ok = true;
        }
    } else if (kind == 2) {
        if (auto a = decode_audit(r, je.provenance)) {
            je.kind = JournalEntry::Kind::Audit;
            je.stamp_ms = a->committed_at_ms;
            je.audit = std::move(*a);
            ok = true;
        }
    }
    if (!ok || !r.at_end()) return std::nullopt;
    return je;
}

bool JournalAuditSink::append(const AdminAuditRecord& record, const CommandProvenance& provenance) {
    const bool stored = journal_->append_audit(record, provenance);
    const bool heard = !also_ || also_->append(record, provenance);
    return stored && heard;
}

void replay_journal(const std::vector<JournalEntry>& entries, SourceStep& step, ClusterState& state,
                    const rt::NodeClock& clock) {
    for (const auto& e : entries) {
        const Instant at = to_mono(clock, e.stamp_ms);
        switch (e.kind) {
            case JournalEntry::Kind::Table: step.replay_table(state, e.table, at); break;
            case JournalEntry::Kind::Maintenance: {
                ev::MaintenanceReport r = std::get<ev::MaintenanceReport>(e.table);
                r.state.since = to_mono(clock, r.state.since);
                if (r.state.deadline) r.state.deadline = to_mono(clock, *r.state.deadline);
                step.replay_table(state, r, at);
                break;
            }
            case JournalEntry::Kind::Audit: step.replay_audit(state, e.audit, at); break;
        }
    }
    // Forced evictions and cutovers were planned by the pass after the command (a crash before it
    // loses them rather than planning a move twice).
    state.pending_evictions.clear();
    state.pending_cutovers.clear();
}

}  // namespace qel::zereos
