#pragma once
// The fold record registry (the node's handler of subprotocol 0x1000) and the three built-in record
// handlers. The registry routes a record by its kind prefix; a handler decodes it, proves that the
// delivering peer wrote it and speaks for its own node id, and applies it to its fold:
//
//   1 decode fields 1-9                        DecodeFailed (the decoder's error)      status 0
//   2 signature of 64 bytes                    BadSignatureLength (its length)         status 1
//   3 not 64 zero bytes                        Unsigned (node_id, seq)                 status 2
//   4 re-encode fields 1-8 canonically (the signed bytes)
//   5 sender's entity id is a valid point      BadSenderKey                            status 4
//   6 signature verifies over the signed bytes BadSignature                            status 3
//   7 node_id = node id derived from sender    NodeIdMismatch (record's, derived)      status 5
//   8 kind = the handler's kind                KindMismatch (record's, handler's)      status 6
//   9 apply to the fold                        ApplyRejected (the fold's error)        status 7
//   applied: Ok(0 inserted | 1 updated | 2 ignored)                                    status 255
//
// The registry's own refusals: an empty record or a kind prefix that cannot be read is Truncated
// (status 0: the bytes do not decode); a kind with no handler is UnknownKind (status 6: no handler
// serves that kind). Nothing is logged or answered; the dispatcher drops the result.

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/record_codec.hpp"
#include "base/result.hpp"
#include "zere/folds/capability_index.hpp"
#include "zere/folds/fold.hpp"
#include "zere/folds/island_folds.hpp"
#include "zere/folds/records.hpp"
#include "zere/identity/entity_keypair.hpp"

namespace qel::zere::folds {

struct FoldRecordError {
    enum class Kind : uint8_t {
        DecodeFailed,
        BadSignatureLength,
        Unsigned,
        BadSignature,
        BadSenderKey,
        NodeIdMismatch,
        KindMismatch,
        ApplyRejected,
        Truncated,
        UnknownKind,
    };
    Kind kind = Kind::Truncated;
    RecordError decode{};  // DecodeFailed
    FoldError fold{};      // ApplyRejected
    // BadSignatureLength: a = length. Unsigned: a = node_id, b = seq. NodeIdMismatch: a = record's
    // node_id, b = derived. KindMismatch: a = record's kind, b = handler's. UnknownKind: a = kind.
    uint64_t a = 0;
    uint64_t b = 0;

    // The handler status code: 0-7 as in the table above.
    uint8_t code() const noexcept;
    std::string to_string() const;
};

using FoldRecordResult = Result<FoldApplyOutcome, FoldRecordError>;

// 255 for an applied record, else the error's code.
uint8_t fold_record_status(const FoldRecordResult& result) noexcept;

struct FoldRecordStats {
    std::string name;
    uint64_t live = 0;
    uint64_t inserted = 0;
    uint64_t updated = 0;
    uint64_t ignored = 0;
    uint64_t processed = 0;  // inserted + updated + ignored
    uint64_t expired = 0;
    uint64_t purged = 0;
    std::array<uint64_t, 3> further{};
    uint16_t kind = 0;
    bool sink_installed = false;
};

class FoldRecordHandler {
public:
    virtual ~FoldRecordHandler() = default;
    virtual uint16_t kind() const noexcept = 0;
    // `record` is the whole record, kind prefix included; `sender` the delivering peer's entity id.
    virtual FoldRecordResult handle(std::span<const uint8_t> record, const EntityId& sender) const = 0;
    // The handler's summary (its name, kind, the fold's nine counters, processed, sink presence).
    virtual FoldRecordStats stats() const = 0;
};

// Steps 2-3 of a handler: a 64-byte signature that is not all zero.
Result<void, FoldRecordError> check_signature_shape(const FoldEnvelope& envelope, std::span<const uint8_t> signature);
// Steps 5-8, over the canonical signed bytes of the decoded record.
Result<void, FoldRecordError> check_author(const FoldEnvelope& envelope, std::span<const uint8_t> signature,
                                           std::span<const uint8_t> signed_bytes, const EntityId& sender,
                                           uint16_t handler_kind);

FoldRecordStats fold_stats(std::string_view name, uint16_t kind, const FoldCounters& counters,
                           const FoldSinkSlot& sink);

template <class Payload, class Fold, Result<FoldApplyOutcome, FoldError> (*Apply)(const Fold&, FoldRecord<Payload>)>
class BuiltinRecordHandler final : public FoldRecordHandler {
public:
    BuiltinRecordHandler(std::shared_ptr<Fold> fold, std::string name)
        : fold_(std::move(fold)), name_(std::move(name)) {}

    uint16_t kind() const noexcept override { return Payload::kKind; }

    FoldRecordResult handle(std::span<const uint8_t> record, const EntityId& sender) const override {
        auto decoded = decode_fold_record<Payload>(record);
        if (!decoded) {
            FoldRecordError e{FoldRecordError::Kind::DecodeFailed};
            e.decode = decoded.error();
            return std::unexpected(e);
        }
        if (auto shape = check_signature_shape(decoded->envelope, decoded->signature); !shape)
            return std::unexpected(shape.error());
        const std::vector<uint8_t> signed_bytes = encode_signed_part(decoded->envelope, decoded->payload);
        if (auto author = check_author(decoded->envelope, decoded->signature, signed_bytes, sender, kind()); !author)
            return std::unexpected(author.error());
        auto applied = Apply(*fold_, std::move(*decoded));
        if (!applied) {
            FoldRecordError e{FoldRecordError::Kind::ApplyRejected};
            e.fold = applied.error();
            return std::unexpected(e);
        }
        return *applied;
    }

    FoldRecordStats stats() const override { return fold_stats(name_, kind(), fold_->counters(), fold_->sink()); }

    const std::shared_ptr<Fold>& fold() const noexcept { return fold_; }

private:
    std::shared_ptr<Fold> fold_;
    std::string name_;
};

using CapabilityRecordHandler = BuiltinRecordHandler<CapabilityRecord, CapabilityFold, &CapabilityIndex::upsert>;
using ReservationRecordHandler = BuiltinRecordHandler<IslandReservation, ReservationFold, &apply_reservation>;
using TopologyRecordHandler = BuiltinRecordHandler<IslandTopology, TopologyFold, &apply_topology>;

class FoldRecordRegistry {
public:
    // Installs `handler` under `kind` (one write-lock acquisition) and returns the handler it replaced.
    std::shared_ptr<FoldRecordHandler> register_handler(uint16_t kind, std::shared_ptr<FoldRecordHandler> handler);

    // Routes one 0x1000 event from the peer whose entity id is `sender`. The lock is held only for
    // the lookup, never while a handler runs.
    FoldRecordResult dispatch(const EntityId& sender, std::span<const uint8_t> record) const;

    // The summaries of all registered handlers, in no promised order.
    std::vector<FoldRecordStats> stats() const;

    std::shared_ptr<FoldRecordHandler> handler(uint16_t kind) const;

private:
    mutable std::shared_mutex mu_;
    boost::unordered_flat_map<uint16_t, std::shared_ptr<FoldRecordHandler>, KeyedHash<uint16_t>> handlers_;
};

}  // namespace qel::zere::folds
