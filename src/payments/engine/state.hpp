#pragma once
// The engine state file: what the provider's payment engine remembers between calls and processes,
// one compact JSON document kept through the payment store (payments/store/store.hpp).
//
// {"consumed":{replay key: quote id}, "consumed_transactions":{"<network>|<tx>": quote id},
//  "quotes":{quote id: QuoteRecord}}, maps in byte order of their keys. A quote record writes its
// members in this order, nulls written, never omitted: idempotency_key, payload_hash, capability,
// caller_hex, requirements_b64, payload_b64, expires_at_ns, in_flight, in_flight_since_ns, frozen,
// served, redeemed, chain, billing, billing_published; then settle_started_ns, written only once a
// settlement has been asked for, so that a crash after the facilitator settled never rolls the
// record back; then settle_unknown_until_ns, written only while a settle whose answer was lost could
// not be resolved (the authorization's validBefore: no settlement can happen after it); then
// billing_log_offset, written only while the record holds an event not yet marked written to the
// billing log: the log's size when the event was booked, from where its publication looks for a line
// written before (a crash between the line and its mark, or another attempt's publication); then
// in_flight_owner, written only while in_flight: the holder (payments/store/holder_life.hpp) whose
// attempt it is, so that the attempt of a process that died is taken over at once; then
// serving_owner, written only while the gate has admitted a call on the quote and its tool has not
// answered yet: the quote is redeemed when the service is delivered, and a call whose holder died
// leaves the quote redeemable once more; then served_by, written only once a gate's call answered: the
// holder whose call delivered the service. Its answer is kept in that process alone, so a presentation
// to a provider restarted since (that holder dead) is served once more rather than refused as
// redeemed; a tombstone keeps it for that reason.
//
// The file is kept as a record log (payments/store/record_log.hpp): a first line, the snapshot, that
// is the document above with a last member "engine_state_log":1, then one line per saved update,
// {"quotes":{quote id: record or null}, "consumed":{key: quote id or null},
//  "consumed_transactions":{key: quote id or null}}, each member present only when the update changed
// one of its entries (null: the entry went). A file that holds the document alone (an older writer's)
// still reads, and is rewritten as a log by the next save.
//
// Reading: records as objects (any order, unknown members skipped, a member twice refused, the
// required ones: the first six, in_flight and served) or arrays of their values in that order; a map
// key twice keeps the last value; at most 128 levels of nesting.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "payments/billing/event.hpp"
#include "payments/engine/verification.hpp"
#include "payments/store/record_log.hpp"

namespace qel::payments::engine {

struct QuoteRecord {
    std::string idempotency_key;
    std::string payload_hash;
    std::string capability;
    std::string caller_hex;
    std::string requirements_b64;
    std::string payload_b64;
    std::optional<uint64_t> expires_at_ns;
    bool in_flight = false;
    std::optional<uint64_t> in_flight_since_ns;
    std::optional<std::string> frozen;
    bool served = false;
    bool redeemed = false;
    std::vector<VerificationEvent> chain;
    std::optional<billing::BillingEvent> billing;
    bool billing_published = false;
    std::optional<uint64_t> settle_started_ns;
    std::optional<uint64_t> settle_unknown_until_ns;
    std::optional<uint64_t> billing_log_offset;
    std::optional<std::string> in_flight_owner;
    std::optional<std::string> serving_owner;
    std::optional<std::string> served_by;

    // A done quote compacted by the engine's housekeeping: served and redeemed, its billing event
    // (in the billing log) and settlement detail dropped; until the quote can no longer be presented
    // it refuses a second payment on it, and the paid-tool gate still answers a presentation of it as
    // it would the whole record. Nothing else writes served without billing.
    bool is_tombstone() const noexcept { return served && !billing; }

    friend bool operator==(const QuoteRecord&, const QuoteRecord&) = default;
};

struct EngineState {
    std::map<std::string, std::string> consumed;
    std::map<std::string, std::string> consumed_transactions;
    std::map<std::string, QuoteRecord> quotes;

    // Either form of the file: the record log (the torn tail dropped) or the whole document.
    static Result<EngineState, TextError> decode(std::string_view text);
    // The whole document.
    std::string encode() const;

    // The record-log form (payments/store/record_log.hpp; state_log.cpp).
    static constexpr bool kRecordLog = true;
    static Result<LogLoad<EngineState>, TextError> read_log(std::string_view text);
    // The whole lines of `tail` applied to `s` (a refusal placed within `tail`).
    static Result<LogTail, TextError> read_log_tail(EngineState& s, std::string_view tail);
    std::string encode_log() const;
    // The keys of each map whose entries differ between two states.
    struct LogDiff {
        std::vector<std::string> quotes, consumed, consumed_transactions;
        bool empty() const noexcept { return quotes.empty() && consumed.empty() && consumed_transactions.empty(); }
    };
    static LogDiff log_diff(const EngineState& saved, const EngineState& live);
    // The step line that turns a state into `live` at the keys of `diff` ("" when it is empty).
    static std::string log_step(const EngineState& live, const LogDiff& diff);
    static std::string log_step(const EngineState& saved, const EngineState& live);
    static void assign_diff(EngineState& to, const EngineState& from, const LogDiff& diff);
    static void assign_changed(EngineState& to, const EngineState& from);

    friend bool operator==(const EngineState&, const EngineState&) = default;
};

}  // namespace qel::payments::engine
