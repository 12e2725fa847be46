#include "zere/folds/registry.hpp"

#include <mutex>

#include <fmt/format.h>

#include "zere/identity/node_id.hpp"

namespace qel::zere::folds {

uint8_t FoldRecordError::code() const noexcept {
    switch (kind) {
        case Kind::DecodeFailed: return 0;
        case Kind::BadSignatureLength: return 1;
        case Kind::Unsigned: return 2;
        case Kind::BadSignature: return 3;
        case Kind::BadSenderKey: return 4;
        case Kind::NodeIdMismatch: return 5;
        case Kind::KindMismatch: return 6;
        case Kind::ApplyRejected: return 7;
        case Kind::Truncated: return 0;
        case Kind::UnknownKind: return 6;
    }
    return 0;
}

std::string FoldRecordError::to_string() const {
    switch (kind) {
        case Kind::DecodeFailed: return "wire decode failed: " + decode.to_string();
        case Kind::BadSignatureLength: return fmt::format("signature length {} != expected 64", a);
        case Kind::Unsigned: return "placeholder (all-zero) signature reached the dispatch path";
        case Kind::BadSignature: return "signature verification failed";
        case Kind::BadSenderKey: return "publisher public key bytes are not a valid Ed25519 point";
        case Kind::NodeIdMismatch: return fmt::format("envelope node_id {} does not match publisher node_id {}", a, b);
        case Kind::KindMismatch: return fmt::format("envelope kind 0x{:04x} does not match expected 0x{:04x}", a, b);
        case Kind::ApplyRejected: return "apply rejected: " + fold.to_string();
        case Kind::Truncated: return "truncated record";
        case Kind::UnknownKind: return fmt::format("unknown record kind {}", a);
    }
    return "fold record error";
}

uint8_t fold_record_status(const FoldRecordResult& result) noexcept { return result ? 255 : result.error().code(); }

Result<void, FoldRecordError> check_signature_shape(const FoldEnvelope& envelope, std::span<const uint8_t> signature) {
    if (signature.size() != 64) {
        FoldRecordError e{FoldRecordError::Kind::BadSignatureLength};
        e.a = signature.size();
        return std::unexpected(e);
    }
    uint8_t any = 0;
    for (uint8_t b : signature) any |= b;
    if (any == 0) {
        FoldRecordError e{FoldRecordError::Kind::Unsigned};
        e.a = envelope.node_id;
        e.b = envelope.seq;
        return std::unexpected(e);
    }
    return {};
}

namespace {

// Whether `id` decodes to a point of the main subgroup. The check costs about as much as a signature
// verification and its answer depends on the 32 bytes alone, while every record of a peer carries the
// same sender: each receiving thread remembers the last valid keys it saw, direct-mapped.
bool sender_point_valid(const EntityId& id) {
    struct Slot {
        EntityId id{};
        bool valid = false;
    };
    thread_local std::array<Slot, 64> known{};
    Slot& slot = known[(id[0] ^ id[7] ^ id[31]) & 63];
    if (slot.valid && slot.id == id) return true;
    if (!is_valid_ed25519_point(id)) return false;
    slot.id = id;
    slot.valid = true;
    return true;
}

}  // namespace

Result<void, FoldRecordError> check_author(const FoldEnvelope& envelope, std::span<const uint8_t> signature,
                                           std::span<const uint8_t> signed_bytes, const EntityId& sender,
                                           uint16_t handler_kind) {
    if (!sender_point_valid(sender)) return std::unexpected(FoldRecordError{FoldRecordError::Kind::BadSenderKey});
    if (!verify_ed25519(sender, signed_bytes, signature))
        return std::unexpected(FoldRecordError{FoldRecordError::Kind::BadSignature});
    const uint64_t derived = derive_node_id(sender);
    if (derived != envelope.node_id) {
        FoldRecordError e{FoldRecordError::Kind::NodeIdMismatch};
        e.a = envelope.node_id;
        e.b = derived;
        return std::unexpected(e);
    }
    if (envelope.kind != handler_kind) {
        FoldRecordError e{FoldRecordError::Kind::KindMismatch};
        e.a = envelope.kind;
        e.b = handler_kind;
        return std::unexpected(e);
    }
    return {};
}

FoldRecordStats fold_stats(std::string_view name, uint16_t kind, const FoldCounters& counters,
                           const FoldSinkSlot& sink) {
    const auto c = counters.snapshot();
    FoldRecordStats s;
    s.name = std::string(name);
    s.live = c[0];
    s.inserted = c[1];
    s.updated = c[2];
    s.ignored = c[3];
    s.processed = s.inserted + s.updated + s.ignored;
    s.expired = c[4];
    s.purged = c[5];
    s.further = {c[6], c[7], c[8]};
    s.kind = kind;
    s.sink_installed = sink.installed();
    return s;
}

std::shared_ptr<FoldRecordHandler> FoldRecordRegistry::register_handler(uint16_t kind,
                                                                        std::shared_ptr<FoldRecordHandler> handler) {
    std::unique_lock lock(mu_);
    auto& slot = handlers_[kind];
    std::swap(slot, handler);
    return handler;
}

FoldRecordResult FoldRecordRegistry::dispatch(const EntityId& sender, std::span<const uint8_t> record) const {
    // The kind prefix: a u16 varint of at most three bytes, the third at most 3.
    const size_t n = record.size();
    if (n == 0) return std::unexpected(FoldRecordError{FoldRecordError::Kind::Truncated});
    uint32_t kind = record[0] & 0x7f;
    if (record[0] & 0x80) {
        if (n < 2) return std::unexpected(FoldRecordError{FoldRecordError::Kind::Truncated});
        kind |= uint32_t(record[1] & 0x7f) << 7;
        if (record[1] & 0x80) {
            if (n < 3 || record[2] > 3) return std::unexpected(FoldRecordError{FoldRecordError::Kind::Truncated});
            kind |= uint32_t(record[2]) << 14;
        }
    }
    std::shared_ptr<FoldRecordHandler> handler;
    {
        std::shared_lock lock(mu_);
        auto it = handlers_.find(static_cast<uint16_t>(kind));
        if (it != handlers_.end()) handler = it->second;
    }
    if (!handler) {
        FoldRecordError e{FoldRecordError::Kind::UnknownKind};
        e.a = kind;
        return std::unexpected(e);
    }
    return handler->handle(record, sender);
}

std::vector<FoldRecordStats> FoldRecordRegistry::stats() const {
    std::vector<std::shared_ptr<FoldRecordHandler>> handlers;
    handlers.reserve(4);
    {
        std::shared_lock lock(mu_);
        for (const auto& [kind, h] : handlers_) handlers.push_back(h);
    }
    std::vector<FoldRecordStats> out;
    out.reserve(std::max<size_t>(4, handlers.size()));
    for (const auto& h : handlers) out.push_back(h->stats());
    return out;
}

std::shared_ptr<FoldRecordHandler> FoldRecordRegistry::handler(uint16_t kind) const {
    std::shared_lock lock(mu_);
    auto it = handlers_.find(kind);
    return it == handlers_.end() ? nullptr : it->second;
}

}  // namespace qel::zere::folds
