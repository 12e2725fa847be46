#include "payments/spend/check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "base/base64.hpp"
#include "base/json_writer.hpp"

namespace qel::payments {

Result<PaymentProfile, PaymentError> PaymentProfileParse::parse(std::string_view name) {
    if (name == "production") return PaymentProfile::Production;
    if (name == "dev_test" || name == "dev-test" || name == "devtest") return PaymentProfile::DevTest;
    return std::unexpected(PaymentError::unsupported(unknown_profile_message(name)));
}

std::string unknown_profile_message(std::string_view name) {
    json::Writer w;
    w.string(name);
    return fmt::format("unknown payment profile {} (expected \"production\" or \"dev_test\")", w.text());
}

SpendError SpendError::from(const StoreError& e) {
    return {e.kind == StoreError::Kind::Io ? Kind::Io : Kind::Corrupt, e.path, e.detail};
}

std::string SpendError::to_string() const {
    switch (kind) {
        case Kind::Io: return fmt::format("payment store I/O error at {}: {}", path, detail);
        case Kind::Corrupt: return fmt::format("payment store at {} is corrupt: {}", path, detail);
        case Kind::Malformed: break;
    }
    return fmt::format("spend state malformed: {}", detail);
}

std::string approval_hint(std::string_view quote_id) {
    return fmt::format("approve quote {} via the payments consent API (operator surface)", quote_id);
}

namespace {

SpendError spend_malformed(std::string detail) { return {SpendError::Kind::Malformed, {}, std::move(detail)}; }

// The requirements' own asset text listed as is (a token address, a mint), hex addresses in either
// case: an operator may write the address a demand names instead of the registry's CAIP-19 id.
bool asset_address_listed(const std::vector<std::string>& list, std::string_view asset) {
    const bool hex = asset.starts_with("0x") || asset.starts_with("0X");
    for (const auto& x : list) {
        if (x.size() != asset.size()) continue;
        bool same = true;
        for (std::size_t i = 0; same && i < x.size(); ++i)
            same = hex ? std::tolower(static_cast<unsigned char>(x[i])) ==
                             std::tolower(static_cast<unsigned char>(asset[i]))
                       : x[i] == asset[i];
        if (same) return true;
    }
    return false;
}

bool spend_contains(const std::vector<std::string>& list, std::string_view v) {
    for (const auto& x : list) {
        if (x == v) return true;
    }
    return false;
}

uint64_t spend_cutoff(uint64_t day) noexcept { return day < 2 ? 0 : day - 2; }

// Reservations of days before the cut-off go; true when any went.
bool prune_reservations(SpendPolicyFile& f, uint64_t cutoff) {
    return std::erase_if(f.reservations, [&](const auto& kv) { return kv.second.day < cutoff; }) > 0;
}

// Approvals of quotes that have expired go: an expired quote is never paid.
bool prune_approvals(SpendPolicyFile& f, uint64_t now_ns) {
    return std::erase_if(f.approvals, [&](const auto& kv) {
               return kv.second.expires_at_ns && now_ns >= *kv.second.expires_at_ns;
           }) > 0;
}

bool settled_reservation(const Reservation& r) noexcept {
    return r.settled_at_ns && !r.payload_b64 && !r.taken_by && !r.settlement_unconfirmed;
}

bool prune_counters(SpendPolicyFile& f, uint64_t cutoff) {
    return std::erase_if(f.counters, [&](const auto& kv) {
               auto day = parse_decimal_suffix(kv.first);
               return !day || *day < cutoff;
           }) > 0;
}

}  // namespace

bool compact_settled_reservations(SpendPolicyFile& f, uint64_t now_ns) {
    const uint64_t before = now_ns > kSettledKeepNs ? now_ns - kSettledKeepNs : 0;
    bool went = std::erase_if(f.reservations, [&](const auto& kv) {
                    return settled_reservation(kv.second) && *kv.second.settled_at_ns < before;
                }) > 0;
    std::vector<std::pair<uint64_t, std::string>> settled;
    for (const auto& [qid, r] : f.reservations)
        if (settled_reservation(r)) settled.emplace_back(*r.settled_at_ns, qid);
    if (settled.size() <= kMaxSettledReservations) return went;
    std::sort(settled.begin(), settled.end());
    for (std::size_t i = 0; i + kMaxSettledReservations < settled.size(); ++i) f.reservations.erase(settled[i].second);
    return true;
}

std::size_t pending_approvals(const SpendPolicyFile& file) {
    return static_cast<std::size_t>(std::count_if(file.approvals.begin(), file.approvals.end(), [](const auto& a) {
        return a.second.state == ApprovalState::Pending;
    }));
}

std::string approvals_full_note(std::size_t held) {
    return fmt::format(
        "not held: {} quotes already await approval (at most {}); approve or reject them, or let them expire", held,
        kMaxHeldApprovals);
}

SpendRequiresApproval record_pending_approval(SpendPolicyFile& file, const std::string& quote_id,
                                              const Result<std::string, PaymentError>& quote_document,
                                              const std::string& capability, std::string reason,
                                              std::optional<std::string>& failure_note, bool& changed,
                                              uint64_t expires_at_ns) {
    if (!file.approvals.contains(quote_id)) {
        const std::size_t held = pending_approvals(file);
        if (held >= kMaxHeldApprovals) {
            failure_note = approvals_full_note(held);
        } else if (quote_document) {
            file.approvals[quote_id] =
                ApprovalRecord{ApprovalState::Pending, capability, base64_encode(*quote_document),
                               expires_at_ns ? std::optional<uint64_t>(expires_at_ns) : std::nullopt};
            changed = true;
        } else {
            failure_note = quote_document.error().message;
        }
    }
    return SpendRequiresApproval{quote_id, std::move(reason), approval_hint(quote_id)};
}

Result<SpendDecision, SpendError> apply_spend_check(SpendPolicyFile& f, const SpendPolicyConfig& config,
                                                    const SpendRequest& req, u128 amount, bool& changed) {
    const uint64_t day = day_index(req.now_ns);
    const uint64_t cutoff = spend_cutoff(day);
    if (prune_counters(f, cutoff)) changed = true;
    if (prune_reservations(f, cutoff)) changed = true;
    if (compact_settled_reservations(f, req.now_ns)) changed = true;
    if (prune_approvals(f, req.now_ns)) changed = true;

    auto approval = f.approvals.find(req.quote_id);
    const bool approved = approval != f.approvals.end() && approval->second.state == ApprovalState::Approved;
    auto per = f.per_capability.find(req.capability);
    const SpendLimits& limits = per != f.per_capability.end() ? per->second : f.defaults;
    const bool mock = req.network.size() >= 5 && req.network.compare(0, 5, "mock:") == 0;
    const std::string& asset_id = req.registry_asset_id ? *req.registry_asset_id : req.asset;

    auto hold = [&](std::string reason) -> Result<SpendDecision, SpendError> {
        std::optional<std::string> note;
        auto held = record_pending_approval(f, req.quote_id, req.quote_document, req.capability, std::move(reason),
                                            note, changed, req.quote_expires_at_ns);
        held.note = std::move(note);
        return SpendDecision{std::move(held)};
    };

    // A payment of this capability that may have settled unconfirmed: a new one waits for the operator.
    if (!approved) {
        for (const auto& [qid, r] : f.reservations)
            if (qid != req.quote_id && r.settlement_unconfirmed == req.capability)
                return hold(
                    fmt::format("an earlier payment for `{}` (quote {}) was taken and its settlement is "
                                "unconfirmed: it may have been paid; approve to pay again",
                                req.capability, qid));
    }

    bool skip_limits = false;
    if (mock) {
        if (approved) {
            skip_limits = true;
        } else if (!config.mock_auto_allow()) {
            return hold(
                "mock-network auto-allow requires a dev/test profile or the explicit unsafe flag; production profile "
                "requires approval per spend");
        } else if (!limits.allowed_networks.empty() && !spend_contains(limits.allowed_networks, req.network)) {
            return hold(fmt::format("network `{}` is not in allowed_networks", req.network));
        }
    } else {
        if (!spend_contains(limits.allowed_networks, req.network)) {
            return SpendDecision{SpendDenied{fmt::format(
                "real network `{}` is not enabled for `{}` \u2014 add it to allowed_networks (plus a signer + "
                "facilitator config) to enable; the default is deny",
                req.network, req.capability)}};
        }
        skip_limits = approved;
    }
    if (!skip_limits) {
        if (!limits.allowed_assets.empty() && !spend_contains(limits.allowed_assets, asset_id) &&
            !asset_address_listed(limits.allowed_assets, req.asset))
            return hold(fmt::format("asset `{}` is not in allowed_assets (CAIP-19 ids or asset addresses)", asset_id));
        if (limits.max_per_call && amount > *limits.max_per_call)
            return hold(fmt::format("amount {} exceeds max_per_call {} for `{}`", amount_text(amount),
                                    amount_text(*limits.max_per_call), req.capability));
        if (!limits.max_per_call && config.default_max_per_call && amount > *config.default_max_per_call)
            return hold(fmt::format(
                "amount {} exceeds the default per-call cap {} for `{}` (no max_per_call is set: set one in the "
                "spend policy, or set or remove the client's default cap)",
                amount_text(amount), amount_text(*config.default_max_per_call), req.capability));
    }

    if (auto r = f.reservations.find(req.quote_id); r != f.reservations.end()) {
        if (r->second.holders < UINT32_MAX) ++r->second.holders;
        changed = true;
        return SpendDecision{SpendAllowed{}};
    }

    const std::string key = counter_key(day, req.network, req.asset);
    u128 current = 0;
    if (auto c = f.counters.find(key); c != f.counters.end()) {
        auto v = parse_amount_text(c->second);
        if (!v) return SpendDecision{SpendDenied{"spend counter corrupt: " + v.error().to_string()}};
        current = *v;
    }
    if (current > kU128Max - amount) return SpendDecision{SpendDenied{"per-day counter overflow"}};
    const u128 total = current + amount;
    if (!approved && limits.max_per_day && total > *limits.max_per_day) {
        // The asset as the counter key names it: its third '|' piece.
        std::string_view k = key;
        std::string_view asset_part = "?";
        if (auto a = k.find('|'); a != std::string_view::npos) {
            if (auto b = k.find('|', a + 1); b != std::string_view::npos) {
                asset_part = k.substr(b + 1);
                if (auto c = asset_part.find('|'); c != std::string_view::npos) asset_part = asset_part.substr(0, c);
            }
        }
        return hold(fmt::format("spending {} would take today's `{}` total on `{}` to {}, over max_per_day {}",
                                amount_text(amount), asset_part, req.network, amount_text(total),
                                amount_text(*limits.max_per_day)));
    }
    f.counters[key] = amount_text(total);
    f.reservations[req.quote_id] = Reservation{day, req.network, req.asset, amount, 1};
    changed = true;
    return SpendDecision{SpendAllowed{}};
}

rt::Task<Result<SpendDecision, SpendError>> SpendPolicy::check_and_reserve(SpendRequest req) const {
    auto amount = parse_amount_text(req.amount);
    if (!amount) co_return std::unexpected(spend_malformed(amount.error().to_string()));
    if (!req.registry_asset_id) co_return SpendDecision{SpendDenied{req.registry_asset_id.error().message}};
    auto config = config_;
    auto change = [config, req = std::move(req), amount = *amount](SpendPolicyFile& f, bool& changed) {
        return apply_spend_check(f, config, req, amount, changed);
    };
    auto r = co_await update_store_file_if_changed<SpendPolicyFile>(rt_, config_.path, std::move(change));
    if (!r) co_return std::unexpected(SpendError::from(r.error()));
    co_return std::move(*r);
}

rt::Task<Result<void, SpendError>> SpendPolicy::release(std::string quote_id, uint64_t now_ns) const {
    auto change = [quote_id = std::move(quote_id), now_ns](SpendPolicyFile& f, bool& changed) {
        if (prune_reservations(f, spend_cutoff(day_index(now_ns)))) changed = true;
        auto it = f.reservations.find(quote_id);
        if (it == f.reservations.end()) return;
        changed = true;
        if (it->second.holders > 1) {
            --it->second.holders;
            return;
        }
        const Reservation r = std::move(it->second);
        f.reservations.erase(it);
        auto c = f.counters.find(counter_key(r.day, r.network, r.asset));
        if (c == f.counters.end()) return;
        auto v = parse_amount_text(c->second);
        if (!v) return;
        c->second = amount_text(*v > r.amount ? *v - r.amount : 0);
    };
    auto r = co_await update_store_file_if_changed<SpendPolicyFile>(rt_, config_.path, std::move(change));
    if (!r) co_return std::unexpected(SpendError::from(r.error()));
    co_return Result<void, SpendError>{};
}

rt::Task<Result<void, SpendError>> SpendPolicy::consume_approval(std::string quote_id) const {
    auto change = [quote_id = std::move(quote_id)](SpendPolicyFile& f) { f.approvals.erase(quote_id); };
    auto r = co_await update_store_file<SpendPolicyFile>(rt_, config_.path, std::move(change));
    if (!r) co_return std::unexpected(SpendError::from(r.error()));
    co_return Result<void, SpendError>{};
}

rt::Task<Result<bool, SpendError>> SpendPolicy::approve(std::string quote_id) const {
    auto change = [quote_id = std::move(quote_id)](SpendPolicyFile& f, bool& changed) {
        auto it = f.approvals.find(quote_id);
        if (it == f.approvals.end() || it->second.state != ApprovalState::Pending) return false;
        it->second.state = ApprovalState::Approved;
        changed = true;
        return true;
    };
    auto r = co_await update_store_file_if_changed<SpendPolicyFile>(rt_, config_.path, std::move(change));
    if (!r) co_return std::unexpected(SpendError::from(r.error()));
    co_return *r;
}

rt::Task<Result<bool, SpendError>> SpendPolicy::reject(std::string quote_id) const {
    auto change = [quote_id = std::move(quote_id)](SpendPolicyFile& f) { return f.approvals.erase(quote_id) > 0; };
    auto r = co_await update_store_file<SpendPolicyFile>(rt_, config_.path, std::move(change));
    if (!r) co_return std::unexpected(SpendError::from(r.error()));
    co_return *r;
}

rt::Task<Result<std::vector<std::string>, SpendError>> SpendPolicy::pending() const {
    auto f = co_await load_store_file<SpendPolicyFile>(rt_, config_.path);
    if (!f) co_return std::unexpected(SpendError::from(f.error()));
    std::vector<std::string> out;
    for (const auto& [k, a] : f->approvals) {
        if (a.state == ApprovalState::Pending) out.push_back(k);
    }
    co_return out;
}

rt::Task<Result<std::string, SpendError>> SpendPolicy::spent_today(std::string network, std::string asset,
                                                                   uint64_t now_ns) const {
    auto f = co_await load_store_file<SpendPolicyFile>(rt_, config_.path);
    if (!f) co_return std::unexpected(SpendError::from(f.error()));
    auto c = f->counters.find(counter_key(day_index(now_ns), network, asset));
    if (c == f->counters.end()) co_return std::string("0");
    auto v = parse_amount_text(c->second);
    if (!v) co_return std::unexpected(spend_malformed(v.error().to_string()));
    co_return amount_text(*v);
}

}  // namespace qel::payments
